"""What the parts of the release toolkit share: reading a file whole, copying one as cp does,
and running its commands as steps that must succeed, in an environment of their own, so that
the same commit gives the same bytes whoever runs them."""
import os
import shutil
import stat
import subprocess
import sys

# Debian's tools only (setup installed them), and nothing else from the caller's environment:
# CFLAGS, CMAKE_* and the like that the caller exported do not reach the build or the packing.
CLEAN = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", "TZ=UTC"]
# Debian's own Python, whose deflate (zlib) writes the zip and the npm package.
CLEAN_PYTHON = CLEAN + ["/usr/bin/python3", "-B"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def print_indented(path):
    """A file's lines, each two spaces in: SHA256SUMS under the line that says what was
    made."""
    text = read(path).decode("utf-8", "surrogateescape")
    for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n") if text \
            else []:
        print("  " + line)


def logical(path):
    """PATH from the working folder as the caller's shell knows it, links and all, with ..
    taken away by name: the folder cd PATH && pwd names."""
    here = os.environ.get("PWD", "")
    try:
        if not os.path.isabs(here) or not os.path.samefile(here, "."):
            here = os.getcwd()
    except OSError:
        here = os.getcwd()
    return os.path.normpath(os.path.join(here, path))


def root_folder():
    """The repository's folder as the shell named it for the command by its documented name
    (scripts/NAME, which runs the file here)."""
    return logical(os.path.join(os.path.dirname(sys.argv[0]), os.pardir))


def copy(source, target):
    """As cp copies to a new file: the bytes, and the mode less what the umask takes away."""
    shutil.copyfile(source, target)
    mask = os.umask(0)
    os.umask(mask)
    os.chmod(target, stat.S_IMODE(os.stat(source).st_mode) & ~mask)


def run(args, **options):
    """A step that must succeed: when it fails, the command stops with the step's own status
    (128 and the signal's number for one a signal ended, as the shell reports it)."""
    done = subprocess.run(args, **options)
    if done.returncode != 0:
        sys.exit(done.returncode if done.returncode > 0 else 128 - done.returncode)
    return done
