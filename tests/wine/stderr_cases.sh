#!/usr/bin/env bash
# Runs caller_test's standard-error cases one at a time, each from a session without a desktop
# process (so that the tool's first window starts one), and checks that the desktop process
# ends once the case, the last program that used a window, has ended: then nothing holds the
# pipe any more. Runs alone (RUN_SERIAL): another test's window would keep the desktop alive.
#   stderr_cases.sh SESSION-DIR CALLER_TEST.EXE
set -u
session="$(dirname "$0")/session.sh"
dir=$1
caller_test=$2
failed=0
for case in 0 1 2 3; do
    if ! "$session" no-desktop "$dir" 120; then
        echo "FAIL case $case: a desktop process runs already"
        failed=1
        continue
    fi
    "$session" exec "$dir" "$caller_test" stderr "$case" || failed=1
    if ! "$session" no-desktop "$dir" 120; then
        echo "FAIL case $case: the desktop process outlived the caller"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "all standard-error cases passed"
exit $failed
