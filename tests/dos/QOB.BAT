@echo off
rem The archiver of the demonstration: records the arguments it was given.
echo [%1] [%2] [%3] [%4] [%5]>QOBARGS.TXT
