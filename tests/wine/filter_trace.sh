#!/usr/bin/env bash
# The dialog lets drop messages through the message filter of an elevated process: the tool is
# started under Wine's relay trace of both filter functions (tool_test filters), and the trace
# must hold one call of ChangeWindowMessageFilterEx from the tool's own image for each message,
# on the dialog printed, and none of the process-wide ChangeWindowMessageFilter, which is only
# for a system without the first. That fallback itself is run by dialog_host_test, which hides
# the first function from the dialog: Wine has both.
#   filter_trace.sh SESSION-DIR TOOL-TEST
set -u
dir=$1 tool_test=$2
session=$(dirname "$0")/session.sh
trace=$(mktemp)
out=$(mktemp)
trap 'rm -f "$trace" "$out"' EXIT

"$session" exec "$dir" "$tool_test" filters >"$out" 2>"$trace"
status=$?
cat "$out"
dialog=$(sed -n 's/^dialog \([0-9a-f]*\).*/\1/p' "$out" | tr -d '\r')
[ -n "$dialog" ] || { echo "FAIL no dialog handle printed"; exit 1; }
failed=0
# The image's base is 0x140000000: a return address there is a call made by the tool itself.
for message in WM_DROPFILES:233 WM_COPYDATA:4a WM_COPYGLOBALDATA:49; do
    value=$(printf '%08x' "0x${message#*:}")
    call="Call user32\.ChangeWindowMessageFilterEx\(0*$dialog,$value,00000001,00000000\) ret=14"
    if grep -Eq "$call" "$trace"; then
        echo "ok   ${message%%:*} allowed for dialog $dialog"
    else
        echo "FAIL no ChangeWindowMessageFilterEx(dialog, ${message%%:*}, MSGFLT_ALLOW) from the tool"
        failed=1
    fi
done
if grep -Eq 'Call user32\.ChangeWindowMessageFilter\(.*ret=14' "$trace"; then
    echo "FAIL ChangeWindowMessageFilter called by the tool although the Ex form is there"
    failed=1
else
    echo "ok   no process-wide ChangeWindowMessageFilter from the tool"
fi
grep -E 'ChangeWindowMessageFilter' "$trace" | sed 's/^/  trace: /'
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
