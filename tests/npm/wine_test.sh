#!/usr/bin/env bash
# The npm package for real under Wine: packed from the build's tolvar.exe with
# release/pack_npm.py, installed from the tgz with npm into a new project, and called from there
# by the Windows Node.js (tests/callers/runtime.sh node) while caller_test drives the dialog.
#   wine_test.sh SOURCE-DIR WORK-DIR TOLVAR.EXE CACHE-DIR CALLER-TEST WINE-EXEC...
# It is installed with a plain npm install, offline, from the file alone; esbuild, pinned in
# tests/npm/tools, bundles an ES module that takes it in. Without npm, the tools or the Windows
# Node.js it exits 77 (skipped), or 1 under CI=true.
set -eu
source=$(realpath "$1")
work=$(realpath -m "$2")
exe=$(realpath "$3")
cache=$(realpath -m "$4")
caller_test=$(realpath "$5")
shift 5

skip() {
    echo "skip: $*"
    [ "${CI:-}" = true ] && exit 1
    exit 77
}

command -v npm >/dev/null || skip "npm is not installed, so the package cannot be installed"
command -v node >/dev/null || skip "node is not installed, so the package cannot be bundled"
source "$source/tests/npm/tools.sh"
install_tools "$source" "$cache"
rm -rf "$work"
mkdir -p "$work/project"
tgz=$work/tolvar-$(cat "$source/VERSION").tgz
/usr/bin/python3 "$source/release/pack_npm.py" "$tgz" "$exe" "$source/VERSION"

cd "$work/project"
echo '{ "name": "tolvar-npm-check", "private": true }' >package.json
# A cache of this run's own, so that nothing comes from or goes to the user's ~/.npm.
export npm_config_cache=$work/npm-cache
# A plain install, as a project built on Linux for Windows takes it.
npm install --offline --no-audit --no-fund --loglevel=error "$tgz"
installed=node_modules/tolvar
[ -f "$installed/package.json" ] || { echo "npm did not install the package"; exit 1; }
diff <(cd "$installed" && find . -type f | sed 's|^\./||' | sort) \
    <(tar tzf "$tgz" | sed 's|^package/||' | sort)
cmp "$exe" "$installed/tolvar.exe"
echo "installed from $(basename "$tgz"): $(cd "$installed" && find . -type f | sort | tr '\n' ' ')"
cp "$source/tests/npm/wine_caller.js" caller.js
cp "$source/tests/npm/wine_import.mjs" import.mjs
# An ES module bundle that takes the package in, beside import.mjs, which runs it.
cp "$source/tests/npm/wine_bundle.mjs" bundle-source.mjs
node "$tools/esbuild/bin/esbuild" bundle-source.mjs --bundle --platform=node --format=esm \
    --log-level=warning --outfile=bundle.mjs

status=0
"$source/tests/callers/runtime.sh" node "$cache" "$@" "$caller_test" npm @RUNTIME@ \
    "Z:$work/project/caller.js" || status=$?
if [ $status -eq 77 ] && [ "${CI:-}" = true ]; then
    echo "the Windows Node.js is required under CI"
    exit 1
fi
exit $status
