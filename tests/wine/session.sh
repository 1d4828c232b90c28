#!/usr/bin/env bash
# One Wine session: an Xvfb display (or the display in WINE_SESSION_DISPLAY) and a Wine prefix
# under DIR.
#   session.sh start DIR | session.sh exec DIR PROGRAM [ARGS...] | session.sh stop DIR
#   session.sh no-desktop DIR SECONDS
# WINE_SESSION_DLLOVERRIDES, when set, goes before the session's own WINEDLLOVERRIDES. exec shows
# Wine's error messages and, when the program fails, its exit status and how long it ran.
# stop ends only the Xvfb and the wineserver that start began. no-desktop waits up to SECONDS
# for the session to have no desktop process (explorer.exe /desktop), which Wine starts with
# the first window and ends once no program that loaded user32.dll is left; it fails if one
# is still there.
set -u
cmd=$1
dir=$2
shift 2

wine_env() {
    export WINEPREFIX="$dir/prefix" WINEDEBUG=-all
    export WINEDLLOVERRIDES="${WINE_SESSION_DLLOVERRIDES:+$WINE_SESSION_DLLOVERRIDES;}mscoree,mshtml="
    DISPLAY=$(cat "$dir/display")
    export DISPLAY
    if locale -a 2>/dev/null | grep -qi '^zh_TW\.utf-\?8$'; then
        export LANG=zh_TW.UTF-8 LC_ALL=zh_TW.UTF-8
    fi
}

# A process's start time in clock ticks since boot (field 22 of /proc/PID/stat), or nothing.
started() {
    sed -n 's/^.*) \([^ ]* \)\{19\}\([0-9]*\) .*$/\2/p' "/proc/$1/stat" 2>/dev/null
}

# Ends the Xvfb that start began, if it still runs.
stop_xvfb() {
    [ -f "$dir/xvfb.pid" ] || return 0
    local pid start
    read -r pid start <"$dir/xvfb.pid"
    if [ -n "$start" ] && [ "$(started "$pid")" = "$start" ]; then
        kill "$pid" 2>/dev/null
    fi
    rm -f "$dir/xvfb.pid" "$dir/xvfb.display"
}

case "$cmd" in
start)
    mkdir -p "$dir"
    [ -f "$dir/display" ] && "$0" stop "$dir"
    if [ -n "${WINE_SESSION_DISPLAY:-}" ]; then
        echo "$WINE_SESSION_DISPLAY" >"$dir/display"
    else
        # Xvfb picks a free display itself and writes its number once it takes connections: an
        # X server of another file system or container that shares the network namespace holds
        # its display's abstract socket without leaving anything in this /tmp.
        rm -f "$dir/xvfb.display"
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
            </dev/null >"$dir/xvfb.log" 2>&1 3>"$dir/xvfb.display" &
        xvfb=$!
        # The process id with its start time, so that stop ends this Xvfb and never a later
        # process that was given the same id.
        echo "$xvfb $(started "$xvfb")" >"$dir/xvfb.pid"
        n=
        for _ in $(seq 200); do
            # The number and its newline: all of what Xvfb writes.
            n=$(sed -n 's/^\([0-9][0-9]*\)$/\1/p' "$dir/xvfb.display")
            [ -n "$n" ] && [ -z "$(tail -c 1 "$dir/xvfb.display")" ] && break
            n=
            kill -0 "$xvfb" 2>/dev/null || break
            sleep 0.05
        done
        if [ -z "$n" ]; then
            echo "Xvfb did not start a display" >&2
            cat "$dir/xvfb.log" >&2
            stop_xvfb
            exit 1
        fi
        echo ":$n" >"$dir/display"
    fi
    wine_env
    wineserver -p </dev/null >"$dir/wineserver.log" 2>&1
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i </dev/null >"$dir/wineboot.log" 2>&1
        # A virtual desktop draws captions and lets dialogs close without waiting for a
        # window manager.
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f \
            </dev/null >>"$dir/wineboot.log" 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1024x768 /f \
            </dev/null >>"$dir/wineboot.log" 2>&1
        # Windows builds of runtimes that act as callers (Node.js) refuse an older system.
        wine winecfg -v win10 </dev/null >>"$dir/wineboot.log" 2>&1
        # Caption buttons are Marlett glyphs; without the font the close box falls back to the
        # letter "r". Debian's Wine 8 never opens its own font folder (its built-in path has a
        # "../" that Wine's file layer refuses), so name the file from fonts-wine directly
        # (Wine 10 opens it, and finds the same file).
        wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts' \
            /v 'Marlett (TrueType)' /t REG_SZ /d 'Z:\usr\share\wine\fonts\marlett.ttf' /f \
            </dev/null >>"$dir/wineboot.log" 2>&1
        # The desktop setting is read when the desktop starts: start it again.
        wineserver -k
        wineserver -w
        wineserver -p </dev/null >>"$dir/wineserver.log" 2>&1
    fi
    wine cmd /c exit </dev/null >>"$dir/wineboot.log" 2>&1
    echo "Wine session on display $DISPLAY, prefix $WINEPREFIX"
    ;;
exec)
    wine_env
    # Wine's own errors, which a run that works does not print: a program that Wine could not
    # start then says why instead of failing with no output at all.
    WINEDEBUG=-all,err+all
    started=$EPOCHREALTIME
    wine "$@"
    status=$?
    if [ $status -ne 0 ]; then
        elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
        echo "session.sh: wine $1 ended with status $status after $elapsed s" >&2
    fi
    exit $status
    ;;
no-desktop)
    prefix="$dir/prefix"
    deadline=$((SECONDS + $1))
    while :; do
        found=0
        for pid in $(pgrep -f 'explorer\.exe /desktop'); do
            tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix" && found=1
        done
        [ $found -eq 0 ] && exit 0
        [ $SECONDS -ge $deadline ] && exit 1
        sleep 0.2
    done
    ;;
stop)
    if [ -f "$dir/display" ]; then
        wine_env
        wineserver -k 2>/dev/null
    fi
    stop_xvfb
    rm -f "$dir/display"
    ;;
*)
    echo "usage: $0 start|exec|stop|no-desktop DIR [PROGRAM ARGS... | SECONDS]" >&2
    exit 2
    ;;
esac
