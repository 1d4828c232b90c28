#!/usr/bin/python3 -B
"""Prints what built a release: each tool the build in BUILD-DIR used, with the version it
reports and the Debian package (and package version) it came from, the Debian release, and
every command that made tolvar.exe, flags and all, as the build folder holds them; also the
shared libraries that shape the bytes (LLVM's, and the zlib of the zip's deflate) and the
SHA-256 of the unsigned tolvar.exe, so that a signed one can be checked against it. Someone
who rebuilds elsewhere can tell from it whether a different result comes from different tools
or different flags. What the checks read back from it (the version and commit it names, the
unsigned exe, the tool lines) is read here too, so that the text is known in one place.
    release/build_info.py VERSION COMMIT SOURCE-DIR BUILD-DIR"""
import glob
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys

# The first line, the release's own name for itself.
NAMES = re.compile(r"tolvar ([0-9.]+), commit ([0-9a-f]{40})")
# The second line: what a signature is checked against once the exe is signed.
UNSIGNED = re.compile(r"unsigned tolvar\.exe, SHA-256 ([0-9a-f]{64})")


def names_of(info):
    """The version and the commit that BUILD-INFO.txt (its bytes) names, or two Nones."""
    try:
        found = NAMES.fullmatch(info.split(b"\n", 1)[0].decode())
    except UnicodeError:
        found = None
    return found.groups() if found else (None, None)


def unsigned_of(info):
    """The SHA-256 of the unsigned exe that BUILD-INFO.txt (its bytes) names, or None."""
    lines = info.split(b"\n")
    found = UNSIGNED.fullmatch(lines[1].decode("utf-8", "replace")) if len(lines) > 1 else None
    return found.group(1) if found else None


def tool_lines(info):
    """The tool lines of a BUILD-INFO.txt: from its third line to the first empty one."""
    lines = info.decode("utf-8", "surrogateescape").split("\n")[2:]
    return lines[:lines.index("")] if "" in lines else lines


def output(args):
    """What a command prints on stdout, as text, without its last line ends."""
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.stdout.decode("utf-8", "surrogateescape").rstrip("\n"), done.returncode


def package_of(path):
    """The package that owns a file, with that package's version. On a merged /usr, /lib is
    /usr/lib, and dpkg knows a library by the /lib name its package shipped it under."""
    path = os.path.realpath(path)
    owner = ""
    for name in (path, "/" + path[len("/usr/"):]) if path.startswith("/usr/") else (path,):
        said, _ = output(["dpkg-query", "-S", name])
        owner = said.split("\n")[0].split(":")[0] if said else ""
        if owner:
            break
    if not owner:
        return "not from a Debian package"
    return f"{owner} {output(['dpkg-query', '-W', '-f=${Version}', owner])[0]}"


