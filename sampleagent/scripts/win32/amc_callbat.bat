@echo off
rem amc_callbat PROGRAM [ARGUMENT...]: runs PROGRAM with the arguments and
rem ends with its exit code. PROGRAM is a path, or the name of a program in
rem this folder (.bat, .cmd and .exe are tried).
setlocal
if "%~1"=="" (echo usage: amc_callbat PROGRAM [ARGUMENT...] 1>&2& exit /b 2)
set "PATH=%~dp0;%PATH%"
call %*
exit /b %ERRORLEVEL%
