@echo off
rem Runs the sample management agent; the service daemon watches this
rem interpreter, which waits for the JVM. Arguments are the JVM's heap and
rem stack options from server.properties.
rem Java: %JAVA_HOME%\bin\java.exe when JAVA_HOME is set, else java on PATH.
setlocal
set "AGENT=%~dp0.."
set "JAVA=java"
if defined JAVA_HOME set "JAVA=%JAVA_HOME%\bin\java.exe"
"%JAVA%" %* "-Djava.library.path=%AGENT%\..\bin" -cp "%AGENT%\lib\tovxagent.jar" alet.server.Agent "%AGENT%"
exit /b %ERRORLEVEL%