def cache(build, key):
    """A value from the build's CMakeCache.txt, such as the ninja it runs."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8",
              errors="surrogateescape") as f:
        return next((line[len(key):].rstrip("\n") for line in f if line.startswith(key)), "")


def from_build(build, variable, language):
    """A setting that CMake wrote into the build folder, such as the compiler it chose."""
    pattern = re.compile(r"set\(" + variable + r' "(.*)"\)')
    for name in sorted(glob.glob(os.path.join(build, "CMakeFiles", "*",
                                              f"CMake{language}Compiler.cmake"))):
        with open(name, encoding="utf-8", errors="surrogateescape") as f:
            for line in f.read().split("\n"):
                found = pattern.fullmatch(line)
                if found:
                    return found.group(1)
    return ""


def row(label, text):
    print(f"{label + ':':<28} {text}")


def tool(label, path, *args):
    """A tool's first line of --version, and its package."""
    path = shutil.which(path) or ""
    done = subprocess.run([path, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    said = done.stdout.decode("utf-8", "surrogateescape").split("\n")[0]
    row(label, f"{said} ({package_of(path)})")


def libraries_of(pattern, *binaries):
    """The shared libraries the binaries load whose names match PATTERN, each with its
    package."""
    found = re.compile(r"\s*(?:" + pattern + r")[^ ]* => ([^ ]*) .*")
    libraries = set()
    for binary in binaries:
        for line in output(["ldd", os.path.realpath(binary)])[0].split("\n"):
            match = found.fullmatch(line)
            if match:
                libraries.add(match.group(1))
    return ", ".join(f"{os.path.basename(os.path.realpath(library))} ({package_of(library)})"
                     for library in sorted(libraries, key=os.fsencode))


def debian():
    with open("/etc/debian_version") as f:
        version = f.read().rstrip("\n")
    with open("/etc/os-release") as f:
        pretty = next(shlex.split(line.split("=", 1)[1])[0] for line in f
                      if line.startswith("PRETTY_NAME="))
    return f"{version} ({pretty})"


def main(version, commit, source_dir, build):
    lld = cache(build, "TOLVAR_LLD:FILEPATH=")
    clang = from_build(build, "CMAKE_CXX_COMPILER", "CXX")
    print(f"tolvar {version}, commit {commit}")
    exe = os.path.join(build, "tolvar.exe")
    if os.path.isfile(exe):
        with open(exe, "rb") as f:
            print(f"unsigned tolvar.exe, SHA-256 {hashlib.sha256(f.read()).hexdigest()}")
    else:
        print("unsigned tolvar.exe, SHA-256 (not built yet)")
    tool("clang", clang, "--version")
    tool("lld", lld, "--version")
    # llvm-dlltool (the delay-load import libraries) reports no version of its own.
    row("llvm-dlltool", package_of(shutil.which("llvm-dlltool") or ""))
    row("MinGW-w64 headers", package_of("/usr/share/mingw-w64/include/windows.h"))
    row("MinGW-w64 import libraries", package_of("/usr/x86_64-w64-mingw32/lib/libkernel32.a"))
    tool("windres", from_build(build, "CMAKE_RC_COMPILER", "RC"), "--version")
    tool("CMake", cache(build, "CMAKE_COMMAND:INTERNAL="), "--version")
    ninja = cache(build, "CMAKE_MAKE_PROGRAM:FILEPATH=")
    tool("Ninja", ninja, "--version")
    tool("Python (zip packer)", "/usr/bin/python3", "--version")
    # The deflate that writes the zip is the zlib Debian's Python loads, not Python's own code.
    zlib, _ = output(["/usr/bin/python3", "-c", """
import zlib
zlib.compress(b"")
print(zlib.ZLIB_RUNTIME_VERSION, next(line.split()[-1] for line in open("/proc/self/maps")
                                      if "/libz.so" in line))"""])
    runtime, library = zlib.split(" ", 1)
    row("zlib (Python's deflate)", f"{runtime}, {library} ({package_of(library)})")
    row("LLVM libraries (clang, lld)",
        libraries_of(r"libLLVM|libclang", shutil.which(clang), shutil.which(lld)))
    row("Debian", debian())

    # The commands themselves, read back from the build's own rules rather than from what the
    # release script meant to pass, with the two folders named by role so that the text does
    # not depend on where the clone lies. The longer folder name goes first, in case one holds
    # the other.
    print()
    print("Commands that built tolvar.exe, in order (ninja -t commands), each run in <build>, the")
    print("build folder; <source> is the folder of the commit's files:")
    roles = [(build, "<build>"), (source_dir, "<source>")]
    if len(build) < len(source_dir):
        roles.reverse()
    commands = subprocess.run([ninja, "-C", build, "-t", "commands", "tolvar"],
                              stdout=subprocess.PIPE, check=True).stdout
    for line in commands.decode("utf-8", "surrogateescape").splitlines():
        for folder, role in roles:
            line = line.replace(folder, role)
        print("  " + line)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.stdout.reconfigure(errors="surrogateescape")
    main(*sys.argv[1:])
