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

case "$cmd" in
start)
    mkdir -p "$dir"
    [ -f "$dir/display" ] && "$0" stop "$dir"
    if [ -n "${WINE_SESSION_DISPLAY:-}" ]; then
        echo "$WINE_SESSION_DISPLAY" >"$dir/display"
    else
        n=90
        while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >"$dir/xvfb.log" 2>&1 &
        echo $! >"$dir/xvfb.pid"
        echo ":$n" >"$dir/display"
        for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
        [ -e "/tmp/.X11-unix/X$n" ] || { echo "Xvfb did not start on :$n" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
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
        # letter "r". Debian's Wine never opens its own font folder (its built-in path has a
        # "../" that Wine's file layer refuses), so name the file from fonts-wine directly.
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
    [ -f "$dir/display" ] || exit 0
    wine_env
    wineserver -k 2>/dev/null
    if [ -f "$dir/xvfb.pid" ]; then
        kill "$(cat "$dir/xvfb.pid")" 2>/dev/null
        rm -f "$dir/xvfb.pid"
    fi
    rm -f "$dir/display"
    ;;
*)
    echo "usage: $0 start|exec|stop|no-desktop DIR [PROGRAM ARGS... | SECONDS]" >&2
    exit 2
    ;;
esac
