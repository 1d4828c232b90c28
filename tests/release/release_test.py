#!/usr/bin/env python3
"""scripts/release run for real in two fresh clones of the committed tree, in different folders
and under different time zones and umasks: the zips and checksum files must be the same bytes,
the checksums must verify, and the zip must hold exactly the built tolvar.exe (byte for byte,
with the version block of VERSION), LICENSE, README.txt and the examples. A clone with a
changed tracked file must be refused. A third clone builds and releases, commits a new VERSION
and releases again: the new release must carry the new version everywhere.
Usage: release_test.py SOURCE-DIR SCRATCH-DIR"""
import glob
import os
import shutil
import subprocess
import sys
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


def release(folder, tz, umask):
    env = dict(os.environ, TZ=tz)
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
TOOLS = ["clang", "lld", "llvm-dlltool", "MinGW-w64 headers", "MinGW-w64 import libraries",
         "windres", "CMake", "Ninja", "Python (zip packer)", "Debian"]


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

    def dist(self, folder, name):
        return read(folder, "dist", name)

    def test_two_clones_give_the_same_bytes(self):
        for name in (self.name, "tolvar.exe", "BUILD-INFO.txt", "SHA256SUMS"):
            with self.subTest(name=name):
                self.assertEqual(self.dist(self.first, name), self.dist(self.second, name))

    def test_checksums_verify(self):
        done = run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(self.first, "dist"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(done.stdout.splitlines()),
                         sorted([f"{self.name}: OK", "tolvar.exe: OK", "BUILD-INFO.txt: OK"]))

    def test_build_info_names_the_tools(self):
        info = self.dist(self.first, "BUILD-INFO.txt").decode()
        head = run(["git", "rev-parse", "HEAD"], cwd=self.first).stdout.strip()
        self.assertEqual(info.splitlines()[0], f"tolvar {self.version}, commit {head}")
        labels = [line.split(":")[0] for line in info.splitlines()[1:]]
        self.assertEqual(labels, TOOLS)
        # Each line says a version and where the tool came from, not an error.
        for line in info.splitlines()[1:]:
            with self.subTest(line=line):
                self.assertRegex(line, r"\d+\.\d+")
                self.assertNotIn("not from a Debian package", line)
                self.assertNotIn("OVERVIEW", line)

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
            exe = archive.read("tolvar.exe")
            built = read(self.first, "build", "release", "tolvar.exe")
            self.assertEqual(exe, built)
            self.assertEqual(exe, self.dist(self.first, "tolvar.exe"))
            self.assertEqual(version_of(exe), self.version + ".0")
            license_text = archive.read("LICENSE")
            source = read(self.first, "LICENSE")
            self.assertEqual(license_text, source.replace(b"\n", b"\r\n"))
            self.assertIn(b"MIT License", license_text)
            readme = archive.read("README.txt")
            source = read(self.first, "docs", "README.txt")
            self.assertEqual(readme, b"\xef\xbb\xbf" + source.replace(b"\n", b"\r\n"))
            for name in EXAMPLES:
                self.assertEqual(archive.read("examples/" + name),
                                 read(self.first, "examples", name))
        self.assertEqual(sorted(os.path.basename(p) for p in
                                glob.glob(os.path.join(self.first, "examples", "*"))),
                         sorted(EXAMPLES))

    def test_new_version_after_a_release(self):
        # A clone that has built and released once, as a maintainer's does: the everyday build
        # and the release must both pick up a newly committed VERSION.
        folder = clone(os.path.join(SCRATCH, "bumped"))
        release(folder, "UTC", 0o022)
        for args in (["cmake", "--preset", "windows"],
                     ["cmake", "--build", "--preset", "windows", "--target", "tolvar"]):
            done = run(args, cwd=folder)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(folder, "VERSION"), "w") as f:
            f.write("1.0.7\n")
        done = run(["git", "-c", "user.name=Release Test", "-c", "user.email=release@test",
                    "commit", "-q", "-m", "1.0.7", "VERSION"], cwd=folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        release(folder, "UTC", 0o022)
        name = "tolvar-1.0.7-windows-x64.zip"
        with zipfile.ZipFile(os.path.join(folder, "dist", name)) as archive:
            shipped = archive.read("tolvar.exe")
        want = dict.fromkeys(["fixed file version", "fixed product version", "FileVersion",
                              "ProductVersion", "manifest assembly version"], "1.0.7.0")
        self.assertEqual(versions_of(shipped), want)
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "dist"))),
                         sorted([name, "tolvar.exe", "BUILD-INFO.txt", "SHA256SUMS"]))
        self.assertTrue(self.dist(folder, "BUILD-INFO.txt").startswith(b"tolvar 1.0.7, commit "))
        # The everyday build configures again by itself.
        done = run(["cmake", "--build", "--preset", "windows", "--target", "tolvar"], cwd=folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(versions_of(read(folder, "build", "windows", "tolvar.exe")), want)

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
