"""What the parts of the release toolkit share: reading a file whole, and the environment their
commands run in, so that the same commit gives the same bytes whoever runs them."""

# Debian's tools only (setup installed them), and nothing else from the caller's environment:
# CFLAGS, CMAKE_* and the like that the caller exported do not reach the build or the packing.
CLEAN = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", "TZ=UTC"]
# Debian's own Python, whose deflate (zlib) writes the zip and the npm package.
CLEAN_PYTHON = CLEAN + ["/usr/bin/python3", "-B"]


def read(path):
    with open(path, "rb") as f:
        return f.read()
