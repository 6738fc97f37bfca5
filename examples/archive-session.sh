#!/bin/sh
# A demonstration archive session, driven exactly as an archiver drives
# qobview: one short run per event, six arguments every time.
#
#     examples/archive-session.sh [QOBVIEW [ARCHIVE]]
#
# `make demo` plays it in the current terminal. It is also the integration
# guide: an archiver does what this script does.
#
# One run:   qobview ARCHIVE FILE TOTAL DONE RESERVED COMMAND
#
#   COMMAND "+"   start screen for ARCHIVE; waits for one key on standard
#                 input (the terminal, unless the archiver redirects it).
#   COMMAND "-"   end screen for ARCHIVE; holds it for two seconds.
#   otherwise     progress screen for FILE. The first letter names the work:
#                 A F M U adding, E X extracting, T testing, anything else
#                 processing. DONE 0 draws the whole screen; any other DONE
#                 repaints only the bar and the percentage over what the
#                 last run left, so every file starts with DONE 0.
#   TOTAL, DONE   decimal amounts (bytes, blocks: any unit, the same for
#                 both); DONE equal to TOTAL completes the bar.
#   RESERVED      required and unused: pass 0.
#
# Every screen exits 0; a wrong argument count prints a usage line and exits
# 1. The screen is all that one run leaves for the next. Without a terminal
# (a cron job, a log) qobview draws nothing and still exits 0, so an
# archiver can call it unconditionally and ignore its status.
set -u

qobview=${1:-qobview}
archive=${2:-DEMO.QOB}

# Stands in for the work between two progress events. POSIX sleep takes
# whole seconds; nearly every sleep takes fractions too.
work_a_little() {
    sleep 0.15 2>/dev/null || sleep 1
}

# One file: the first run draws the screen, then a dozen updates.
show_file() {
    letter=$1
    file=$2
    total=$3
    step=0
    while [ "$step" -le 12 ]; do
        done_so_far=$((total * step / 12))
        "$qobview" "$archive" "$file" "$total" "$done_so_far" 0 "$letter"
        step=$((step + 1))
        work_a_little
    done
}

# The file name, the amounts and the rest of the command word are not shown
# on the start and end screens.
"$qobview" "$archive" "" 0 0 0 +
show_file A README.TXT 4096
show_file E PICTURE.PCX 61440
show_file T SETUP.EXE 123904
"$qobview" "$archive" "" 0 0 0 -

# The end screen leaves the cursor on the frame's bottom line: a line feed
# puts whatever the shell prints next below the picture.
echo
