#!/usr/bin/env python3
"""scripts/release run for real in two fresh clones of the committed tree, in different folders
and under different time zones and umasks: the zips and checksum files must be the same bytes,
the checksums must verify, and the zip must hold exactly the built tolvar.exe (byte for byte,
with the version block of VERSION), LICENSE, README.txt and the commit's examples, each member
marked as made on MS-DOS so that its attributes read as such; the npm package the same exe,
under package/ with the files npm/package.json names and VERSION stamped in. A clone with a changed tracked
file must be refused. A clone with untracked files that would change the build or the zip, and
compiler and linker flags in the environment, must give the same bytes as a clean one.
The releaser's git set-up (attributes in the clone and in a global file, core.autocrlf, a
filter driver) must not change the release either. BUILD-INFO.txt must state the flags a build
really used, the linker the link ran, every LLVM library that the compiler and the linker
load (as ldd lists them) and the SHA-256 of the exe. A further clone builds and releases,
commits a new VERSION with one example fewer and releases again: the new release must carry the
new version everywhere (README.txt too) and not the dropped example, and the everyday build's
image check must expect the new version. A release that stops (a malformed VERSION, a failing step
after the build) must leave dist/ as it was.
Usage: release_test.py SOURCE-DIR SCRATCH-DIR"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

import pefile

SOURCE = SCRATCH = None


def run(args, cwd, env=None, umask=None):
    def preexec():
        if umask is not None:
            os.umask(umask)
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True,
                          preexec_fn=preexec)


def clone(folder):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    done = run(["git", "clone", "-q", "--no-local", SOURCE, folder], cwd=SCRATCH)
    if done.returncode != 0:
        raise RuntimeError(f"git clone failed: {done.stderr}")
    return folder


# What a caller may have exported that changes what a build does. The clean releases run
# without any of them, so that they are the reference the dirty clone is compared with.
BUILD_SETTINGS = ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "RCFLAGS", "CC", "CXX", "RC",
                  "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH")


def plain_environment(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in BUILD_SETTINGS and not k.startswith("CMAKE_")}
    env.update(extra)
    return env


def commit(folder, message, *paths):
    """Commits PATHS as they are in the work tree: new files, changed ones and ones removed."""
    done = run(["git", "add", "-A", "--", *paths], cwd=folder)
    if done.returncode != 0:
        raise RuntimeError(f"git add failed: {done.stderr}")
    done = run(["git", "-c", "user.name=Release Test", "-c", "user.email=release@test",
                "commit", "-q", "-m", message, "--", *paths], cwd=folder)
    if done.returncode != 0:
        raise RuntimeError(f"git commit failed: {done.stderr}")


def release(folder, tz, umask, **extra):
    env = plain_environment(TZ=tz, **extra)
    done = run(["./scripts/release"], cwd=folder, env=env, umask=umask)
    if done.returncode != 0:
        raise RuntimeError(f"scripts/release failed in {folder}:\n{done.stdout}\n{done.stderr}")
    return done


def read(*parts):
    with open(os.path.join(*parts), "rb") as f:
        return f.read()


def quad(ms, ls):
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def version_of(exe_bytes):
    fixed = pefile.PE(data=exe_bytes).VS_FIXEDFILEINFO[0]
    return quad(fixed.FileVersionMS, fixed.FileVersionLS)


def versions_of(exe_bytes):
    """Every place the image states its version: the fixed file and product versions, the
    FileVersion and ProductVersion strings, and the manifest's assembly version."""
    pe = pefile.PE(data=exe_bytes)
    fixed = pe.VS_FIXEDFILEINFO[0]
    found = {"fixed file version": quad(fixed.FileVersionMS, fixed.FileVersionLS),
             "fixed product version": quad(fixed.ProductVersionMS, fixed.ProductVersionLS)}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            for key in (b"FileVersion", b"ProductVersion"):
                found[key.decode()] = table.entries[key].decode()
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == 24:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            manifest = ET.fromstring(pe.get_data(data.OffsetToData, data.Size))
            identity = manifest.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
            found["manifest assembly version"] = identity.get("version")
    return found


