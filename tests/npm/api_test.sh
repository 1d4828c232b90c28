#!/usr/bin/env bash
# Runs the package's tests on Linux with Node's own test runner (Node.js 18 or later).
#   api_test.sh SOURCE-DIR
# Without node it exits 77 (skipped), or 1 under CI=true.
set -eu
if ! command -v node >/dev/null; then
    echo "skip: node is not installed"
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi
node --version
exec node --test "$1/tests/npm/api.test.js"
