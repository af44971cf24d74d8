@echo off
rem amc_exec PACKAGE:CLASS [ARGUMENT...]: runs one of the agent's commands
rem (alet.server:StopCLI, the stop command) in a JVM and ends with its exit
rem code. A missing Java ends with 5.
setlocal
if "%~1"=="" (echo usage: amc_exec PACKAGE:CLASS [ARGUMENT...] 1>&2& exit /b 4)
set "AGENT=%~dp0.."
if exist "%AGENT%\config\java.cmd" call "%AGENT%\config\java.cmd"
for /f "tokens=1,2 delims=:" %%a in ("%~1") do set "CLASS=%%a.%%b"
set "JAVA=java"
if defined JAVA_HOME set "JAVA=%JAVA_HOME%\bin\java.exe"
"%JAVA%" -version >nul 2>&1
if errorlevel 1 (echo amc_exec: no Java found 1>&2& exit /b 5)
shift
"%JAVA%" "-Dtovx.agent.dir=%AGENT%" -cp "%AGENT%\lib\tovxagent.jar" %CLASS% %1 %2 %3 %4 %5 %6 %7 %8 %9
exit /b %ERRORLEVEL%
