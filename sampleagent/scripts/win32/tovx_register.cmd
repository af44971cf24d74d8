@echo off
rem tovx_register install^|remove: registers this installation (the folder
rem above this script) where the programs look for it, or removes that.
rem   install: HKLM\SOFTWARE\ZENTRAK\TovexAgent\1\PathName, value Path00 =
rem            the installation directory, in the 32-bit view the programs
rem            read; the uninstall entry; etc\amc_iid when there is none yet.
rem   remove:  stops and deletes the service, runs tovx_util -cleanup -s and
rem            removes the product key.
setlocal
rem Each failure is tested with "if errorlevel": some command interpreters run
rem what follows a double bar whatever the exit code.
for %%d in ("%~dp0..") do set "DIR=%%~fd"
set "PRODUCT=HKLM\SOFTWARE\ZENTRAK\TovexAgent"
set "UNINSTALL=HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{3C1F9A2E-7B44-4D0A-9E61-5A2B8C7D0F13}"
set "VERSION="
for /f "tokens=1,* delims==" %%a in (%DIR%\etc\amc_version.properties) do if "%%a"=="version.marketing" set "VERSION=%%b"
if /i "%~1"=="install" goto install
if /i "%~1"=="remove" goto remove
echo usage: tovx_register install^|remove 1>&2
exit /b 1
:install
reg add "%PRODUCT%\1\PathName" /v Path00 /t REG_SZ /d "%DIR%" /f /reg:32 >nul
if errorlevel 1 exit /b 2
reg add "%UNINSTALL%" /v DisplayName /t REG_SZ /d "TOVX Agent" /f /reg:32 >nul
if errorlevel 1 exit /b 2
reg add "%UNINSTALL%" /v DisplayVersion /t REG_SZ /d "%VERSION%" /f /reg:32 >nul
if errorlevel 1 exit /b 2
reg add "%UNINSTALL%" /v InstallLocation /t REG_SZ /d "%DIR%" /f /reg:32 >nul
if errorlevel 1 exit /b 2
if not exist "%DIR%\etc\amc_iid" echo %RANDOM%%RANDOM%-%RANDOM%%RANDOM%-%RANDOM%%RANDOM%> "%DIR%\etc\amc_iid"
if not exist "%DIR%\etc\amc_iid" exit /b 2
echo tovx: %DIR% registered
exit /b 0
:remove
"%~dp0tovx_svcctl.exe" stop -f >nul 2>&1
"%~dp0tovx_svcctl.exe" deleteservice >nul 2>&1
"%~dp0tovx_util.exe" -cleanup -s
reg delete "%PRODUCT%" /f /reg:32 >nul 2>&1
del /q "%DIR%\etc\amc_iid" 2>nul
echo tovx: %DIR% no longer registered
exit /b 0
