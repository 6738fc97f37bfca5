#!/bin/sh
# An unmodified GNU tar driving qobview through its checkpoint hook: how an
# existing archiver with an exec hook uses the display.
#
#     [QOBVIEW=path/to/qobview] examples/gnu-tar-checkpoint.sh ARCHIVE.tar PATH...
#
# tar tells its hook only how many records it has written so far
# (TAR_CHECKPOINT; a record is 512 bytes times the blocking factor, 10240
# bytes by default), never a member's name, so the display shows the whole
# archive as one file: the archive's name on both lines, TOTAL and DONE in
# records. qobtar shows the members themselves.
#
# tar runs the hook through /bin/sh. The hook below is a fixed string; the
# names reach it through the environment, so no file or archive name is
# ever read as shell text. Its standard input and output are /dev/null:
# with "-f -" tar's own are the archive, and qobview draws on the terminal
# by itself.
set -u

qobview=${QOBVIEW:-qobview}
if [ $# -lt 2 ]; then
    echo "usage: $0 ARCHIVE.tar PATH..." >&2
    exit 2
fi
archive=$1
shift

# The whole amount: a dry run into /dev/null reads no file contents and
# reports the bytes tar would write.
bytes=$(LC_ALL=C tar -c --totals -f /dev/null -- "$@" 2>&1 >/dev/null |
    sed -n 's/^Total bytes written: \([0-9]*\).*/\1/p')
records=$(((${bytes:-0} + 10239) / 10240))
every=$((records / 50 + 1)) # about one update for each two percent

# The start screen's key comes from the terminal, never from standard input.
key=/dev/null
if (: </dev/tty) 2>/dev/null; then key=/dev/tty; fi

# show ARGUMENTS...: one display run, its output never mixed with ours.
show() {
    "$qobview" "$@" </dev/null >/dev/null 2>&1
}

"$qobview" "$archive" "" 0 0 0 + <"$key" >/dev/null 2>&1
show "$archive" "$archive" "$records" 0 0 A
QOB_VIEW=$qobview QOB_ARCHIVE=$archive QOB_RECORDS=$records \
    tar -c -f "$archive" --checkpoint="$every" \
    --checkpoint-action='exec="$QOB_VIEW" "$QOB_ARCHIVE" "$QOB_ARCHIVE" "$QOB_RECORDS" "$TAR_CHECKPOINT" 0 A </dev/null >/dev/null 2>&1' \
    -- "$@"
status=$?
# 100 percent only when tar succeeded; the end screen in any case.
if [ "$status" -eq 0 ]; then
    show "$archive" "$archive" "$records" "$records" 0 A
fi
show "$archive" "" 0 0 0 -
exit "$status"
