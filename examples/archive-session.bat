@echo off
rem A demonstration archive session for the Windows console, driven exactly
rem as an archiver drives qobview.exe: one short run per event, six
rem arguments every time. The same session as examples/archive-session.sh.
rem
rem     archive-session.bat [QOBVIEW [ARCHIVE]]
rem
rem One run:   qobview ARCHIVE FILE TOTAL DONE RESERVED COMMAND
rem
rem   COMMAND "+"   start screen for ARCHIVE; waits for one key on standard
rem                 input (the console, unless the archiver redirects it).
rem   COMMAND "-"   end screen for ARCHIVE; holds it for two seconds.
rem   otherwise     progress screen for FILE. The first letter names the work:
rem                 A F M U adding, E X extracting, T testing, anything else
rem                 processing. DONE 0 draws the whole screen; any other DONE
rem                 repaints only the bar and the percentage over what the
rem                 last run left, so every file starts with DONE 0.
rem   TOTAL, DONE   decimal amounts (bytes, blocks: any unit, the same for
rem                 both); DONE equal to TOTAL completes the bar.
rem   RESERVED      required and unused: pass 0.
rem
rem Every screen sets ERRORLEVEL 0; a wrong argument count prints a usage
rem line and sets 1; Ctrl-C ends it with -1073741510 (0xC000013A), as it
rem ends other Windows programs. Without a console qobview draws nothing and
rem still exits 0, so an archiver can call it unconditionally.
rem
rem Names may hold blanks and the characters cmd.exe acts on (& | < > ^):
rem every name is set as set "NAME=..." and used only inside double quotes,
rem where cmd.exe takes them as they are. This file keeps CR LF line ends:
rem cmd.exe can miss a label in a file of bare line feeds.
setlocal
set "QOBVIEW=%~1"
if "%QOBVIEW%"=="" set "QOBVIEW=qobview.exe"
set "ARCHIVE=%~2"
if "%ARCHIVE%"=="" set "ARCHIVE=DEMO.QOB"

rem The file name, the amounts and the rest of the command word are not
rem shown on the start and end screens.
"%QOBVIEW%" "%ARCHIVE%" "" 0 0 0 +
call :show_file A README.TXT 4096
call :show_file E PICTURE.PCX 61440
call :show_file T SETUP.EXE 123904
"%QOBVIEW%" "%ARCHIVE%" "" 0 0 0 -

rem The end screen leaves the cursor on the frame's bottom line: a line
rem feed puts whatever comes next below the picture.
echo.
endlocal
goto :eof

rem One file: the first run draws the screen, then a dozen updates.
:show_file
set /a STEP=0
:next_step
set /a DONE=%3 * STEP / 12
"%QOBVIEW%" "%ARCHIVE%" "%~2" %3 %DONE% 0 %1
rem Stands in for the work between two progress events (about a second).
ping -n 2 127.0.0.1 >nul
set /a STEP+=1
if %STEP% leq 12 goto next_step
goto :eof
