#!/usr/bin/env python3
"""scripts/sign and scripts/verify-release on a release of the committed tree, with throwaway
keys made here (a code-signing certificate under a test root, an OpenPGP key in a GNUPGHOME of
the test's own). The signed release and the unsigned one must verify; the signed exe must pass
the image checks and export under Wine; the zip must change by its exe alone. A release whose exe
was changed by one byte and then signed and summed again, every signature and checksum valid,
must be refused by the comparison with its source, which must name where the bytes differ. A bad
or unknown signature fails its own line, and signing that fails leaves the release as it was.
Usage: signing_test.py SOURCE-DIR SCRATCH-DIR WINE-SESSION-DIR TOOL-TEST-EXE"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile

SOURCE = SCRATCH = SESSION = TOOL_TEST = None
PASSWORD = "test password, not a secret\n"
PUBLISHER = "Release Test Publisher <publisher@release.test>"


def run(args, cwd=None, env=None, check=False):
    done = subprocess.run(args, cwd=cwd or SCRATCH, env=env, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed:\n{done.stdout}\n{done.stderr}")
    return done


def read(*parts):
    with open(os.path.join(*parts), "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def scratch(*parts):
    path = os.path.join(SCRATCH, *parts)
    if os.path.exists(path):
        shutil.rmtree(path)
    return path


def make_certificates(folder):
    """A root that may sign certificates, and a code-signing certificate under it in a PKCS #12
    file whose password is in a file."""
    os.makedirs(folder)
    config = os.path.join(folder, "openssl.cnf")
    with open(config, "w") as f:
        f.write("[req]\ndistinguished_name = dn\n[dn]\n"
                "[root]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
                "[signer]\nbasicConstraints = critical,CA:FALSE\n"
                "keyUsage = critical,digitalSignature\nextendedKeyUsage = codeSigning\n")
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("root.key"),
         "-out", at("root.pem"), "-subj", "/CN=Release Test Root", "-days", "7",
         "-config", config, "-extensions", "root"], check=True)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("signer.key"),
         "-out", at("signer.csr"), "-subj", "/CN=Release Test Publisher", "-config", config],
        check=True)
    run(["openssl", "x509", "-req", "-in", at("signer.csr"), "-CA", at("root.pem"),
         "-CAkey", at("root.key"), "-CAcreateserial", "-out", at("signer.pem"), "-days", "7",
         "-extfile", config, "-extensions", "signer"], check=True)
    with open(at("password"), "w") as f:
        f.write(PASSWORD)
    run(["openssl", "pkcs12", "-export", "-inkey", at("signer.key"), "-in", at("signer.pem"),
         "-certfile", at("root.pem"), "-out", at("signer.p12"),
         "-passout", "file:" + at("password")], check=True)
    return at("signer.p12"), at("password"), at("root.pem")


def make_keyring(folder, user):
    os.makedirs(folder, mode=0o700)
    run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
         "--quick-gen-key", user, "ed25519", "sign", "never"], env=gpg_env(folder), check=True)
    return folder


def gpg_env(home):
    env = dict(os.environ, GNUPGHOME=home)
    return env


def stop_agent(home):
    run(["gpgconf", "--kill", "gpg-agent"], env=gpg_env(home))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def text_section(exe):
    """File offset and size of .text, read from the section table."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", exe, pe + 6)
    table = pe + 24 + optional_size
    for i in range(sections):
        name, _, _, size, at = struct.unpack_from("<8sIIII", exe, table + 40 * i)
        if name.rstrip(b"\0") == b".text":
            return at, size
    raise AssertionError("no .text section")


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clone = scratch("clone")
        run(["git", "clone", "-q", "--no-local", SOURCE, cls.clone], check=True)
        run(["./scripts/release"], cwd=cls.clone, check=True)
        cls.version = read(cls.clone, "VERSION").decode().strip()
        cls.zip = f"tolvar-{cls.version}-windows-x64.zip"
        cls.unsigned = scratch("unsigned")
        shutil.copytree(os.path.join(cls.clone, "dist"), cls.unsigned)
        cls.pkcs12, cls.password, cls.root = make_certificates(scratch("certificates"))
        cls.keyring = make_keyring(scratch("gnupg"), PUBLISHER)
        cls.signed = cls.sign_copy(cls.unsigned, "signed")

    @classmethod
    def tearDownClass(cls):
        for home in ("gnupg", "other-gnupg"):
            if os.path.exists(os.path.join(SCRATCH, home)):
                stop_agent(os.path.join(SCRATCH, home))

    @classmethod
    def sign_copy(cls, dist, name, keyring=None, user=PUBLISHER):
        copy = scratch(name)
        shutil.copytree(dist, copy)
        run([os.path.join(cls.clone, "scripts", "sign"), "--pkcs12", cls.pkcs12,
             "--password-file", cls.password, "--gpg-key", user, copy],
            env=gpg_env(keyring or cls.keyring), check=True)
        return copy

    def verify(self, dist, ca=True, keyring=None):
        args = [os.path.join(self.clone, "scripts", "verify-release")]
        if ca:
            args += ["--ca", self.root]
        done = run(args + [dist], env=gpg_env(keyring or self.keyring))
        return done.returncode, done.stdout.splitlines()

    def assertLines(self, lines, want):
        """Each line's verdict and the start of what it checked, in order."""
        got = [(line[:8].strip(), line[8:].split(":")[0]) for line in lines if line[:1] != " "]
        self.assertEqual(got, want, "\n".join(lines))

    def passing(self, authenticode="ok", asc="ok"):
        return [("ok", "SHA256SUMS"), (asc, "SHA256SUMS.asc"), (authenticode, "tolvar.exe"),
                ("ok", self.zip), ("ok", "tolvar.exe"), ("ok", "source")]

    def test_signed_release_verifies(self):
        code, lines = self.verify(self.signed)
        self.assertLines(lines, self.passing())
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertIn("Release Test Publisher", lines[1])
        self.assertIn("/CN=Release Test Publisher", lines[2])

    def test_unsigned_release_verifies(self):
        code, lines = self.verify(self.unsigned, ca=False)
        self.assertLines(lines, self.passing(authenticode="none", asc="none"))
        self.assertEqual(code, 0, "\n".join(lines))

    def test_signing_changes_the_exe_alone(self):
        # The exe now carries a signature osslsigncode accepts under the test root; the zip holds
        # it in place of the unsigned one, every other member and every member's header as they
        # were; BUILD-INFO.txt is the same file; the checksums and their signature verify.
        exe, before = read(self.signed, "tolvar.exe"), read(self.unsigned, "tolvar.exe")
        self.assertNotEqual(exe, before)
        done = run(["osslsigncode", "verify", "-CAfile", self.root, "-in",
                    os.path.join(self.signed, "tolvar.exe")])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Signature verification: ok", done.stdout)
        self.assertIn("Message digest algorithm  : SHA256", done.stdout)
        fields = ("filename", "date_time", "create_system", "create_version", "extract_version",
                  "external_attr", "internal_attr", "compress_type", "flag_bits", "extra")
        with zipfile.ZipFile(os.path.join(self.signed, self.zip)) as signed, \
                zipfile.ZipFile(os.path.join(self.unsigned, self.zip)) as unsigned:
            self.assertIsNone(signed.testzip())
            self.assertEqual([[getattr(i, f) for f in fields] for i in signed.infolist()],
                             [[getattr(i, f) for f in fields] for i in unsigned.infolist()])
            for info in unsigned.infolist():
                want = exe if info.filename == "tolvar.exe" else unsigned.read(info)
                self.assertTrue(signed.read(info.filename) == want, info.filename)
        self.assertEqual(read(self.signed, "BUILD-INFO.txt"), read(self.unsigned, "BUILD-INFO.txt"))
        # Written again with the unsigned exe, the zip is the release's own, byte for byte.
        again = os.path.join(SCRATCH, "again.zip")
        run(["/usr/bin/python3", os.path.join(self.clone, "scripts", "repack_release.py"),
             os.path.join(self.signed, self.zip), os.path.join(self.unsigned, "tolvar.exe"),
             again], check=True)
        self.assertTrue(read(again) == read(self.unsigned, self.zip), "the zip differs")
        done = run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.signed)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), 3)
        done = run(["gpg", "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS"],
                   cwd=self.signed, env=gpg_env(self.keyring))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(read(self.signed, "SHA256SUMS.asc").splitlines()[0],
                      [b"-----BEGIN PGP SIGNATURE-----"])

    def test_signed_exe_passes_the_image_checks(self):
        done = run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "image", "check_image.py"),
                    os.path.join(self.signed, "tolvar.exe"), self.version])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_signed_exe_exports_under_wine(self):
        # tool_test runs the tolvar.exe beside it: here, the signed one.
        folder = scratch("wine-run")
        os.makedirs(folder)
        shutil.copy(TOOL_TEST, os.path.join(folder, "tool_test.exe"))
        shutil.copy(os.path.join(self.signed, "tolvar.exe"), os.path.join(folder, "tolvar.exe"))
        done = run([os.path.join(SOURCE, "tests", "wine", "session.sh"), "exec", SESSION,
                    os.path.join(folder, "tool_test.exe"), "exports"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_changed_exe_signed_again_is_refused(self):
        # One byte of code changed, BUILD-INFO.txt made to name the changed exe, the zip and the
        # checksums made again, and all of it signed with the same keys: every signature and
        # checksum holds, and only the source says no, naming where the bytes part.
        forged = scratch("forged")
        shutil.copytree(self.unsigned, forged)
        exe = bytearray(read(forged, "tolvar.exe"))
        text_at, text_size = text_section(exe)
        offset = text_at + text_size // 2
        exe[offset] ^= 0x01
        write(os.path.join(forged, "tolvar.exe"), exe)
        info = read(forged, "BUILD-INFO.txt").decode().split("\n")
        info[1] = f"unsigned tolvar.exe, SHA-256 {sha256(exe)}"
        write(os.path.join(forged, "BUILD-INFO.txt"), "\n".join(info).encode())
        run(["/usr/bin/python3", os.path.join(self.clone, "scripts", "repack_release.py"),
             os.path.join(self.unsigned, self.zip), os.path.join(forged, "tolvar.exe"),
             os.path.join(forged, self.zip)], check=True)
        sums = "".join(f"{sha256(read(forged, name))}  {name}\n"
                       for name in (self.zip, "tolvar.exe", "BUILD-INFO.txt"))
        write(os.path.join(forged, "SHA256SUMS"), sums.encode())
        signed = self.sign_copy(forged, "forged-signed")
        code, lines = self.verify(signed)
        self.assertNotEqual(code, 0)
        want = self.passing()
        want[-1] = ("FAILED", "source")
        self.assertLines(lines, want)
        self.assertIn(f"first differ at offset {offset:#x}, in section .text", lines[-1])
        self.assertIn("1 bytes differ", lines[-1])

    def test_bad_signatures_fail_their_line(self):
        # Each row: a change to a copy of the signed release, or how it is checked, and the one
        # line that must fail for it.
        other = os.path.join(SCRATCH, "other-gnupg")
        if not os.path.exists(other):
            make_keyring(other, "Someone Else <else@release.test>")

        def reordered(dist):
            # Still the right checksums, but no longer the bytes the publisher signed.
            lines = read(dist, "SHA256SUMS").splitlines(keepends=True)
            write(os.path.join(dist, "SHA256SUMS"), b"".join(reversed(lines)))

        rows = [("checksums changed after signing", reordered, {}, 1),
                ("a keyring without the publisher's key", None, {"keyring": other}, 1),
                ("no root given for the Authenticode chain", None, {"ca": False}, 2)]
        for name, change, how, line in rows:
            with self.subTest(name):
                dist = scratch("bad")
                shutil.copytree(self.signed, dist)
                if change:
                    change(dist)
                code, lines = self.verify(dist, **how)
                self.assertNotEqual(code, 0)
                want = self.passing()
                want[line] = ("FAILED", want[line][1])
                self.assertLines(lines, want)

    def test_failed_signing_leaves_the_release(self):
        # Signing that cannot be done must stop with a message and leave every file as it was.
        wrong = os.path.join(SCRATCH, "wrong-password")
        with open(wrong, "w") as f:
            f.write("not the password\n")
        sign = os.path.join(self.clone, "scripts", "sign")
        rows = [("no key at all", [], self.unsigned, "nothing to sign with"),
                ("a wrong password", ["--pkcs12", self.pkcs12, "--password-file", wrong],
                 self.unsigned, ""),
                ("a time-stamp server that does not answer",
                 ["--pkcs12", self.pkcs12, "--password-file", self.password,
                  "--timestamp", "http://127.0.0.1:9/"], self.unsigned, ""),
                ("an exe signed already",
                 ["--pkcs12", self.pkcs12, "--password-file", self.password], self.signed,
                 "signed already")]
        for name, args, source, said in rows:
            with self.subTest(name):
                dist = scratch("refused")
                shutil.copytree(source, dist)
                done = run([sign] + args + [dist], env=gpg_env(self.keyring))
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(said, done.stderr)
                self.assertEqual(sorted(os.listdir(dist)), sorted(os.listdir(source)))
                for file in os.listdir(source):
                    self.assertTrue(read(dist, file) == read(source, file), f"{file} changed")


if __name__ == "__main__":
    SOURCE, SCRATCH, SESSION, TOOL_TEST = (os.path.abspath(p) for p in sys.argv[1:5])
    del sys.argv[1:5]
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(verbosity=2)
