@echo off
rem amc_modinfo -javacheck: ends with 0 when a Java of version 17 or later
rem runs here (%JAVA_HOME%\bin\java.exe when JAVA_HOME is set, agent\config\java.cmd
rem may set it, else java on PATH); otherwise says what is wrong and ends
rem with 2 (no Java) or 3 (too old).
setlocal
if exist "%~dp0..\agent\config\java.cmd" call "%~dp0..\agent\config\java.cmd"
if /i not "%~1"=="-javacheck" (echo usage: amc_modinfo -javacheck 1>&2& exit /b 1)
set "JAVA=java"
if defined JAVA_HOME set "JAVA=%JAVA_HOME%\bin\java.exe"
rem The first line names the version: openjdk version "17.0.9" ... or, before 9, "1.8.0_392".
set "OUT=%TEMP%\tovx_javacheck_%RANDOM%%RANDOM%.txt"
"%JAVA%" -version > "%OUT%" 2>&1
if errorlevel 1 (del /q "%OUT%" 2>nul& echo amc_modinfo: no Java found; Java 17 or later is needed 1>&2& exit /b 2)
set "VERSION="
for /f "usebackq tokens=3" %%v in ("%OUT%") do if not defined VERSION set "VERSION=%%~v"
del /q "%OUT%" 2>nul
set "MAJOR="
set "MINOR="
for /f "tokens=1,2 delims=.-_+" %%a in ("%VERSION%") do (set "MAJOR=%%a"& set "MINOR=%%b")
if "%MAJOR%"=="1" set "MAJOR=%MINOR%"
echo.%MAJOR%| findstr /r "^[0-9][0-9]*$" >nul
if errorlevel 1 (echo amc_modinfo: %JAVA% does not say its version; Java 17 or later is needed 1>&2& exit /b 2)
if %MAJOR% LSS 17 (echo amc_modinfo: %JAVA% is Java %MAJOR%; Java 17 or later is needed 1>&2& exit /b 3)
exit /b 0
