#!/usr/bin/env bash
# The packed npm package as its users meet it: scripts/pack_npm.py's tgz held to the ecosystem's
# linters, and installed with a plain npm install into a new project on Linux
# (tests/npm/packed.test.js, Node's test runner).
#   packed_test.sh SOURCE-DIR WORK-DIR CACHE-DIR
# The linters, @arethetypeswrong/cli and publint, come from the npm registry into CACHE-DIR with
# `npm ci`, every package pinned by version and checksum in tests/npm/linters/package-lock.json.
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

# One folder for each lock file's contents: a changed pin installs afresh beside the old one.
pins=$source/tests/npm/linters
stamp=$(cat "$pins/package.json" "$pins/package-lock.json" | sha256sum | cut -c1-16)
linters=$cache/npm-linters-$stamp
mkdir -p "$cache"
exec 9>"$cache/.npm-linters.lock"
flock 9
if [ ! -f "$linters/.installed" ]; then
    rm -rf "$linters"
    mkdir -p "$linters"
    cp "$pins/package.json" "$pins/package-lock.json" "$linters/"
    # npm ci installs exactly the lock file, checking each tarball's integrity, and runs no
    # package's install scripts.
    log=$(cd "$linters" && npm_config_cache=$cache/npm-cache npm ci --ignore-scripts --no-audit \
        --no-fund --loglevel=error --fetch-timeout=60000 --fetch-retries=1 2>&1) ||
        skip "cannot install the linters from the npm registry: $(echo "$log" | tail -n 3)"
    touch "$linters/.installed"
fi
flock -u 9

rm -rf "$work"
mkdir -p "$work"
# The exe is not what is checked here: a few bytes stand in for it.
printf 'MZ stand-in' >"$work/tolvar.exe"
tgz=$work/tolvar-$(cat "$source/VERSION").tgz
/usr/bin/python3 "$source/scripts/pack_npm.py" "$tgz" "$work/tolvar.exe" "$source/VERSION"
TOLVAR_TGZ=$tgz TOLVAR_LINTERS=$linters/node_modules TOLVAR_WORK=$work \
    npm_config_cache=$work/npm-cache exec node --test "$source/tests/npm/packed.test.js"
