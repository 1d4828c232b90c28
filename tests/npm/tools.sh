# Sourced by the npm package's tests: installs the tools they run on the package (the linters,
# the bundlers, Electron's archiver) from the npm registry into the cache, every package pinned
# by version and checksum in tests/npm/tools/package-lock.json, and sets $tools to their
# node_modules. The caller defines skip(), which says why and exits 77 (or 1 under CI=true).
#   install_tools SOURCE-DIR CACHE-DIR
install_tools() {
    local pins=$1/tests/npm/tools cache=$2 stamp dir log
    command -v npm >/dev/null || skip "npm is not installed"
    # One folder for each lock file's contents: a changed pin installs afresh beside the old one.
    stamp=$(cat "$pins/package.json" "$pins/package-lock.json" | sha256sum | cut -c1-16)
    dir=$cache/npm-tools-$stamp
    mkdir -p "$cache"
    exec 9>"$cache/.npm-tools.lock"
    flock 9
    if [ ! -f "$dir/.installed" ]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        cp "$pins/package.json" "$pins/package-lock.json" "$dir/"
        # npm ci installs exactly the lock file, checking each tarball's integrity, and runs no
        # package's install scripts (esbuild's only checks the binary its platform package has).
        log=$(cd "$dir" && npm_config_cache=$cache/npm-cache npm ci --ignore-scripts --no-audit \
            --no-fund --loglevel=error --fetch-timeout=60000 --fetch-retries=1 2>&1) || {
            flock -u 9
            skip "cannot install the tools from the npm registry: $(echo "$log" | tail -n 3)"
        }
        touch "$dir/.installed"
    fi
    flock -u 9
    tools=$dir/node_modules
}
