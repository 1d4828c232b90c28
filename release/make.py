#!/usr/bin/python3 -B
"""Builds the tool from the commit checked out (HEAD) and writes the release into dist/:
tolvar-VERSION-windows-x64.zip (tolvar.exe, LICENSE, README.txt, examples/), tolvar.exe
itself, tolvar-VERSION.tgz (the npm package, tolvar.exe in it), BUILD-INFO.txt naming the
tools and the commands that built it, and SHA256SUMS for the four (check with:
cd dist && sha256sum -c SHA256SUMS).
    scripts/release
The commit's files are unpacked afresh into build/release/source and built in
build/release/build, so nothing untracked or ignored in the work tree (a stray header, an
extra example, an earlier configure's cache) can reach the release. git exports them with no
setting or attribute of the releaser's (only a .gitattributes committed in the tree could
count), and each exported file is checked against the commit's blob. The release is put
together in build/release/dist and replaces dist/ only when it is complete. The configure,
the build and the packing run with an empty environment but for a fixed PATH, locale and time
zone: CFLAGS, CXXFLAGS, LDFLAGS, RCFLAGS, CMAKE_* and the like that the caller exported do
not reach them, so the same commit gives the same bytes whoever runs it."""
import glob
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # also when started as python3 make.py

from toolkit import CLEAN, copy, print_indented, root_folder, run  # noqa: E402

ROOT = root_folder()


def fail(*lines):
    for line in lines:
        print(line, file=sys.stderr)
    sys.exit(1)


def said(args, **options):
    """What a step that must succeed prints, without its last line end."""
    done = run(args, stdout=subprocess.PIPE, **options)
    return done.stdout.decode("utf-8", "surrogateescape").rstrip("\n")


def git_bare(work, repo):
    """git as it is with no set-up at all: no system or global configuration or attributes file
    (HOME is an empty folder), and a bare repository of its own that borrows the clone's
    objects, so that neither the clone's configuration (core.autocrlf, filter drivers) nor its
    info/attributes can convert, drop or rewrite a file on the way out."""
    return CLEAN + ["HOME=" + os.path.join(work, "home"), "GIT_CONFIG_NOSYSTEM=1",
                    "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1", "GIT_DIR=" + repo,
                    "git"]


def export(git, commit, src):
    """The commit's files into SRC, as git archive writes them."""
    archive = subprocess.Popen(git + ["archive", "--format=tar", commit], stdout=subprocess.PIPE)
    unpacked = subprocess.run(["tar", "-x", "-C", src], stdin=archive.stdout)
    archive.stdout.close()
    # As a pipe that must succeed: the last step that failed gives the status.
    for code in (unpacked.returncode, archive.wait()):
        if code != 0:
            sys.exit(code if code > 0 else 128 - code)


def found_files(src, folder=""):
    """Every file and link below SRC, in the order find lists them."""
    for entry in os.scandir(os.path.join(src, folder)):
        path = os.path.join(folder, entry.name)
        if entry.is_symlink() or entry.is_file():
            yield path
        elif entry.is_dir():
            yield from found_files(src, path)


def faults_of(git, commit, src):
    """Each file as the commit holds it: the blob's own bytes and executable bit, none missing
    and none added. One hash-object hashes every regular file, in the order ls-tree listed
    them."""
    faults, listed, paths, blobs = [], set(), [], []
    tree = subprocess.run(git + ["ls-tree", "-r", "-z", "--full-tree", commit],
                          stdout=subprocess.PIPE)
    for entry in tree.stdout.decode("utf-8", "surrogateescape").split("\0")[:-1]:
        head, path = entry.split("\t", 1)
        mode, _, blob = head.split()
        listed.add(path)
        file = os.path.join(src, path)
        if mode in ("100644", "100755"):
            if not os.path.isfile(file) or os.path.islink(file):
                faults.append(f"{path}: not exported")
                continue
            paths.append(path)
            blobs.append(blob)
            if mode == "100755" and not os.access(file, os.X_OK):
                faults.append(f"{path}: not executable")
            elif mode == "100644" and os.access(file, os.X_OK):
                faults.append(f"{path}: executable")
        elif mode == "120000":
            # The link's target as readlink prints it, line end and all.
            if not os.path.islink(file) or subprocess.run(
                    git + ["hash-object", "--stdin"], stdout=subprocess.PIPE,
                    input=os.fsencode(os.readlink(file)) + b"\n").stdout.decode().strip() != blob:
                faults.append(f"{path}: not the commit's link")
    if paths:
        hashed = subprocess.run(git + ["hash-object", "--no-filters", "--stdin-paths"],
                                stdout=subprocess.PIPE,
                                input="".join(os.path.join(src, path) + "\n" for path in paths)
                                .encode("utf-8", "surrogateescape")).stdout.decode().split("\n")
        for i, path in enumerate(paths):
            if (hashed[i] if i < len(hashed) else "") != blobs[i]:
                faults.append(f"{path}: differs from the commit's blob {blobs[i]}")
    for path in found_files(src):
        if path not in listed:
            faults.append(f"{path}: not in the commit")
    return faults


