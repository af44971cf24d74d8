@echo off
rem Runs the sample management agent; the service daemon watches this
rem interpreter, which waits for the JVM. Arguments are the JVM's heap and
rem stack options from server.properties.
rem Java: %JAVA_HOME%\bin\java.exe when JAVA_HOME is set (a service sees
rem the system's variables only: agent\config\java.cmd may set it), else
rem java on PATH.
setlocal
set "AGENT=%~dp0.."
if exist "%AGENT%\config\java.cmd" call "%AGENT%\config\java.cmd"
set "JAVA=java"
if defined JAVA_HOME set "JAVA=%JAVA_HOME%\bin\java.exe"
"%JAVA%" %* "-Djava.library.path=%AGENT%\..\bin" -cp "%AGENT%\lib\tovxagent.jar" alet.server.Agent "%AGENT%"
exit /b %ERRORLEVEL%
