#!/usr/bin/env bash
# The npm package where Electron apps put it: a small main program bundled with esbuild and
# webpack, with the package kept external and taken in, and an app packed with @electron/asar
# with the README's unpack pattern (tests/npm/bundlers.test.js, Node's test runner).
#   bundlers_test.sh SOURCE-DIR WORK-DIR CACHE-DIR [TGZ]
# The package is release/pack_npm.py's tgz with a stand-in exe, or TGZ (another package, to see
# it fail). The tools come from the npm registry into CACHE-DIR (tests/npm/tools.sh); where they
# cannot be fetched it exits 77 (skipped), or 1 under CI=true.
set -eu
source=$(realpath "$1")
work=$(realpath -m "$2")
cache=$(realpath -m "$3")

skip() {
    echo "skip: $*"
    [ "${CI:-}" = true ] && exit 1
    exit 77
}

command -v node >/dev/null || skip "node is not installed"
node --version
source "$source/tests/npm/tools.sh"
install_tools "$source" "$cache"

rm -rf "$work"
mkdir -p "$work"
if [ $# -ge 4 ]; then
    tgz=$(realpath "$4")
else
    # A shell script stands in for the exe: the test says it runs on Windows, in its own processes.
    printf '#!/bin/sh\nprintf "the packaged exe\\r\\n"\n' >"$work/tolvar.exe"
    tgz=$work/tolvar-$(cat "$source/VERSION").tgz
    /usr/bin/python3 "$source/release/pack_npm.py" "$tgz" "$work/tolvar.exe" "$source/VERSION"
fi
TOLVAR_TGZ=$tgz TOLVAR_TOOLS=$tools TOLVAR_WORK=$work TOLVAR_README=$source/npm/README.md \
    npm_config_cache=$work/npm-cache exec node --test "$source/tests/npm/bundlers.test.js"