def version_of(src):
    """The version names the zip and fills the version block: three numbers and one LF, nothing
    else."""
    with open(os.path.join(src, "VERSION"), "rb") as f:
        data = f.read()
    if not re.fullmatch(rb"[0-9]+\.[0-9]+\.[0-9]+\n", data):
        sys.exit("release: VERSION must be three numbers separated by dots and one line end (LF), "
                 "such as 1.0.0 and LF; it holds " + repr(data.decode("utf-8", "backslashreplace")))
    return data.decode().strip()


def main():
    os.chdir(ROOT)
    if subprocess.run(["git", "-C", ROOT, "rev-parse", "--is-inside-work-tree"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        fail(f"release: {ROOT} is not a git work tree; a release is made from a clean clone")
    # The release is the commit; a changed tracked file would silently be left out of it.
    changed = said(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"])
    if changed:
        fail("release: the tree has uncommitted changes to tracked files; commit or undo them "
             "first:", changed)

    run(["./scripts/setup"])
    commit = said(["git", "-C", ROOT, "rev-parse", "HEAD"])
    objects = said(["git", "-C", ROOT, "rev-parse", "--path-format=absolute",
                    "--git-common-dir"]) + "/objects"
    work = os.path.join(ROOT, "build", "release")
    src, bld, stage = (os.path.join(work, name) for name in ("source", "build", "dist"))
    repo = os.path.join(work, "repo.git")
    shutil.rmtree("build/release", ignore_errors=True)
    for folder in (src, stage, os.path.join(work, "home")):
        os.makedirs(folder, exist_ok=True)

    git = git_bare(work, repo)
    run(git + ["init", "-q", "--bare", "--template=", repo])
    os.makedirs(os.path.join(repo, "objects", "info"), exist_ok=True)
    with open(os.path.join(repo, "objects", "info", "alternates"), "w") as f:
        f.write(objects + "\n")
    export(git, commit, src)
    faults = faults_of(git, commit, src)
    if faults:
        fail(f"release: the exported files are not the commit's {commit}:",
             *("  " + fault for fault in faults))

    version = version_of(src)
    run(CLEAN + ["cmake", "--preset", "windows", "-B", bld], cwd=src, stdout=subprocess.DEVNULL)
    run(CLEAN + ["cmake", "--build", bld, "--target", "tolvar"], stdout=subprocess.DEVNULL)

    name = f"tolvar-{version}-windows-x64"
    exe = os.path.join(bld, "tolvar.exe")
    copy(exe, os.path.join(stage, "tolvar.exe"))
    # Debian's own Python, so that the zip's deflate comes from one zlib.
    examples = sorted(glob.glob("examples/*", root_dir=src)) or ["examples/*"]
    run(CLEAN + ["/usr/bin/python3", "release/pack_release.py", os.path.join(stage, name + ".zip"),
                             version, exe, "LICENSE", "README.md", *examples], cwd=src)
    # The npm package, with the same exe; its gzip is the same zlib's.
    run(CLEAN + ["/usr/bin/python3", "release/pack_npm.py",
                 os.path.join(stage, f"tolvar-{version}.tgz"), exe, "VERSION"], cwd=src)
    with open(os.path.join(stage, "BUILD-INFO.txt"), "wb") as f:
        run(CLEAN + [os.path.join(src, "release", "build_info.py"), version, commit, src, bld],
            stdout=f)
    with open(os.path.join(stage, "SHA256SUMS"), "wb") as f:
        run(["sha256sum", name + ".zip", f"tolvar-{version}.tgz", "tolvar.exe", "BUILD-INFO.txt"],
            cwd=stage, stdout=f)

    # Complete: it takes the place of the dist/ there was.
    old = os.path.join(work, "dist.old")
    shutil.rmtree(old, ignore_errors=True)
    if os.path.lexists("dist"):
        shutil.move("dist", old)
    shutil.move(stage, "dist")
    shutil.rmtree(old, ignore_errors=True)
    print(f"release {version} from {said(['git', '-C', ROOT, 'rev-parse', '--short', commit])}:")
    print_indented("dist/SHA256SUMS")
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(errors="surrogateescape")
    sys.exit(main())
