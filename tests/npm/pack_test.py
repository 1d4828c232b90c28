"""The npm package as release/pack_npm.py writes it: the same bytes from the same inputs, the
layout npm pack gives (and the file list npm itself takes from package.json), the version from
VERSION, the README's parts taken from the tool's README.md, and the exe replaced with every
other byte kept.
    pack_test.py SOURCE-DIR
Without npm, the comparison with npm's own list cannot run: it is then reported as skipped
(exit code 77), or failed under CI=true."""
import gzip
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.getcwd()
sys.path.insert(0, os.path.join(ROOT, "release"))
import pack_npm  # noqa: E402

SKIPPED = []


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


class Packed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tolvar-pack-")
        cls.exe = cls.path("tolvar.exe")
        with open(cls.exe, "wb") as f:
            f.write(b"MZ" + bytes(range(256)) * 40)
        cls.tgz = cls.path("first.tgz")
        pack_npm.pack(cls.tgz, cls.exe, os.path.join(ROOT, "VERSION"))
        with tarfile.open(cls.tgz) as archive:
            cls.members = archive.getmembers()
            cls.files = {m.name: archive.extractfile(m).read() for m in cls.members}
        cls.source_manifest = json.loads(read(os.path.join(ROOT, "npm", "package.json")))
        cls.version = read(os.path.join(ROOT, "VERSION"), "r").strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def test_same_inputs_same_bytes_whatever_the_files_times_and_modes(self):
        # A copy of the sources with other times and modes, packed under another umask.
        copy = self.path("tree")
        shutil.copytree(os.path.join(ROOT, "npm"), os.path.join(copy, "npm"))
        for name in ("LICENSE", "README.md", "VERSION"):
            shutil.copy(os.path.join(ROOT, name), copy)
        for folder, _, names in os.walk(copy):
            for name in names:
                os.utime(os.path.join(folder, name), (1234567890, 1234567890))
                os.chmod(os.path.join(folder, name), 0o600)
        exe = self.path("copied.exe")
        shutil.copy(self.exe, exe)
        os.chmod(exe, 0o700)
        old = os.umask(0o077)
        try:
            pack_npm.pack(self.path("second.tgz"), exe, os.path.join(copy, "VERSION"), copy)
        finally:
            os.umask(old)
        self.assertEqual(read(self.path("second.tgz")), read(self.tgz))

    def test_layout_as_npm_pack_and_fixed_headers(self):
        names = [m.name for m in self.members]
        wanted = {"package/package.json"} | {"package/" + n for n in self.source_manifest["files"]}
        self.assertEqual(set(names), wanted)
        self.assertEqual(names, sorted(names, key=str.encode))
        for m in self.members:
            self.assertTrue(m.isreg(), m.name)
            self.assertEqual((m.mtime, m.uid, m.gid, m.uname, m.gname), (0, 0, 0, "", ""), m.name)
            self.assertEqual(m.mode, 0o755 if m.name == "package/tolvar.exe" else 0o644, m.name)
        self.assertEqual(self.files["package/tolvar.exe"], read(self.exe))
        self.assertEqual(self.files["package/LICENSE"], read(os.path.join(ROOT, "LICENSE")))
        for name in ("api.js", "index.js", "index.mjs", "index.d.ts", "index.d.mts"):
            self.assertEqual(self.files["package/" + name], read(os.path.join(ROOT, "npm", name)))
        head = read(self.tgz)[:10]
        self.assertEqual(head[:3], b"\x1f\x8b\x08")
        self.assertEqual(head[3] & 0x08, 0, "the gzip header names a file")
        self.assertEqual(head[4:8], b"\0\0\0\0", "the gzip header has a time")

    def test_package_json_stamped_from_version(self):
        self.assertNotIn("version", self.source_manifest)
        manifest = json.loads(self.files["package/package.json"])
        self.assertEqual(list(manifest)[:2], ["name", "version"])
        self.assertEqual(manifest["version"], self.version)
        self.assertEqual({k: v for k, v in manifest.items() if k != "version"},
                         self.source_manifest)
        self.assertEqual((manifest["name"], manifest["license"], manifest["type"]),
                         ("tolvar", "MIT", "commonjs"))
        # Nothing that makes npm refuse it where Windows apps are built, and nothing it runs.
        for key in ("os", "cpu", "dependencies", "scripts"):
            self.assertNotIn(key, manifest)
        entry = manifest["exports"]["."]
        targets = [manifest["main"], manifest["types"], manifest["exports"]["./tolvar.exe"]]
        for condition in ("import", "require"):
            self.assertEqual(list(entry[condition]), ["types", "default"], condition)
            targets += entry[condition].values()
        self.assertEqual((entry["import"]["types"], entry["require"]["types"]),
                         ("./index.d.mts", "./index.d.ts"))
        for target in targets:
            self.assertIn("package/" + target.removeprefix("./"), self.files, target)

    def test_declarations_for_import_are_those_for_require_and_a_default(self):
        # Two files a caller's TypeScript reads by the condition: the one for import declares
        # nothing of its own but the default export, so that they cannot drift apart.
        esm = self.files["package/index.d.mts"].decode()
        code = [line for line in esm.splitlines() if line and not line.startswith("//")]
        self.assertEqual(code[0], "export * from './index.js';")
        self.assertEqual(code[-1], "export default tolvar;")
        for word in ("interface", "type ", "function"):
            self.assertNotIn(word, esm)

    def test_refuses_a_version_that_is_not_one(self):
        bad = self.path("BAD-VERSION")
        with open(bad, "w") as f:
            f.write("1.0\n")
        with self.assertRaises(SystemExit):
            pack_npm.pack(self.path("bad.tgz"), self.exe, bad)

    def test_npm_takes_the_same_files(self):
        npm = shutil.which("npm")
        if npm is None:
            SKIPPED.append("npm is not installed, so its file list cannot be compared")
            self.skipTest(SKIPPED[-1])
        unpacked = self.path("unpacked")
        with tarfile.open(self.tgz) as archive:
            archive.extractall(unpacked)
        out = subprocess.run([npm, "pack", "--dry-run", "--json", "--ignore-scripts"],
                             cwd=os.path.join(unpacked, "package"), capture_output=True,
                             check=True, env=dict(os.environ, npm_config_loglevel="error"))
        listed = json.loads(out.stdout)[0]
        self.assertEqual((listed["name"], listed["version"]), ("tolvar", self.version))
        self.assertEqual({f["path"]: f["size"] for f in listed["files"]},
                         {m.name.removeprefix("package/"): m.size for m in self.members})
        self.assertEqual(listed["filename"], f"tolvar-{self.version}.tgz")

    def test_readme_parts_come_from_the_tools_readme(self):
        readme = read(os.path.join(ROOT, "README.md"), "r")
        packed = self.files["package/README.md"].decode("utf-8")
        source = read(os.path.join(ROOT, "npm", "README.md"), "r")
        self.assertNotIn("<!--", packed)
        # What the output means, as the tool's README says it, and the source never says it.
        for fact in ("The exit code is always 0.", "means the user cancelled",
                     "what arrived is a clean prefix of the export",
                     "Then the closing CR LF, always", "Any\nlanguage that can start",
                     "The dialog then stays open", "an empty file (0 bytes)"):
            self.assertIn(fact, packed)
            self.assertIn(fact, readme)
            self.assertNotIn(fact, source)
        # Every line taken from it is its line, or the start of one whose pointer into the
        # source tree was left out: the package holds no file of the source but its own.
        taken = packed.split("From the tool's README, as the package was made:")[1]
        taken = taken.split("\n## ")[0]
        lines = readme.splitlines()
        for line in taken.strip().splitlines():
            self.assertTrue(any(whole.startswith(line) for whole in lines), line)
        for outside in ("docs/", "calling.md", "in the tool's source"):
            self.assertNotIn(outside, packed)
        self.assertNotIn("](", taken)

    def test_readme_without_the_part_is_refused(self):
        readme = read(os.path.join(ROOT, "README.md"), "r")
        template = read(os.path.join(ROOT, "npm", "README.md"), "r")
        broken = readme.replace("**What you can and cannot tell.**", "What you can tell.")
        with self.assertRaises(SystemExit):
            pack_npm.package_readme(template, broken)

    def test_replace_exe_keeps_every_other_byte(self):
        signed = self.path("signed.exe")
        with open(signed, "wb") as f:
            f.write(read(self.exe) + b"\0" * 8 + b"a signature" * 100)
        pack_npm.replace_exe(self.tgz, signed, self.path("replaced.tgz"))
        pack_npm.pack(self.path("direct.tgz"), signed, os.path.join(ROOT, "VERSION"))
        self.assertEqual(read(self.path("replaced.tgz")), read(self.path("direct.tgz")))
        with tarfile.open(self.path("replaced.tgz")) as archive:
            self.assertEqual(archive.extractfile("package/tolvar.exe").read(), read(signed))
        # And back: the first exe gives the first tgz.
        pack_npm.replace_exe(self.path("replaced.tgz"), self.exe, self.path("back.tgz"))
        self.assertEqual(read(self.path("back.tgz")), read(self.tgz))

    def test_replace_exe_refuses_a_tgz_without_one(self):
        other = self.path("other.tgz")
        with tarfile.open(other, "w:gz") as archive:
            info = tarfile.TarInfo("package/package.json")
            archive.addfile(info, None)
        with self.assertRaises(SystemExit):
            pack_npm.replace_exe(other, self.exe, self.path("never.tgz"))

    def test_command_line(self):
        out = self.path("cli.tgz")
        script = os.path.join(ROOT, "release", "pack_npm.py")
        subprocess.run([sys.executable, script, out, self.exe, os.path.join(ROOT, "VERSION")],
                       check=True)
        self.assertEqual(read(out), read(self.tgz))
        usage = subprocess.run([sys.executable, script, out], capture_output=True, text=True)
        self.assertNotEqual(usage.returncode, 0)
        self.assertIn("--replace-exe", usage.stderr)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if SKIPPED:
        print("skip: " + "; ".join(SKIPPED))
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
