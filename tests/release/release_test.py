#!/usr/bin/env python3
"""scripts/release run for real in two fresh clones of the committed tree, in different folders
and under different time zones and umasks: the zips and checksum files must be the same bytes,
the checksums must verify, and the zip must hold exactly the built tolvar.exe (byte for byte,
with the version block of VERSION), LICENSE and README.txt. A clone with a changed tracked file
must be refused. Usage: release_test.py SOURCE-DIR SCRATCH-DIR"""
import os
import shutil
import subprocess
import sys
import unittest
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


def version_of(exe_bytes):
    fixed = pefile.PE(data=exe_bytes).VS_FIXEDFILEINFO[0]
    ms, ls = fixed.FileVersionMS, fixed.FileVersionLS
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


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
        for name in (self.name, "tolvar.exe", "SHA256SUMS"):
            with self.subTest(name=name):
                self.assertEqual(self.dist(self.first, name), self.dist(self.second, name))

    def test_checksums_verify(self):
        done = run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(self.first, "dist"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(done.stdout.splitlines()),
                         sorted([f"{self.name}: OK", "tolvar.exe: OK"]))

    def test_zip_holds_the_built_files(self):
        with zipfile.ZipFile(os.path.join(self.first, "dist", self.name)) as archive:
            self.assertIsNone(archive.testzip())
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos], ["tolvar.exe", "LICENSE", "README.txt"])
            for info in infos:
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                self.assertEqual(info.external_attr, 0x20)
            exe = archive.read("tolvar.exe")
            built = read(self.first, "build", "windows", "tolvar.exe")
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
