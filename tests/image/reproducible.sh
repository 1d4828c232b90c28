#!/usr/bin/env bash
# Builds tolvar.exe a second time, from scratch in another build folder, and compares the bytes
# with the first build: no time stamp or build path may reach the image.
# Usage: reproducible.sh SOURCE-DIR FIRST-IMAGE SCRATCH-DIR
set -eu
src=$1 first=$2 scratch=$3
rm -rf "$scratch"
cmake -S "$src" -B "$scratch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-clang.cmake" >/dev/null
cmake --build "$scratch" --target tolvar >/dev/null
if cmp "$first" "$scratch/tolvar.exe"; then
    echo "two clean builds give the same $(stat -c %s "$first") bytes"
    rm -rf "$scratch"
else
    echo "the second build differs; kept in $scratch" >&2
    exit 1
fi
