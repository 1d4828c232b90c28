#!/usr/bin/env bash
# The packed npm package as its users meet it: release/pack_npm.py's tgz held to the ecosystem's
# linters, and installed with a plain npm install into a new project on Linux
# (tests/npm/packed.test.js, Node's test runner).
#   packed_test.sh SOURCE-DIR WORK-DIR CACHE-DIR
# The linters, @arethetypeswrong/cli and publint, come from the npm registry into CACHE-DIR with
# `npm ci`, every package pinned by version and checksum in tests/npm/tools/package-lock.json.
# Where they cannot be fetched it exits 77 (skipped), or 1 under CI=true.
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
command -v npm >/dev/null || skip "npm is not installed"
node --version

source "$source/tests/npm/tools.sh"
install_tools "$source" "$cache"

rm -rf "$work"
mkdir -p "$work"
# The exe is not what is checked here: a few bytes stand in for it.
printf 'MZ stand-in' >"$work/tolvar.exe"
tgz=$work/tolvar-$(cat "$source/VERSION").tgz
/usr/bin/python3 "$source/release/pack_npm.py" "$tgz" "$work/tolvar.exe" "$source/VERSION"
TOLVAR_TGZ=$tgz TOLVAR_TOOLS=$tools TOLVAR_WORK=$work \
    npm_config_cache=$work/npm-cache exec node --test "$source/tests/npm/packed.test.js"
