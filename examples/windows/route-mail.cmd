@echo off
rem One pass of fidomail's daemon in the BBS's mail area, for the BBS's event
rem after each mail session, after the tosser, or for the Task Scheduler.
rem Change the three paths for your BBS, and give -a alone where it keeps
rem no alias file.
rem
rem Every line goes into the log, the daemon's and any error of cmd's: the
rem Task Scheduler shows a program no console, and a line not redirected is
rem lost. The log is in the ANSI code page of Windows (1252 in Western
rem Europe), as every program's output into a file is, whatever code page
rem the console shows (chcp): read it with Notepad.
rem
rem The exit status of the daemon is the batch file's, so the Task
rem Scheduler's "Last Run Result" shows it: 0x0 a pass made, 0x1 nothing
rem routed (the user file or the alias file missing, another daemon too
rem long at work, the folder unreadable), 0x3 an internal error.

cd /d C:\fido\mail || exit /b 1
echo %DATE% %TIME% >> C:\fido\log\daemon.log
C:\fidomail\daemon.exe -u\fido\USER.BBS -a\fido\ALIASES.BBS >> C:\fido\log\daemon.log 2>&1
exit /b %ERRORLEVEL%
