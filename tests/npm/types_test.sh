#!/usr/bin/env bash
# The npm package's declarations under tsc --strict: a small typed caller, as CommonJS and as an
# ES module, in a project with the package in its node_modules and Node's own types beside it;
# then a default and a named import from each, emitted by tsc and run by node.
#   types_test.sh SOURCE-DIR WORK-DIR CACHE-DIR
# TypeScript and @types/node come from the npm registry into CACHE-DIR, each pinned by version
# and SHA-256. Where they cannot be fetched it exits 77 (skipped), or 1 under CI=true.
set -eu
source=$(realpath "$1")
work=$(realpath -m "$2")
cache=$(realpath -m "$3")

skip() {
    echo "skip: $*"
    [ "${CI:-}" = true ] && exit 1
    exit 77
}

command -v node >/dev/null || skip "node is not installed, so tsc cannot run"
status=0
tsc=$("$source/tests/callers/runtime.sh" typescript "$cache" echo @RUNTIME@) || status=$?
[ $status -eq 77 ] && skip "${tsc#skip: }"
[ $status -eq 0 ] || { echo "$tsc"; exit $status; }
tsc=${tsc#Z:}

# @types/node's tarball is named for its scope, which runtime.sh does not take: fetched here
# the same way, checked the same way.
types_version=18.17.19
types_sha256=85b586ad07a31a665cfe81eacde74db44412835bbefa0b35bc3c7b666e43e2bb
types=$cache/types-node-$types_version
tarball=$types.tgz
mkdir -p "$cache"
exec 9>"$cache/.types-node.lock"
flock 9
if [ ! -f "$types/index.d.ts" ]; then
    if [ ! -f "$tarball" ]; then
        command -v npm >/dev/null || skip "npm is not installed, so @types/node cannot be fetched"
        log=$(cd "$cache" && npm pack --loglevel=error --fetch-timeout=60000 --fetch-retries=1 \
            "@types/node@$types_version" 2>&1) && [ -f "$tarball" ] ||
            skip "cannot fetch @types/node@$types_version from the npm registry:" \
                "$(echo "$log" | tail -n 3)"
    fi
    if ! echo "$types_sha256  $tarball" | sha256sum -c --status; then
        echo "types_test.sh: $tarball is not the tarball pinned here" \
            "(SHA-256 $types_sha256); remove it" >&2
        exit 1
    fi
    rm -rf "$types.part"
    mkdir -p "$types.part"
    tar xzf "$tarball" -C "$types.part" --strip-components=1
    mv "$types.part" "$types"
fi
flock -u 9

rm -rf "$work"
mkdir -p "$work/node_modules/tolvar" "$work/node_modules/@types"
cp -r "$types" "$work/node_modules/@types/node"
for f in package.json api.js index.js index.mjs index.d.ts index.d.mts; do
    cp "$source/npm/$f" "$work/node_modules/tolvar/"
done
cp "$source/tests/npm/types/"*.*ts "$work/"
echo '{ "private": true }' >"$work/package.json"
cd "$work"
# The TypeScript examples of the package's README, as ES modules.
node -e '
const fs = require("fs");
const blocks = [...fs.readFileSync(process.argv[1], "utf8").matchAll(/```ts\n([\s\S]*?)```/g)];
if (blocks.length === 0) throw new Error("the README has no TypeScript example");
blocks.forEach((m, i) => fs.writeFileSync(`readme-${i}.mts`, m[1] + "export {};\n"));
' "$source/npm/README.md"
node "$tsc" --version
node "$tsc" --strict --noEmit --module node16 --moduleResolution node16 --target es2022 \
    --types node caller.ts caller.mts readme-*.mts
# A bundler reads the same "import" condition and its declarations.
node "$tsc" --strict --noEmit --module esnext --moduleResolution bundler --target es2022 \
    --types node caller.mts
echo "the typed caller compiles under tsc --strict"

# What tsc accepts must also run: the default and named imports, emitted and loaded by node.
node "$tsc" --strict --module nodenext --moduleResolution nodenext --target es2022 \
    --types node --outDir out imports.mts imports.cts
want='["ERR_TOLVAR_NOT_WINDOWS","ERR_TOLVAR_NOT_WINDOWS"]'
for program in out/imports.mjs out/imports.cjs; do
    got=$(node "$program" 2>&1) || true
    if [ "$got" != "$want" ]; then
        echo "$program, as tsc emitted it, gave: $got"
        echo "not: $want"
        exit 1
    fi
    echo "$program runs: $got"
done