EXAMPLES = ["CallTolvar.cs", "call_tolvar.c", "call_tolvar.js", "call_tolvar.py"]
# What the compiler builds into tolvar.exe, and the flags each of them must be built with.
PRODUCT_SOURCES = ["engine/emit.cpp", "engine/export_file.cpp", "engine/reversed_avx2.cpp",
                   "engine/reversed_sse2.cpp", "engine/view_guard.cpp", "shell/app_entry.cpp",
                   "shell/export_dialog.cpp", "shell/load_config.cpp"]
PRODUCT_FLAGS = ["-O2", "-ffreestanding", "-fno-exceptions", "-fno-rtti",
                 "-fasynchronous-unwind-tables", "-fno-stack-protector"]
TOOLS = ["clang", "lld", "llvm-dlltool", "MinGW-w64 headers", "MinGW-w64 import libraries",
         "windres", "CMake", "Ninja", "Python (zip packer)", "zlib (Python's deflate)",
         "LLVM libraries (clang, lld)", "Debian"]


def compiled_by(commands):
    """The compile commands of BUILD-INFO.txt, by the source each compiles."""
    compiled = {}
    for line in commands:
        match = re.search(r" -c <source>/(\S+)$", line)
        if match:
            compiled[match.group(1)] = line
    return compiled


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        head = run(["git", "rev-parse", "--short", "HEAD"], cwd=SOURCE).stdout.strip()
        print(f"releasing the committed tree ({head}) twice", file=sys.stderr)
        cls.first = clone(os.path.join(SCRATCH, "a"))
        cls.second = clone(os.path.join(SCRATCH, "elsewhere", "deeper", "b"))
        # Files made at other times and with other modes must not reach the zip.
        os.utime(os.path.join(cls.second, "LICENSE"), (86400 * 365 * 30, 86400 * 365 * 30))
        release(cls.first, "UTC", 0o022)
        release(cls.second, "Asia/Taipei", 0o077)
        cls.version = read(cls.first, "VERSION").decode().split()[0]
        cls.name = f"tolvar-{cls.version}-windows-x64.zip"
        cls.package = f"tolvar-{cls.version}.tgz"

    def dist(self, folder, name):
        return read(folder, "dist", name)

    def test_two_clones_give_the_same_bytes(self):
        for name in (self.name, self.package, "tolvar.exe", "BUILD-INFO.txt", "SHA256SUMS"):
            with self.subTest(name=name):
                self.assertEqual(self.dist(self.first, name), self.dist(self.second, name))

    def test_checksums_verify(self):
        done = run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(self.first, "dist"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(done.stdout.splitlines()),
                         sorted([f"{self.name}: OK", f"{self.package}: OK", "tolvar.exe: OK",
                                 "BUILD-INFO.txt: OK"]))

    def build_info(self, text):
        """The tool lines and the command lines of a BUILD-INFO.txt."""
        tools, commands = text.split("\n\n")
        return tools.splitlines(), [line.strip() for line in commands.splitlines()[2:]]

    def test_build_info_names_the_tools(self):
        info, commands = self.build_info(self.dist(self.first, "BUILD-INFO.txt").decode())
        head = run(["git", "rev-parse", "HEAD"], cwd=self.first).stdout.strip()
        self.assertEqual(info[0], f"tolvar {self.version}, commit {head}")
        exe = hashlib.sha256(self.dist(self.first, "tolvar.exe")).hexdigest()
        self.assertEqual(info[1], f"unsigned tolvar.exe, SHA-256 {exe}")
        labels = [line.split(":")[0] for line in info[2:]]
        self.assertEqual(labels, TOOLS)
        # Each line says a version and where the tool came from, not an error.
        for line in info[2:]:
            with self.subTest(line=line):
                self.assertRegex(line, r"\d+\.\d+")
                self.assertNotIn("not from a Debian package", line)
                self.assertNotIn("OVERVIEW", line)
        tools = dict(line.split(":", 1) for line in info[2:])
        # The linker named is the one the link line ran, not whichever ld.lld comes first.
        _, _, link = self.commands_by_role(commands)
        ld_path = re.search(r" --ld-path=(\S+) ", link[0]).group(1)
        linker = run([ld_path, "--version"], cwd=self.first).stdout.splitlines()[0]
        self.assertIn(linker, tools["lld"])
        # The deflate the packer used, as Debian's Python loads it.
        done = run(["/usr/bin/python3", "-c", "import zlib; print(zlib.ZLIB_RUNTIME_VERSION)"],
                   cwd=self.first)
        self.assertRegex(tools["zlib (Python's deflate)"],
                         rf"^ +{re.escape(done.stdout.strip())}, \S+/libz\.so\S* \(zlib1g ")
        # Every libLLVM and libclang the compiler and the linker load, as ldd lists them: the
        # linker's own (lld 19's libLLVM, say) as well as the compiler's, and nothing else.
        named = set(re.findall(r"(\S+) \([^)]*\)", tools["LLVM libraries (clang, lld)"]))
        compiler = next(iter(compiled_by(commands).values())).split()[0]
        loaded = set()
        for role, binary in (("clang", compiler), ("lld", ld_path)):
            done = run(["ldd", os.path.realpath(binary)], cwd=self.first)
            self.assertEqual(done.returncode, 0, done.stderr)
            found = {os.path.basename(os.path.realpath(path)) for path in
                     re.findall(r"^\s*lib(?:LLVM|clang)\S* => (\S+) ", done.stdout, re.M)}
            with self.subTest(role=role):
                self.assertTrue(found, f"ldd lists no LLVM library for {binary}")
                self.assertLessEqual(found, named, f"{role} ({binary}) loads them")
            loaded |= found
        self.assertEqual(named, loaded)

    def commands_by_role(self, commands):
        compiled = compiled_by(commands)
        windres = [line for line in commands if "windres" in line]
        link = [line for line in commands if " -o tolvar.exe " in line]
        return compiled, windres, link

    def test_build_info_states_the_commands(self):
        # The release's own commands: each source of tolvar.exe compiled once with the tool's
        # flags (and the AVX2 build alone with AVX2), the resources and the link, and no folder
        # of the clone that released.
        text = self.dist(self.first, "BUILD-INFO.txt").decode()
        _, commands = self.build_info(text)
        compiled, windres, link = self.commands_by_role(commands)
        self.assertEqual(sorted(compiled), PRODUCT_SOURCES)
        for name, line in compiled.items():
            with self.subTest(name=name):
                for flag in PRODUCT_FLAGS:
                    self.assertIn(f" {flag} ", line)
                self.assertEqual(" -mavx2 " in line, name == "engine/reversed_avx2.cpp")
                self.assertNotIn("-march", line)
        self.assertEqual(len(windres), 1)
        self.assertIn("<source>/res/tolvar.rc", windres[0])
        self.assertEqual(len(link), 1)
        for flag in ("-nostdlib", "-e AppEntry", "-s", "--no-insert-timestamp",
                     "--delayload=shell32.dll"):
            self.assertIn(f" {flag} ", link[0])
        self.assertNotIn(self.first, text)

    def test_build_info_reads_back_the_build(self):
        # A build configured with flags in its environment: what BUILD-INFO.txt says of it must
        # show them, so that a build that differs by its flags cannot be described as the same.
        folder = os.path.join(SCRATCH, "flags")
        if os.path.exists(folder):
            shutil.rmtree(folder)
        env = plain_environment(CXXFLAGS="-march=native", LDFLAGS="-Wl,--build-id",
                                RCFLAGS="-DTOLVAR_FROM_RCFLAGS")
        toolchain = os.path.join(self.first, "cmake", "mingw-clang.cmake")
        done = run(["cmake", "-S", self.first, "-B", folder, "-G", "Ninja",
                    "-DCMAKE_TOOLCHAIN_FILE=" + toolchain], cwd=self.first, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = run([os.path.join(self.first, "release", "build_info.py"), self.version, "0" * 40,
                    self.first, folder], cwd=self.first)
        self.assertEqual(done.returncode, 0, done.stderr)
        compiled, windres, link = self.commands_by_role(self.build_info(done.stdout)[1])
        self.assertEqual(sorted(compiled), PRODUCT_SOURCES)
        for name, line in compiled.items():
            self.assertIn(" -march=native ", line, name)
        self.assertIn(" -DTOLVAR_FROM_RCFLAGS ", windres[0])
        self.assertIn(" -Wl,--build-id ", link[0])

    def test_dirty_clone_gives_the_clean_release(self):
        # Untracked files the build would find or the packer would take, and flags in the
        # caller's environment: a header that shadows the generated version header (the
        # resource script's own folder is searched first), an extra example, code for the build
        # machine's processor (AVX and more, which the tool must not need) and a linker flag
        # that adds a debug directory. None of it is in the commit, so none of it may be in the
        # release.
        folder = clone(os.path.join(SCRATCH, "dirty"))
        with open(os.path.join(folder, "res", "version.h.in")) as f:
            shadow = re.sub(r"@[A-Z_]+@", "9", f.read()).replace('"9"', '"9.9.9.0"')
        with open(os.path.join(folder, "res", "version.h"), "w") as f:
            f.write(shadow)
        with open(os.path.join(folder, "examples", "notes.txt"), "w") as f:
            f.write("not committed\n")
        # And the releaser's own git set-up, which the commit knows nothing of: attributes in
        # the clone that give the examples CR LF and leave one out of an export, a global
        # attributes file that would make every text file CR LF (scripts and VERSION too) and
        # run LICENSE through a filter, and core.autocrlf from the environment.
        with open(os.path.join(folder, ".git", "info", "attributes"), "w") as f:
            f.write("examples/* text eol=crlf\nexamples/call_tolvar.py export-ignore\n")
        home = os.path.join(SCRATCH, "dirty-home")
        if os.path.exists(home):
            shutil.rmtree(home)
        os.makedirs(os.path.join(home, ".config", "git"))
        with open(os.path.join(home, ".config", "git", "attributes"), "w") as f:
            f.write("* text=auto eol=crlf\nLICENSE filter=shout\n")
        with open(os.path.join(home, ".gitconfig"), "w") as f:
            f.write('[filter "shout"]\n\tsmudge = tr a-z A-Z\n')
        git_setup = dict(HOME=home, GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="core.autocrlf",
                         GIT_CONFIG_VALUE_0="true")
        status = run(["git", "status", "--porcelain"], cwd=folder,
                     env=plain_environment(**git_setup)).stdout.splitlines()
        self.assertEqual(sorted(status), ["?? examples/notes.txt", "?? res/version.h"])
        release(folder, "UTC", 0o022, CXXFLAGS="-march=native", LDFLAGS="-Wl,--build-id",
                **git_setup)
        # Member by member first, so that a failure names what differs.
        with zipfile.ZipFile(os.path.join(folder, "dist", self.name)) as dirty, \
                zipfile.ZipFile(os.path.join(self.first, "dist", self.name)) as clean:
            with self.subTest("members"):
                self.assertEqual(dirty.namelist(), clean.namelist())
            for name in set(clean.namelist()) & set(dirty.namelist()):
                with self.subTest(member=name):
                    self.assertTrue(dirty.read(name) == clean.read(name), f"{name} differs")
            with self.subTest("versions"):
                self.assertEqual(versions_of(dirty.read("tolvar.exe")),
                                 versions_of(clean.read("tolvar.exe")))
        for name in (self.name, self.package, "tolvar.exe", "BUILD-INFO.txt", "SHA256SUMS"):
            with self.subTest(name=name):
                self.assertTrue(self.dist(folder, name) == self.dist(self.first, name),
                                f"dist/{name} differs")

    def test_package_holds_the_built_exe(self):
        # npm's layout, every file under package/ as npm/package.json names them, the exe
        # as built and the version stamped in from VERSION.
        with tarfile.open(os.path.join(self.first, "dist", self.package), "r:gz") as archive:
            infos = archive.getmembers()
            manifest = json.loads(archive.extractfile("package/package.json").read())
            exe = archive.extractfile("package/tolvar.exe").read()
        files = json.loads(read(self.first, "npm", "package.json"))["files"]
        self.assertEqual(sorted(i.name for i in infos),
                         sorted("package/" + name for name in files + ["package.json"]))
        self.assertEqual({(i.mtime, i.uid, i.gid, i.type) for i in infos},
                         {(0, 0, 0, tarfile.REGTYPE)})
        self.assertEqual((manifest["name"], manifest["version"]), ("tolvar", self.version))
        self.assertEqual(exe, read(self.first, "build", "release", "build", "tolvar.exe"))

    def test_zip_holds_the_built_files(self):
        with zipfile.ZipFile(os.path.join(self.first, "dist", self.name)) as archive:
            self.assertIsNone(archive.testzip())
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos],
                             ["tolvar.exe", "LICENSE", "README.txt"] +
                             ["examples/" + name for name in EXAMPLES])
            for info in infos:
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(info.external_attr, 0x20)
                # Made on MS-DOS: Info-ZIP's unzip then reads the attributes as DOS ones. Marked
                # as made on Unix, the same attributes read as mode 0 and every file extracts
                # with no permissions at all.
                self.assertEqual(info.create_system, 0, info.filename)
            exe = archive.read("tolvar.exe")
            built = read(self.first, "build", "release", "build", "tolvar.exe")
            self.assertEqual(exe, built)
            self.assertEqual(exe, self.dist(self.first, "tolvar.exe"))
            self.assertEqual(version_of(exe), self.version + ".0")
            license_text = archive.read("LICENSE")
            source = read(self.first, "LICENSE")
            self.assertEqual(license_text, source.replace(b"\n", b"\r\n"))
            self.assertIn(b"MIT License", license_text)
            readme = archive.read("README.txt")
            # The caller's sections of the commit's README.md, as plain text.
            sys.path.insert(0, os.path.join(self.first, "release"))
            from readme_txt import readme_text
            source = readme_text(read(self.first, "README.md").decode(), self.version).encode()
            self.assertEqual(readme, b"\xef\xbb\xbf" + source.replace(b"\n", b"\r\n"))
            self.assertTrue(readme.startswith(
                f"\ufefftolvar {self.version}: the caller's guide\r\n".encode()))
            self.assertIn(b"The contract\r\n------------\r\n", readme)
            for name in EXAMPLES:
                self.assertEqual(archive.read("examples/" + name),
                                 read(self.first, "examples", name))
        committed = run(["git", "ls-tree", "--name-only", "HEAD", "examples/"], cwd=self.first)
        self.assertEqual(sorted(committed.stdout.split()), ["examples/" + n for n in EXAMPLES])

    def test_new_version_after_a_release(self):
        # A clone that has built and released once, as a maintainer's does: the everyday build
        # and the release must both pick up a newly committed VERSION.
        folder = clone(os.path.join(SCRATCH, "bumped"))
        release(folder, "UTC", 0o022)
        for args in (["cmake", "--preset", "windows"],
                     ["cmake", "--build", "--preset", "windows", "--target", "tolvar"]):
            done = run(args, cwd=folder)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # The same commit drops an example, and the first release's configure left a setting
        # in its cache that the new one must not find.
        with open(os.path.join(folder, "VERSION"), "w") as f:
            f.write("1.0.7\n")
        with open(os.path.join(folder, "build", "release", "build", "CMakeCache.txt"), "a") as f:
            f.write("TOLVAR_LEFT_OVER:STRING=from the first release\n")
        os.remove(os.path.join(folder, "examples", "call_tolvar.py"))
        commit(folder, "1.0.7", "VERSION", "examples/call_tolvar.py")
        release(folder, "UTC", 0o022)
        name = "tolvar-1.0.7-windows-x64.zip"
        with zipfile.ZipFile(os.path.join(folder, "dist", name)) as archive:
            shipped = archive.read("tolvar.exe")
            readme = " ".join(archive.read("README.txt").decode("utf-8-sig").split())
            self.assertEqual([n for n in archive.namelist() if n.startswith("examples/")],
                             ["examples/" + n for n in EXAMPLES if n != "call_tolvar.py"])
        cache = read(folder, "build", "release", "build", "CMakeCache.txt")
        self.assertNotIn(b"TOLVAR_LEFT_OVER", cache)
        want = dict.fromkeys(["fixed file version", "fixed product version", "FileVersion",
                              "ProductVersion", "manifest assembly version"], "1.0.7.0")
        self.assertEqual(versions_of(shipped), want)
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "dist"))),
                         sorted([name, "tolvar-1.0.7.tgz", "tolvar.exe", "BUILD-INFO.txt",
                                 "SHA256SUMS"]))
        self.assertTrue(self.dist(folder, "BUILD-INFO.txt").startswith(b"tolvar 1.0.7, commit "))
        # README.txt names the release it is in, where README.md names the one it was written
        # for: its zip's name and its four-number version, and nowhere the version before.
        markdown = read(folder, "README.md").decode()
        stale = re.search(r"tolvar-(\d+\.\d+\.\d+)-windows-x64\.zip", markdown).group(1)
        self.assertNotEqual(stale, "1.0.7")
        self.assertTrue(readme.startswith("tolvar 1.0.7: the caller's guide "), readme[:80])
        for said in (name, "1.0.7.0"):
            self.assertTrue(said in readme, f"README.txt does not name {said}")
        left = re.findall(r"\S*(?<![\d.])" + re.escape(stale) + r"(?!\d)\S*", readme)
        self.assertEqual(left, [], f"README.txt still names {stale}")
        # The everyday build configures again by itself.
        done = run(["cmake", "--build", "--preset", "windows", "--target", "tolvar"], cwd=folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(versions_of(read(folder, "build", "windows", "tolvar.exe")), want)
        # The image check of that build expects 1.0.7 and finds it; handed 1.0.7, the same check
        # refuses the first release's image, which says 1.0.0.
        done = run(["ctest", "--test-dir", "build/windows", "-R", "^image\\.contents$",
                    "--output-on-failure"], cwd=folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("0 tests failed out of 1", done.stdout)
        done = run(["/usr/bin/python3", os.path.join(folder, "tests", "image", "check_image.py"),
                    os.path.join(self.first, "dist", "tolvar.exe"), "1.0.7"], cwd=folder)
        self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("test_version_block", done.stderr)

    def test_stopped_release_leaves_dist_as_it_was(self):
        # Commits the release must refuse, each in turn on a clone that has released once:
        # VERSION not three numbers and one LF (the name of the zip and the version block come
        # from it), a build-info that fails after the build, when the zip is already written,
        # and a committed .gitattributes that changes or drops an exported file. Each must stop
        # with a non-zero status and leave dist/ exactly as it was.
        broken = "#!/usr/bin/env bash\necho 'build-info broke' >&2\nexit 3\n"
        # A refused VERSION is quoted back as Python writes a string.
        rows = [("VERSION", text, repr(text))
                for text in ("1.0.0\r\n", "1.0\n", "1.0.0", "1.0.0\n\n", "v1.0.0\n", "1.0.0 \n",
                             "1.0.0 ")]
        rows.append(("release/build_info.py", broken, "build-info broke"))
        # A .gitattributes in the commit is the one that counts, and the exported file must
        # still be the commit's blob: the release names the file that is not.
        rows += [(".gitattributes", "examples/call_tolvar.c eol=crlf\n",
                  "examples/call_tolvar.c: differs from the commit's blob"),
                 (".gitattributes", "examples/call_tolvar.py export-ignore\n",
                  "examples/call_tolvar.py: not exported")]
        folder = clone(os.path.join(SCRATCH, "stopped"))
        release(folder, "UTC", 0o022)
        before = {name: self.dist(folder, name)
                  for name in os.listdir(os.path.join(folder, "dist"))}
        for path, content, said in rows:
            with self.subTest(path=path, content=content):
                with open(os.path.join(folder, path), "w", newline="") as f:
                    f.write(content)
                commit(folder, "a commit the release refuses", path)
                try:
                    done = run(["./scripts/release"], cwd=folder, env=plain_environment())
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertIn(said, done.stderr)
                    after = {name: self.dist(folder, name)
                             for name in os.listdir(os.path.join(folder, "dist"))}
                    self.assertEqual(sorted(after), sorted(before))
                    for name in before:
                        self.assertTrue(after[name] == before[name], f"dist/{name} changed")
                finally:
                    run(["git", "reset", "-q", "--hard", "HEAD~1"], cwd=folder)

    def test_changed_tree_is_refused(self):
        before = self.dist(self.second, self.name)
        with open(os.path.join(self.second, "README.md"), "a") as f:
            f.write("local change\n")
        try:
            done = run(["./scripts/release"], cwd=self.second)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("uncommitted changes", done.stderr)
            self.assertIn("README.md", done.stderr)
            self.assertEqual(self.dist(self.second, self.name), before)
        finally:
            run(["git", "checkout", "--", "README.md"], cwd=self.second)


if __name__ == "__main__":
    SOURCE, SCRATCH = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(verbosity=2)
