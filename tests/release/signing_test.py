#!/usr/bin/env python3
"""scripts/sign and scripts/verify-release on a release of the committed tree, with throwaway
keys made here (a code-signing certificate under a test root, OpenPGP keys in GNUPGHOMEs of the
test's own, under a short folder in /tmp so that gpg-agent's socket fits whatever the clone's
path). The signed release must verify by its signed tag and with the commit named, and it and
the unsigned one as unsigned releases, against a full commit id alone; the signed exe must pass
the image checks and export under Wine; the zip must change by its exe alone. A table of forged
releases, every checksum and signature of each valid, must each be refused by its own line: a
changed zip or exe by the comparison with the source, another commit or version by the source
line before anything of that commit runs, a file planted in the release by the DIST line, a
signature by a key not pinned, revoked or expired, or none, by the signature line, an exe
signature with more in it than one signature by the Authenticode line. An attacker's mirror,
whose tags the user fetches, must never get its commit's release script run. Signing that
fails, or would not verify, leaves the release as it was, and signing again drops a signature
that no longer holds.
Usage: signing_test.py SOURCE-DIR SCRATCH-DIR WINE-SESSION-DIR TOOL-TEST-EXE"""
import contextlib
import glob
import gzip
import hashlib
import http.server
import io
import os
import resource
import shutil
import signal
import socket
import struct
import shlex
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import warnings
import zipfile

import pe_forgeries
from pe_forgeries import security_directory, with_checksum

SOURCE = SCRATCH = SESSION = TOOL_TEST = None
# The GNUPGHOMEs: gpg-agent's socket lies in its home, and a socket's path holds 107 bytes.
GPG_ROOT = None
PASSWORD = "test password, not a secret\n"
PUBLISHER = "Release Test Publisher <publisher@release.test>"
OTHER = "Someone Else <else@release.test>"
REVOKED = "Revoked Key <revoked@release.test>"
REVOKED_TOO = "Revoked Too <revoked-too@release.test>"
EXPIRED = "Expired Key <expired@release.test>"
MAINTAINER = "Second Maintainer <maintainer@release.test>"
# Who makes the test's own commits and tags.
IDENTITY = {"GIT_AUTHOR_NAME": "Release Test", "GIT_AUTHOR_EMAIL": "test@release.test",
            "GIT_COMMITTER_NAME": "Release Test", "GIT_COMMITTER_EMAIL": "test@release.test"}


def run(args, cwd=None, env=None, check=False, input=None):
    done = subprocess.run(args, cwd=cwd or SCRATCH, env=env, capture_output=True, text=True,
                          input=input)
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


@contextlib.contextmanager
def time_stamp_authority(folder, certificate, key):
    """An RFC 3161 time-stamp authority on loopback, made of openssl ts, signing with
    CERTIFICATE and KEY; its URL."""
    config = os.path.join(folder, "tsa-reply.cnf")
    write(os.path.join(folder, "tsa-serial"), b"01\n")
    write(config, f"""[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {folder}/tsa-serial
signer_cert = {certificate}
signer_key = {key}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
""".encode())

    class Authority(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = os.path.join(folder, "tsa-query")
            write(query, self.rfile.read(int(self.headers.get("Content-Length", 0))))
            done = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile",
                                   query], capture_output=True)
            self.send_response(200 if done.returncode == 0 else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(done.stdout)))
            self.end_headers()
            self.wfile.write(done.stdout)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}/"
    finally:
        server.shutdown()
        server.server_close()


# A code-signing certificate's extensions, as an openssl section's lines.
SIGNER = ("basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
          "extendedKeyUsage = codeSigning\n")


def under_root(folder, name, subject, extensions):
    """A certificate under the test root in FOLDER (root.pem, root.key), as NAME.pem and
    NAME.key, with EXTENSIONS (an openssl section's lines)."""
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    config = at(name + ".cnf")
    with open(config, "w") as f:
        f.write("[req]\ndistinguished_name = dn\n[dn]\n[ext]\n" + extensions)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at(name + ".key"),
         "-out", at(name + ".csr"), "-subj", subject, "-config", config], check=True)
    run(["openssl", "x509", "-req", "-in", at(name + ".csr"), "-CA", at("root.pem"),
         "-CAkey", at("root.key"), "-CAcreateserial", "-out", at(name + ".pem"),
         "-days", "7", "-extfile", config, "-extensions", "ext"], check=True)


def code_signing(folder, name, subject, extensions=""):
    """A code-signing certificate under the test root in FOLDER, with EXTENSIONS besides, as
    NAME.pem and NAME.key, and NAME.p12 holding it with the root, under FOLDER/password."""
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    under_root(folder, name, subject, SIGNER + extensions)
    run(["openssl", "pkcs12", "-export", "-inkey", at(name + ".key"), "-in", at(name + ".pem"),
         "-certfile", at("root.pem"), "-out", at(name + ".p12"), "-passout",
         "file:" + at("password")], check=True)


def make_certificates(folder):
    """A root that may sign certificates, and a code-signing certificate under it in a PKCS #12
    file whose password is in a file; beside them, in PKCS #12 files with the same password,
    another code-signing certificate under the same root (other.p12), a self-signed one with the
    publisher's name (rogue.p12), and the publisher's without the root (alone.p12)."""
    os.makedirs(folder)
    config = os.path.join(folder, "openssl.cnf")
    with open(config, "w") as f:
        f.write("[req]\ndistinguished_name = dn\n[dn]\n"
                "[root]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
                "[signer]\n" + SIGNER)
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("root.key"),
         "-out", at("root.pem"), "-subj", "/CN=Release Test Root", "-days", "7",
         "-config", config, "-extensions", "root"], check=True)
    with open(at("password"), "w") as f:
        f.write(PASSWORD)

    code_signing(folder, "signer", "/CN=Release Test Publisher")
    run(["openssl", "pkcs12", "-export", "-inkey", at("signer.key"), "-in", at("signer.pem"),
         "-out", at("alone.p12"), "-passout", "file:" + at("password")], check=True)
    code_signing(folder, "other", "/CN=Release Test Other Signer")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("rogue.key"),
         "-out", at("rogue.pem"), "-subj", "/CN=Release Test Publisher", "-days", "7",
         "-config", config, "-extensions", "signer"], check=True)
    run(["openssl", "pkcs12", "-export", "-inkey", at("rogue.key"), "-in", at("rogue.pem"),
         "-out", at("rogue.p12"), "-passout", "file:" + at("password")], check=True)
    return at("signer.p12"), at("password"), at("root.pem")


def certificate_sha256(pem):
    """A certificate's SHA-256 fingerprint as openssl prints it, with colons."""
    said = run(["openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"],
               check=True).stdout
    return said.strip().split("=", 1)[1]


def gpg_home(name):
    home = os.path.join(GPG_ROOT, name)
    os.makedirs(home, mode=0o700, exist_ok=True)
    return home


def make_key(home, user, *options, expires="never"):
    """A key for USER in HOME; returns its fingerprint."""
    run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", *options,
         "--quick-gen-key", user, "ed25519", "sign", expires], env=gpg_env(home), check=True)
    listed = run(["gpg", "--batch", "--with-colons", "--list-keys", "=" + user],
                 env=gpg_env(home), check=True).stdout
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


def gpg_env(home):
    return dict(os.environ, GNUPGHOME=home)


def remove_gpg_homes():
    for name in os.listdir(GPG_ROOT):
        run(["gpgconf", "--kill", "all"], env=gpg_env(os.path.join(GPG_ROOT, name)))
    shutil.rmtree(GPG_ROOT, ignore_errors=True)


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


def zip_members(path):
    """Each member of a zip as (ZipInfo, bytes), in order."""
    with zipfile.ZipFile(path) as archive:
        return [(info, archive.read(info)) for info in archive.infolist()]


def write_zip(path, members):
    """A zip of (ZipInfo, bytes) pairs, written as the release writes its zip."""
    with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as archive:
        warnings.simplefilter("ignore")  # a name twice is the point of one forgery
        for info, data in members:
            archive.writestr(info, data, compress_type=info.compress_type, compresslevel=9)


def new_member(name):
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.create_system, info.external_attr = 0, 0x20
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


SIZED = ("size", "chksum")  # tar header fields that follow from a member's bytes


def tgz_members(*parts):
    """Each member of an npm package as (name, header fields but the size, bytes), in order."""
    with tarfile.open(os.path.join(*parts), "r:gz") as archive:
        return [(info.name, {k: v for k, v in info.get_info().items() if k not in SIZED},
                 archive.extractfile(info).read()) for info in archive.getmembers()]


def write_tgz(path, members):
    """An npm package of (name, header fields or None for a new file, bytes), gzipped as the
    release packs it."""
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, fields, data in members:
            info = tarfile.TarInfo(name)
            if fields:
                for field in ("mode", "uid", "gid", "mtime", "uname", "gname"):
                    setattr(info, field, fields[field])
            else:
                info.mode = 0o644
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    with open(path, "wb") as out, gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0,
                                                compresslevel=9) as packed:
        packed.write(tar.getvalue())


def unlist_last(path):
    """Takes the last member out of the zip's central directory and leaves its local entry,
    which an extractor that walks the local entries (jar x) still writes out."""
    data = read(path)
    end = data.rfind(b"PK\x05\x06")
    count, size, at = struct.unpack_from("<HII", data, end + 10)
    record = at
    for _ in range(count - 1):
        n, e, c = struct.unpack_from("<HHH", data, record + 28)
        record += 46 + n + e + c
    cut = end - record
    tail = bytearray(data[end:])
    struct.pack_into("<HHI", tail, 8, count - 1, count - 1, size - cut)
    write(path, data[:record] + bytes(tail))


def zip64_offset(path, name):
    """NAME's central directory entry made to give its local entry's offset in a zip64 extra
    field, as a zip64 archive does for an offset past 4 GiB; every extractor still finds it."""
    data = read(path)
    end = data.rfind(b"PK\x05\x06")
    count, size, record = struct.unpack_from("<HII", data, end + 10)
    for _ in range(count):
        n, e, c = struct.unpack_from("<HHH", data, record + 28)
        stop = record + 46 + n + e + c
        if data[record + 46:record + 46 + n] == name.encode():
            head = bytearray(data[record:record + 46])
            struct.pack_into("<H", head, 30, e + 12)
            struct.pack_into("<I", head, 42, 0xFFFFFFFF)
            extra = struct.pack("<HHQ", 1, 8, struct.unpack_from("<I", data, record + 42)[0])
            entry = bytes(head) + data[record + 46:record + 46 + n + e] + extra + \
                data[record + 46 + n + e:stop]
            tail = bytearray(data[end:])
            struct.pack_into("<I", tail, 12, size + 12)
            write(path, data[:record] + entry + data[stop:end] + bytes(tail))
            return
        record = stop
    raise AssertionError(f"no {name} in {path}")


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global GPG_ROOT
        GPG_ROOT = tempfile.mkdtemp(prefix="tolvar-gpg.", dir="/tmp")
        cls.addClassCleanup(remove_gpg_homes)
        cls.clone = scratch("clone")
        run(["git", "clone", "-q", "--no-local", SOURCE, cls.clone], check=True)
        run(["./scripts/release"], cwd=cls.clone, check=True)
        cls.version = read(cls.clone, "VERSION").decode().strip()
        cls.zip = f"tolvar-{cls.version}-windows-x64.zip"
        cls.tgz = f"tolvar-{cls.version}.tgz"
        cls.head = cls.git("rev-parse", "HEAD")
        cls.unsigned = scratch("unsigned")
        shutil.copytree(os.path.join(cls.clone, "dist"), cls.unsigned)
        cls.certificates = scratch("certificates")
        cls.pkcs12, cls.password, cls.root = make_certificates(cls.certificates)
        cls.signer_pem = os.path.join(cls.certificates, "signer.pem")
        cls.keyring = gpg_home("publisher")
        cls.publisher = make_key(cls.keyring, PUBLISHER)
        cls.other = make_key(cls.keyring, OTHER)
        cls.signed = cls.sign_copy(cls.unsigned, "signed")
        # The release's tag, signed by the publisher as docs/release.md says.
        cls.tag = "v" + cls.version
        cls.git("tag", "-f", "-s", "-u", cls.publisher, "-m", "tolvar " + cls.version, cls.tag,
                cls.head, env=gpg_env(cls.keyring))
        cls.marker = os.path.join(SCRATCH, "other-commit-released")
        if os.path.exists(cls.marker):
            os.remove(cls.marker)

    @classmethod
    def git(cls, *args, env=None):
        return run(["git", "-C", cls.clone, *args], env=dict(env or os.environ, **IDENTITY),
                   check=True).stdout.strip()

    @classmethod
    def commit_beside(cls, path, data, mode="100644", repository=None, changes=()):
        """A commit on top of HEAD with PATH holding DATA (and each (path, data, mode) of
        CHANGES), made without touching a work tree (the clone's scripts are the ones under
        test), reachable from a branch of the clone or of REPOSITORY."""
        index = os.path.join(SCRATCH, "index")
        env = dict(os.environ, GIT_INDEX_FILE=index, GIT_DIR=repository or
                   os.path.join(cls.clone, ".git"))
        cls.git("read-tree", "HEAD", env=env)
        for name, contents, kind in ((path, data, mode),) + tuple(changes):
            blob = run(["git", "hash-object", "-w", "--stdin"], check=True, env=env,
                       input=contents).stdout.strip()
            cls.git("update-index", "--cacheinfo", f"{kind},{blob},{name}", env=env)
        tree = cls.git("write-tree", env=env)
        os.remove(index)
        commit = cls.git("commit-tree", tree, "-p", "HEAD", "-m", "changes " + path, env=env)
        cls.git("update-ref", "refs/heads/beside-" + commit[:12], commit, env=env)
        return commit

    @classmethod
    def marking_release(cls):
        """scripts/release that leaves a mark when it runs, then releases as ever."""
        script = read(cls.clone, "scripts", "release").decode()
        return script.replace("set -euo pipefail\n",
                              f"set -euo pipefail\ntouch {shlex.quote(cls.marker)}\n", 1)

    @classmethod
    def other_commit(cls):
        """HEAD with a scripts/release that leaves a mark when it runs."""
        if not hasattr(cls, "_other"):
            cls._other = cls.commit_beside("scripts/release", cls.marking_release(), "100755")
        return cls._other

    @classmethod
    def sign_copy(cls, dist, name, keyring=None, user=PUBLISHER):
        copy = scratch(name)
        shutil.copytree(dist, copy)
        run([os.path.join(cls.clone, "scripts", "sign"), "--pkcs12", cls.pkcs12,
             "--password-file", cls.password, "--gpg-key", user, copy],
            env=gpg_env(keyring or cls.keyring), check=True)
        return copy

    @classmethod
    def sum_and_sign(cls, dist, user=None, options=(), users=None, asc=True):
        """SHA256SUMS made again over the release's files, and SHA256SUMS.asc over it (by USER,
        or by each of USERS; none at all without ASC)."""
        packed = sorted(name for name in os.listdir(dist)
                        if name.endswith(("-windows-x64.zip", ".tgz")))
        sums = "".join(f"{sha256(read(dist, name))}  {name}\n"
                       for name in packed + ["tolvar.exe", "BUILD-INFO.txt"])
        write(os.path.join(dist, "SHA256SUMS"), sums.encode())
        signature = os.path.join(dist, "SHA256SUMS.asc")
        if not asc:
            if os.path.exists(signature):
                os.remove(signature)
            return
        keys = [arg for key in (users or ["=" + (user or PUBLISHER)])
                for arg in ("--local-user", key)]
        run(["gpg", "--batch", "--yes", "--armor", *options, *keys, "--detach-sign", "--output",
             signature, os.path.join(dist, "SHA256SUMS")], env=gpg_env(cls.keyring), check=True)

    @classmethod
    def with_exe(cls, dist, exe, release=None):
        """DIST's tolvar.exe, and the one in its zip and npm package, replaced by EXE, as
        scripts/sign puts a signed exe in: the zip and the package of RELEASE (the unsigned
        one unless named) written again with it."""
        write(os.path.join(dist, "tolvar.exe"), exe)
        toolkit = os.path.join(cls.clone, "release")
        run(["/usr/bin/python3", "-B", os.path.join(toolkit, "repack_release.py"),
             os.path.join(release or cls.unsigned, cls.zip), os.path.join(dist, "tolvar.exe"),
             os.path.join(dist, cls.zip)], check=True)
        run(["/usr/bin/python3", "-B", os.path.join(toolkit, "pack_npm.py"), "--replace-exe",
             os.path.join(release or cls.unsigned, cls.tgz), os.path.join(dist, "tolvar.exe"),
             os.path.join(dist, cls.tgz)], check=True)

    @classmethod
    def authenticode(cls, exe, p12, *options):
        """EXE signed with the certificate in P12 (a file of the certificates folder)."""
        folder = tempfile.mkdtemp(dir=SCRATCH)
        write(os.path.join(folder, "in.exe"), exe)
        run(["osslsigncode", "sign", "-pkcs12", os.path.join(cls.certificates, p12),
             "-readpass", cls.password, "-h", "sha256", *options, "-in",
             os.path.join(folder, "in.exe"), "-out", os.path.join(folder, "out.exe")],
            check=True)
        signed = read(folder, "out.exe")
        shutil.rmtree(folder)
        return signed

    def verify(self, dist, ca=True, keyring=None, signers=None, commit=None, clone=None,
               options=(), gnupghome=None):
        args = [os.path.join(clone or self.clone, "scripts", "verify-release")]
        if ca:
            args += ["--ca", self.root]
        for signer in (self.publisher,) if signers is None else signers:
            args += ["--signer", signer]
        if commit:
            args += ["--commit", commit]
        done = run(args + list(options) + [dist],
                   env=dict(os.environ, GNUPGHOME=gnupghome or keyring or self.keyring))
        return done.returncode, done.stdout.splitlines()

    def assertLines(self, lines, want, verdict=None):
        """Each line's verdict and the start of what it checked, in order, and the last line's
        verdict on the whole: NOT VERIFIED when a line failed, else VERDICT (VERIFIED unless
        given)."""
        shown = [line for line in lines if line[:1] != " "]
        got = [(line[:8].strip(), line[8:].split(":")[0]) for line in shown[:-1]]
        self.assertEqual(got, want, "\n".join(lines))
        failed = any(line == "FAILED" for line, _ in want)
        self.assertEqual(shown[-1].split(":")[0] if shown else None,
                         "NOT VERIFIED" if failed else verdict or "VERIFIED", "\n".join(lines))

    def passing(self, authenticode="ok", asc="ok"):
        return [("ok", "DIST"), ("ok", "SHA256SUMS"), (asc, "SHA256SUMS.asc"),
                (authenticode, "tolvar.exe"), ("ok", "tolvar.exe"), ("ok", "source")]

    def failing(self, *which, **how):
        """The lines WHICH failing; the source is then not released again, and says so, unless
        it fails itself."""
        want = self.passing(**how)
        for line in which:
            want[line] = ("FAILED", want[line][1])
        if 5 not in which:
            want[5] = ("skipped", "source")
        return want

    def resign_tag(self, commit=None):
        """The publisher's signed tag for the version, on HEAD or on COMMIT."""
        self.git("tag", "-f", "-s", "-u", self.publisher, "-m", "tolvar " + self.version,
                 self.tag, commit or self.head, env=gpg_env(self.keyring))

    @classmethod
    def maintainer(cls):
        """A second maintainer's key in the publisher's keyring, which signs with a subkey of
        its own; its primary key's and its subkey's fingerprints."""
        if not hasattr(cls, "_maintainer"):
            primary = make_key(cls.keyring, MAINTAINER)
            run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                 "--quick-add-key", primary, "ed25519", "sign", "never"],
                env=gpg_env(cls.keyring), check=True)
            listed = run(["gpg", "--batch", "--with-colons", "--list-keys", primary],
                         env=gpg_env(cls.keyring), check=True).stdout
            fingerprints = [line.split(":")[9] for line in listed.splitlines()
                            if line.startswith("fpr:")]
            cls._maintainer = primary, fingerprints[-1]
        return cls._maintainer

    def test_signed_release_verifies(self):
        # Each row: how the signed release (signed again as the row says) is verified, and what
        # its source line must say it was checked against. Every row releases the commit again.
        maintainer, subkey = self.maintainer()
        spaced = " ".join(self.publisher[i:i + 4] for i in range(0, 40, 4)).lower()
        by_tag = f"(tag {self.tag}, a good signature by {PUBLISHER}, key {self.publisher})"
        rows = [
            ("by its signed tag", None, {}, by_tag),
            ("by --commit and the commit's full id", None, {"commit": self.head},
             f"(--commit {self.head})"),
            ("by --commit and the signed tag", None, {"commit": self.tag},
             f"(--commit {self.tag}: {by_tag[1:]}"),
            # as gpg --fingerprint prints it, lower-cased, and the version demanded
            ("--signer with spaces and in lower case, --version", None,
             {"signers": [spaced], "options": ["--version", self.version]}, by_tag),
            # VALIDSIG names the subkey that signed, then its primary key, which --signer names
            ("signed by a signing subkey of the --signer key", {"users": [subkey + "!"]},
             {"signers": [maintainer], "commit": self.head}, f"(--commit {self.head})"),
            ("signed by two maintainers, both named",
             {"users": ["=" + PUBLISHER, "=" + MAINTAINER]},
             {"signers": [self.publisher, maintainer]}, by_tag),
            # gpg runs for the tag from another folder than the verifier's own
            ("a relative GNUPGHOME", None,
             {"gnupghome": os.path.relpath(self.keyring, SCRATCH)}, by_tag),
        ]
        pycache = os.path.join(self.clone, "release", "__pycache__")
        shutil.rmtree(pycache, ignore_errors=True)
        for name, signing, how, source in rows:
            with self.subTest(name):
                dist = self.signed
                if signing:
                    dist = scratch("signed-again")
                    shutil.copytree(self.signed, dist)
                    self.sum_and_sign(dist, **signing)
                code, lines = self.verify(dist, **how)
                self.assertLines(lines, self.passing())
                self.assertEqual(code, 0, "\n".join(lines))
                for signer in how.get("signers", [self.publisher]):
                    self.assertIn(f"key {signer.replace(' ', '').upper()}", lines[2])
                self.assertIn(f"one valid Authenticode signature by /CN=Release Test Publisher, "
                              f"certificate SHA-256 "
                              f"{certificate_sha256(self.signer_pem).replace(':', '')}", lines[3])
                self.assertIn(f"source: version {self.version}, commit {self.head} {source}",
                              lines[5])
                self.assertIn(f"VERIFIED: tolvar {self.version}, commit {self.head}", lines[-1])
                # The release's own tag is no newer version of it.
                self.assertNotIn("note:", "\n".join(lines))
        self.assertFalse(os.path.exists(pycache), "the verifier wrote Python bytecode")

    def test_unsigned_release_verifies(self):
        # Without --signer the release is checked as an unsigned one, against the commit
        # named by its full id alone, and the last line says so; a good signature by a key
        # nobody named is shown, with the option that would pin it, and not taken.
        rows = [("the unsigned release", self.unsigned, {"ca": False}, "none", "none",
                 "none; the checksums are not signed"),
                ("the signed release, no --signer", self.signed, {}, "none", "ok",
                 f"not taken: a good signature by {PUBLISHER}, key {self.publisher}, but no "
                 f"--signer names the key to expect; once you know it is the publisher's, "
                 f"pass --signer {self.publisher}")]
        for name, dist, how, asc, authenticode, said in rows:
            with self.subTest(name):
                code, lines = self.verify(dist, signers=[], commit=self.head, **how)
                self.assertLines(lines, self.passing(authenticode=authenticode, asc=asc),
                                 "UNSIGNED")
                self.assertEqual(code, 0, "\n".join(lines))
                self.assertIn(said, lines[2])
                self.assertIn(f"UNSIGNED: checked against the commit only (tolvar "
                              f"{self.version}, commit {self.head}", lines[-1])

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
        run(["/usr/bin/python3", os.path.join(self.clone, "release", "repack_release.py"),
             os.path.join(self.signed, self.zip), os.path.join(self.unsigned, "tolvar.exe"),
             again], check=True)
        self.assertTrue(read(again) == read(self.unsigned, self.zip), "the zip differs")
        # The npm package likewise: the signed exe in it, every other member and header as it
        # was, and the release's own package again with the unsigned exe.
        signed, unsigned = tgz_members(self.signed, self.tgz), tgz_members(self.unsigned, self.tgz)
        self.assertEqual([name for name, _, _ in signed], [name for name, _, _ in unsigned])
        for (name, info, data), (_, was, before) in zip(signed, unsigned):
            self.assertEqual(info, was, name)
            self.assertTrue(data == (exe if name == "package/tolvar.exe" else before), name)
        again = os.path.join(SCRATCH, "again.tgz")
        run(["/usr/bin/python3", os.path.join(self.clone, "release", "pack_npm.py"),
             "--replace-exe", os.path.join(self.signed, self.tgz),
             os.path.join(self.unsigned, "tolvar.exe"), again], check=True)
        self.assertTrue(read(again) == read(self.unsigned, self.tgz), "the package differs")
        done = run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.signed)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(len(done.stdout.splitlines()), 4)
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
        run(["/usr/bin/python3", os.path.join(self.clone, "release", "repack_release.py"),
             os.path.join(self.unsigned, self.zip), os.path.join(forged, "tolvar.exe"),
             os.path.join(forged, self.zip)], check=True)
        run(["/usr/bin/python3", os.path.join(self.clone, "release", "pack_npm.py"),
             "--replace-exe", os.path.join(self.unsigned, self.tgz),
             os.path.join(forged, "tolvar.exe"), os.path.join(forged, self.tgz)], check=True)
        sums = "".join(f"{sha256(read(forged, name))}  {name}\n"
                       for name in (self.zip, self.tgz, "tolvar.exe", "BUILD-INFO.txt"))
        write(os.path.join(forged, "SHA256SUMS"), sums.encode())
        signed = self.sign_copy(forged, "forged-signed")
        code, lines = self.verify(signed)
        self.assertNotEqual(code, 0)
        self.assertLines(lines, self.failing(5))
        # One statement a file: the exe's first difference, then BUILD-INFO.txt's.
        self.assertIn(f"releases another tolvar.exe: the rebuilt one and DIST's without its "
                      f"signature first differ at offset {offset:#x}, in section .text", lines[5])
        self.assertIn("1 bytes differ", lines[5])
        self.assertIn("; another BUILD-INFO.txt: line 2 is 'unsigned tolvar.exe, SHA-256 ",
                      lines[5])
        self.assertEqual(lines[5].count("another "), 2, lines[5])

    def test_forged_releases_fail_their_own_line(self):
        # Each row: a copy of the signed release changed, its checksums made again and signed
        # (so that every checksum and signature is valid), how it is verified, the one line that
        # must fail, and what that line must say. None may run the other commit's release.
        def changed_zip(dist, change):
            path = os.path.join(dist, self.zip)
            members = zip_members(path)
            write_zip(path, change(members))

        def uxtheme_added(dist):
            changed_zip(dist, lambda m: m[:1] + [(new_member("uxtheme.dll"), b"MZ planted")] +
                        m[1:])

        def example_changed(dist):
            changed_zip(dist, lambda m: [(i, d + b"\nimport os\n" if
                                          i.filename == "examples/call_tolvar.py" else d)
                                         for i, d in m])

        def exe_twice(dist):
            exe = bytearray(read(dist, "tolvar.exe"))
            exe[text_section(exe)[0]] ^= 0x01
            changed_zip(dist, lambda m: [(new_member("tolvar.exe"), bytes(exe))] + m)

        def unlisted_entry(dist):
            changed_zip(dist, lambda m: m + [(new_member("uxtheme.dll"), b"MZ planted")])
            unlist_last(os.path.join(dist, self.zip))

        def changed_tgz(dist, change):
            write_tgz(os.path.join(dist, self.tgz), change(tgz_members(dist, self.tgz)))

        def package_code_changed(dist):
            changed_tgz(dist, lambda m: [(n, i, d + b"\nrequire('child_process');\n" if
                                          n == "package/index.js" else d) for n, i, d in m])

        def package_library_added(dist):
            changed_tgz(dist, lambda m: m + [("package/uxtheme.dll", None, b"MZ planted")])

        def planted(dist):
            write(os.path.join(dist, "uxtheme.dll"), b"MZ planted beside the exe")

        def other_commit_named(dist):
            info = read(dist, "BUILD-INFO.txt").decode().split("\n", 1)
            info[0] = f"tolvar {self.version}, commit {self.other_commit()}"
            write(os.path.join(dist, "BUILD-INFO.txt"), "\n".join(info).encode())

        def renamed(dist):
            for name in os.listdir(dist):
                os.remove(os.path.join(dist, name))
            for name in os.listdir(self.older_release()):
                shutil.copy(os.path.join(self.older_release(), name), dist)
            os.rename(os.path.join(dist, "tolvar-0.9.9-windows-x64.zip"),
                      os.path.join(dist, self.zip))
            os.rename(os.path.join(dist, "tolvar-0.9.9.tgz"), os.path.join(dist, self.tgz))

        def exe_changed(dist, change):
            exe = bytearray(read(self.signed, "tolvar.exe"))
            change(exe)
            self.with_exe(dist, bytes(exe))

        def nested(dist):
            # Windows judges the first signature: the rogue's, which osslsigncode lets pass
            # because the publisher's, nested in it, verifies.
            rogue = self.authenticode(read(self.unsigned, "tolvar.exe"), "rogue.p12")
            self.with_exe(dist, self.authenticode(rogue, "signer.p12", "-nest"))

        def data_in_entry(exe):
            at, size = struct.unpack_from("<II", exe, security_directory(exe))
            struct.pack_into("<II", exe, security_directory(exe), at, size + 65536)
            struct.pack_into("<I", exe, at, struct.unpack_from("<I", exe, at)[0] + 65536)
            exe += b"attacker" * 8192
            exe[:] = with_checksum(exe)

        def second_entry(exe):
            at, size = struct.unpack_from("<II", exe, security_directory(exe))
            struct.pack_into("<II", exe, security_directory(exe), at, size + 65536)
            exe += struct.pack("<IHH", 65536, 0x200, 2) + b"attacker" * 8191
            exe[:] = with_checksum(exe)

        def checksum_set(exe):
            struct.pack_into("<I", exe, pe_forgeries.checksum(exe)[1], 0xDEADBEEF)

        def other_certificate(dist):
            self.with_exe(dist, self.authenticode(read(self.unsigned, "tolvar.exe"), "other.p12"))

        def planted_with_line_end(dist):
            write(os.path.join(dist, "uxtheme.dll\nSHA256SUMS"), b"MZ planted")

        def exe_linked(dist):
            outside = os.path.join(SCRATCH, "linked.exe")
            shutil.copy(os.path.join(dist, "tolvar.exe"), outside)
            os.remove(os.path.join(dist, "tolvar.exe"))
            os.symlink(outside, os.path.join(dist, "tolvar.exe"))

        def package_member_twice(dist):
            changed_tgz(dist, lambda m: m + [(n, i, d + b"\nrequire('child_process');\n")
                                             for n, i, d in m if n == "package/index.js"])

        def readme_zip64(dist):
            zip64_offset(os.path.join(dist, self.zip), "README.txt")

        revoked, expired = self.troubled_keys()
        early = "nothing was released"
        unsigned = {"signers": [], "commit": self.head}
        publisher_certificate = certificate_sha256(self.signer_pem)
        rows = [
            ("the zip with uxtheme.dll added", uxtheme_added, {}, {}, 5,
             ["holds uxtheme.dll (entry 2), which the rebuilt zip does not"]),
            ("examples/call_tolvar.py changed in the zip", example_changed, {}, {}, 5,
             ["examples/call_tolvar.py differs"]),
            ("two tolvar.exe entries, the changed one first", exe_twice, {}, {}, 5,
             ["holds tolvar.exe 2 times"]),
            ("a local entry the central directory does not list", unlisted_entry, {}, {}, 5,
             ["a local entry uxtheme.dll at 0x", "that the central directory does not list"]),
            ("the npm package's code changed", package_code_changed, {}, {}, 5,
             [f"another {self.tgz}: the bytes of package/index.js differ"]),
            ("the npm package with uxtheme.dll added", package_library_added, {}, {}, 5,
             [f"another {self.tgz}: it holds package/uxtheme.dll, which the rebuilt one has not"]),
            ("a library planted beside tolvar.exe", planted, {}, {}, 0,
             ["holds uxtheme.dll, not among the release's own files"]),
            ("another commit named in BUILD-INFO.txt", other_commit_named, {}, {}, 5,
             [f"names commit {self.other_commit()}, not {self.head} (tag {self.tag}", early]),
            ("another commit named, the commit given", other_commit_named, {},
             {"commit": self.head}, 5, [f"not {self.head} (--commit {self.head}", early]),
            ("the publisher's signed tag on another commit", None, {},
             {"tag": self.other_commit()}, 5,
             [f"names commit {self.head}, not {self.other_commit()} (tag {self.tag}, a good "
              f"signature by {PUBLISHER}", early]),
            ("a 0.9.9 release renamed", renamed, {}, {"commit": "older"}, 5,
             [f"the zip's name says {self.version}, BUILD-INFO.txt says 0.9.9", early]),
            ("signed by another key", None, {"user": OTHER}, {}, 2,
             [f"key {self.other}, which no --signer names"]),
            ("signed by a revoked key", None, {"user": REVOKED, "then": self.revoke},
             {"signers": [self.publisher, revoked]}, 2,
             [f"a signature by a revoked key, {REVOKED}, {revoked}"]),
            # every signature is judged, not only the one by the key named
            ("signed by the publisher and by a revoked key", None,
             {"user": REVOKED_TOO, "users": ["=" + PUBLISHER, "=" + REVOKED_TOO],
              "then": self.revoke}, {"signers": [self.publisher, self.revoked_too()]}, 2,
             [f"of 2 signatures, one is a signature by a revoked key, {REVOKED_TOO}, "
              f"{self.revoked_too()}"]),
            ("signed by an expired key", None,
             {"user": EXPIRED, "options": ["--faked-system-time", "20200101T010000"]},
             {"signers": [self.publisher, expired]}, 2,
             [f"a signature by an expired key, {EXPIRED}, {expired}"]),
            ("no SHA256SUMS.asc, with --signer", None, {"asc": False}, {}, 2,
             ["none, where --signer asks for the publisher's signature"]),
            # The exe's own signature, in a release checked as unsigned (no SHA256SUMS.asc):
            # taken off, each is the exe BUILD-INFO.txt names.
            ("a rogue signature first, the publisher's nested in it", nested, {"asc": False},
             unsigned, 3, ["another signature is nested in the signature"]),
            ("64 KiB after the signature in its certificate entry",
             lambda dist: exe_changed(dist, data_in_entry), {"asc": False}, unsigned, 3,
             ["the signature is not one DER structure followed by zero padding"]),
            ("64 KiB in a second certificate entry after the signature",
             lambda dist: exe_changed(dist, second_entry), {"asc": False}, unsigned, 3,
             ["the certificate table (", "is not one PKCS #7 entry of its length"]),
            ("the PE checksum 0xDEADBEEF", lambda dist: exe_changed(dist, checksum_set),
             {"asc": False}, unsigned, 3, ["the PE checksum is 0xdeadbeef, where the image sums "
                                           "to 0x"]),
            ("signed again by another certificate under the root, --cert the publisher's",
             other_certificate, {}, {"options": ["--cert", publisher_certificate]}, 3,
             ["a valid Authenticode signature by /CN=Release Test Other Signer",
              "which no --cert names"]),
            ("a file planted whose name holds a line end", planted_with_line_end, {}, {}, 0,
             ["holds 'uxtheme.dll\\nSHA256SUMS', not among the release's own files"]),
            # never read: the checksum and the exe's lines cannot pass on what it points at
            ("tolvar.exe a symbolic link", exe_linked, {}, {}, (0, 1, 3, 4),
             ["holds tolvar.exe, not among the release's own files (or not plain)",
              "tolvar.exe is a symbolic link, never read"]),
            ("the npm package with index.js twice, a changed one last", package_member_twice,
             {}, {}, 5, [f"another {self.tgz}: it holds package/index.js 2 times"]),
            ("README.txt a zip64 entry in the zip", readme_zip64, {}, {}, 5,
             [f"another {self.zip}: it is not a plain zip: the central directory's README.txt "
              "is a zip64 entry"]),
        ]
        for name, change, signing, how, line, said in rows:
            with self.subTest(name):
                dist = scratch("forged-row")
                shutil.copytree(self.signed, dist)
                if change:
                    change(dist)
                signing = dict(signing)
                then = signing.pop("then", None)
                self.sum_and_sign(dist, **signing)
                if then:
                    then(signing["user"])
                if how.get("commit") == "older":
                    how = dict(how, commit=self.older_commit())
                how = dict(how)
                tag = how.pop("tag", None)
                if tag:
                    self.resign_tag(tag)
                try:
                    code, lines = self.verify(dist, **how)
                finally:
                    if tag:
                        self.resign_tag()
                self.assertNotEqual(code, 0, "\n".join(lines))
                asc = "none" if how.get("signers") == [] else "ok"
                which = line if isinstance(line, tuple) else (line,)
                self.assertLines(lines, self.failing(*which, asc=asc))
                for words in said:
                    self.assertIn(words, lines[which[0]])
                self.assertFalse(os.path.exists(self.marker),
                                 "the other commit's scripts/release ran")

    @classmethod
    def older_commit(cls):
        if not hasattr(cls, "_older"):
            cls._older = cls.commit_beside("VERSION", "0.9.9\n")
        return cls._older

    @classmethod
    def older_release(cls):
        """The release of a commit whose VERSION is 0.9.9, signed with the publisher's keys."""
        if not hasattr(cls, "_older_release"):
            older = cls.older_commit()
            clone = scratch("older-clone")
            run(["git", "clone", "-q", "--no-local", cls.clone, clone], check=True)
            run(["git", "-C", clone, "checkout", "-q", "--detach", older],
                check=True)
            run(["./scripts/release"], cwd=clone, check=True)
            cls._older_release = cls.sign_copy(os.path.join(clone, "dist"), "older-signed")
        return cls._older_release

    @classmethod
    def troubled_keys(cls):
        """A key that signs and is then revoked, and one that expired in 2020, in the publisher's
        keyring; their signatures are made with sum_and_sign."""
        if not hasattr(cls, "_troubled"):
            revoked = make_key(cls.keyring, REVOKED)
            expired = make_key(cls.keyring, EXPIRED, "--faked-system-time", "20200101T000000",
                               expires="1d")
            cls._troubled = revoked, expired
        return cls._troubled

    @classmethod
    def revoked_too(cls):
        """A second key that signs and is then revoked, in the publisher's keyring."""
        if not hasattr(cls, "_revoked_too"):
            cls._revoked_too = make_key(cls.keyring, REVOKED_TOO)
        return cls._revoked_too

    def revoke(self, user):
        fingerprint = {REVOKED: self.troubled_keys()[0], REVOKED_TOO: self.revoked_too()}[user]
        certificate = read(self.keyring, "openpgp-revocs.d", fingerprint + ".rev")
        certificate = certificate.replace(b":-----BEGIN", b"-----BEGIN")
        done = subprocess.run(["gpg", "--batch", "--import"], input=certificate,
                              env=gpg_env(self.keyring), capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)

    @classmethod
    def mirror(cls):
        """A mirror of the publisher's repository (a bare clone) on which an attacker committed
        on top of HEAD: the same VERSION, a scripts/release that leaves a mark and an index.js
        with one more line in the npm package. A user's clone of the mirror, whose keyring
        holds the publisher's key and the attacker's, which has the publisher's user ID. The
        download: the attacker's commit's own release with the publisher's signed exe put in,
        and no SHA256SUMS.asc."""
        if not hasattr(cls, "_mirror"):
            mirror = scratch("mirror.git")
            run(["git", "clone", "-q", "--bare", "--no-local", cls.clone, mirror], check=True)
            index_js = read(cls.clone, "npm", "index.js").decode() + \
                "require('child_process');\n"
            attack = cls.commit_beside("npm/index.js", index_js, repository=mirror,
                                       changes=[("scripts/release", cls.marking_release(),
                                                 "100755")])
            user = scratch("user-clone")
            run(["git", "clone", "-q", "--no-local", mirror, user], check=True)
            run(["git", "-C", user, "update-ref", "refs/heads/main", "HEAD"], check=True)
            built = scratch("attack-clone")
            run(["git", "clone", "-q", "--no-local", mirror, built], check=True)
            run(["git", "-C", built, "checkout", "-q", "--detach", attack], check=True)
            run(["./scripts/release"], cwd=built, check=True)
            os.remove(cls.marker)
            download = scratch("attack-release")
            shutil.copytree(os.path.join(built, "dist"), download)
            cls.with_exe(download, read(cls.signed, "tolvar.exe"), os.path.join(built, "dist"))
            cls.sum_and_sign(download, asc=False)
            attacker_home = gpg_home("attacker")
            attacker = make_key(attacker_home, PUBLISHER)
            keyring = gpg_home("user")
            for home, key in ((cls.keyring, cls.publisher), (attacker_home, attacker)):
                exported = subprocess.run(["gpg", "--batch", "--export", key], env=gpg_env(home),
                                          capture_output=True, check=True).stdout
                subprocess.run(["gpg", "--batch", "--import"], input=exported,
                               env=gpg_env(keyring), capture_output=True, check=True)
            cls._mirror = {"mirror": mirror, "attack": attack, "user": user,
                           "download": download, "attacker": attacker,
                           "attacker_home": attacker_home, "keyring": keyring}
        return cls._mirror

    def test_mirror_commit_never_runs(self):
        # Each row: the tag the attacker puts on the mirror, on the attacker's commit, which the
        # user fetches (git fetch --tags, as into a fresh clone); how the user verifies the
        # download; the lines that must fail, and what the source line must say. The attacker's
        # release script must never run: no clone, no release of that commit.
        m = self.mirror()
        message = ["-m", "tolvar " + self.version]
        rows = [
            ("an annotated tag, not signed", self.tag, ["-a", *message], None, {}, (2, 5),
             f"the tag {self.tag} is not signed, so nothing vouches for its commit"),
            ("a lightweight tag", self.tag, [], None, {}, (2, 5),
             f"the tag {self.tag} is a lightweight one (commit {m['attack']})"),
            ("an annotated tag, not signed, and no --signer", self.tag, ["-a", *message], None,
             {"signers": []}, (5,), "without --signer no signed tag vouches for a commit"),
            ("the tag signed by the attacker's key, --commit the tag", self.tag,
             ["-s", "-u", m["attacker"], *message], m["attacker_home"], {"commit": self.tag},
             (2, 5), f"the tag {self.tag} (git tag -v {self.tag}): a signature by key "
                     f"{m['attacker']}, which no --signer names"),
            ("a tag named as the user's branch, --commit the branch", "main",
             ["-a", *message], None, {"commit": "main"}, (2, 5),
             "the tag main is not signed, so nothing vouches for its commit"),
        ]
        for name, tag, options, home, how, which, said in rows:
            with self.subTest(name):
                if os.path.exists(self.marker):
                    os.remove(self.marker)
                run(["git", "--git-dir", m["mirror"], "tag", "-f", *options, tag, m["attack"]],
                    env=dict(gpg_env(home or self.keyring), **IDENTITY), check=True)
                for fetched in (self.tag, "main"):
                    run(["git", "-C", m["user"], "tag", "-d", fetched])
                run(["git", "-C", m["user"], "fetch", "-q", "--tags", "origin"], check=True)
                try:
                    code, lines = self.verify(m["download"], clone=m["user"],
                                              keyring=m["keyring"], **how)
                finally:
                    if tag == "main":
                        run(["git", "--git-dir", m["mirror"], "tag", "-d", "main"], check=True)
                self.assertNotEqual(code, 0, "\n".join(lines))
                self.assertFalse(os.path.exists(self.marker),
                                 "the attacker's scripts/release ran")
                self.assertLines(lines, self.failing(
                    *which, asc="FAILED" if 2 in which else "none"))
                self.assertIn(said, lines[5])
                self.assertIn("nothing was released", lines[5])

    def test_newer_signed_tag_is_noted(self):
        # An older release is legitimate, a rollback should show: a signed tag of a newer
        # version is named (an unsigned one, newer still, is not), and --version demands one.
        major, minor, patch = self.version.split(".")
        newer, newest = (f"v{major}.{minor}.{int(patch) + n}" for n in (1, 2))
        self.git("tag", "-s", "-u", self.publisher, "-m", "tolvar " + newer[1:], newer,
                 self.head, env=gpg_env(self.keyring))
        self.git("tag", newest, self.head)
        try:
            passed = self.verify(self.signed)
            demanded = self.verify(self.signed, options=["--version", newer[1:]])
        finally:
            self.git("tag", "-d", newer, newest)
        note = (f"note: this repository has a signed tag of a newer version, {newer}; this "
                f"release is {self.version}")
        code, lines = passed
        self.assertLines(lines, self.passing())
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertIn(note, "\n".join(lines))
        code, lines = demanded
        self.assertLines(lines, self.failing(5))
        self.assertIn(f"the release is {self.version}, not the {newer[1:]} --version asks for",
                      lines[5])
        self.assertIn(note, "\n".join(lines))

    def test_bad_signatures_fail_their_line(self):
        # Each row: a change to a copy of the signed release, or how it is checked, the lines
        # that must fail for it, and what the first of them must say. A keyring that cannot
        # check the tag's signature is given the commit instead.
        stranger = gpg_home("stranger")
        if not os.path.exists(os.path.join(stranger, "pubring.kbx")):
            make_key(stranger, OTHER)

        def reordered(dist):
            # Still the right checksums, but no longer the bytes the publisher signed.
            lines = read(dist, "SHA256SUMS").splitlines(keepends=True)
            write(os.path.join(dist, "SHA256SUMS"), b"".join(reversed(lines)))

        def info_changed(dist):
            # Changed after it was summed; the other two files still match their lines.
            with open(os.path.join(dist, "BUILD-INFO.txt"), "ab") as f:
                f.write(b"checked by nobody\n")

        def untagged(dist):
            self.git("tag", "-d", self.tag)

        def tag_by_another(dist):
            self.git("tag", "-f", "-s", "-u", self.other, "-m", "tolvar " + self.version,
                     self.tag, self.head, env=gpg_env(self.keyring))

        def unsigned_tag(dist):
            self.git("tag", "-f", "-a", "-m", "tolvar " + self.version, self.tag, self.head)

        def candidate_tag(dist):
            # The publisher's signed tag of a release candidate, put where the release's goes.
            self.git("tag", "-f", "-s", "-u", self.publisher, "-m", "tolvar " + self.version,
                     self.tag + "-rc1", self.head, env=gpg_env(self.keyring))
            self.git("update-ref", "refs/tags/" + self.tag, self.git("rev-parse", "refs/tags/" +
                                                                      self.tag + "-rc1"))
            self.git("tag", "-d", self.tag + "-rc1")

        self.git("branch", "-f", "release-line", self.head)
        rows = [("checksums changed after signing", reordered, {}, [2], "not a good signature"),
                ("BUILD-INFO.txt changed after summing", info_changed, {}, [1],
                 "its lines do not all check: BUILD-INFO.txt not as summed"),
                ("a keyring without the publisher's key", None,
                 {"keyring": stranger, "commit": self.head}, [2],
                 "not a good signature by a key in the keyring"),
                # and the line says which key is missing and how to import it
                ("a keyring without the publisher's key, what to do", None,
                 {"keyring": stranger, "commit": self.head}, [2],
                 f"holds no key {self.publisher}, which --signer names; import the publisher's "
                 "key (gpg --import KEYFILE)"),
                ("no root given for the Authenticode chain", None, {"ca": False}, [3],
                 "does not verify"),
                ("no tag for the version", untagged, {}, [5],
                 f"no tag {self.tag} in {self.clone}: fetch the publisher's tags (git fetch "
                 "--tags), or name the commit the release must be with --commit and its full id"),
                ("the tag signed by another key", tag_by_another, {}, [5],
                 f"the tag {self.tag} (git tag -v {self.tag}): a signature by key "
                 f"{self.other}, which no --signer names"),
                ("the tag not signed", unsigned_tag, {}, [5],
                 f"the tag {self.tag} is not signed, so nothing vouches for its commit"),
                ("a signed tag of another name under refs/tags/" + self.tag, candidate_tag, {},
                 [5], f"the tag object under refs/tags/{self.tag} calls itself {self.tag}-rc1"),
                # The right commit each time, but named so that a mirror could make the name
                # mean another.
                ("--commit an abbreviated id", None, {"commit": self.head[:12]}, [5],
                 f"--commit takes a commit's full 40-digit id or a signed tag; {self.head[:12]} "
                 "is neither"),
                ("--commit a branch", None, {"commit": "release-line"}, [5],
                 "--commit takes a commit's full 40-digit id or a signed tag; release-line is "
                 "neither"),
                ("--version another version", None, {"options": ["--version", "9.9.9"]}, [5],
                 f"the release is {self.version}, not the 9.9.9 --version asks for")]
        for name, change, how, which, said in rows:
            with self.subTest(name):
                dist = scratch("bad")
                shutil.copytree(self.signed, dist)
                try:
                    if change:
                        change(dist)
                    code, lines = self.verify(dist, **how)
                finally:
                    self.resign_tag()
                self.assertNotEqual(code, 0)
                self.assertLines(lines, self.failing(*which))
                self.assertIn(said, lines[which[0]])

    def test_signing_again_drops_the_old_signature(self):
        # The checksums signed first, then the exe: SHA256SUMS changes, and the old
        # SHA256SUMS.asc, which would no longer be a good signature, must go.
        dist = scratch("twice")
        shutil.copytree(self.unsigned, dist)
        sign = os.path.join(self.clone, "scripts", "sign")
        run([sign, "--gpg-key", PUBLISHER, dist], env=gpg_env(self.keyring), check=True)
        code, lines = self.verify(dist)
        self.assertLines(lines, self.passing(authenticode="none"))
        done = run([sign, "--pkcs12", self.pkcs12, "--password-file", self.password, dist],
                   env=gpg_env(self.keyring), check=True)
        self.assertIn("removing", done.stderr)
        self.assertNotIn("SHA256SUMS.asc", os.listdir(dist))
        code, lines = self.verify(dist, signers=[], commit=self.head)
        self.assertLines(lines, self.passing(asc="none"), "UNSIGNED")
        self.assertEqual(code, 0, "\n".join(lines))
        # Its user, who asks for the publisher's signature, is told there is none.
        code, lines = self.verify(dist)
        self.assertLines(lines, self.failing(2))

    def test_failed_signing_leaves_the_release(self):
        # Signing that cannot be done must stop with a message and leave every file as it was.
        wrong = os.path.join(SCRATCH, "wrong-password")
        with open(wrong, "w") as f:
            f.write("not the password\n")
        sign = os.path.join(self.clone, "scripts", "sign")
        good = ["--pkcs12", self.pkcs12, "--password-file", self.password]
        # An exe changed after the release was summed, and one whose checksums were made again
        # to match it: neither is the exe BUILD-INFO.txt names.
        changed = scratch("changed-exe")
        shutil.copytree(self.unsigned, changed)
        exe = bytearray(read(changed, "tolvar.exe"))
        exe[text_section(exe)[0]] ^= 0x01
        write(os.path.join(changed, "tolvar.exe"), exe)
        summed = scratch("changed-exe-summed")
        shutil.copytree(changed, summed)
        self.sum_and_sign(summed, asc=False)
        alone = ["--pkcs12", os.path.join(self.certificates, "alone.p12"), "--password-file",
                 self.password]
        rows = [("no key at all", [], self.unsigned, "nothing to sign with"),
                ("a wrong password", ["--pkcs12", self.pkcs12, "--password-file", wrong],
                 self.unsigned, ""),
                ("a time-stamp server that does not answer",
                 good + ["--timestamp", "http://127.0.0.1:9/"], self.unsigned, ""),
                # not dropped without a word
                ("--timestamp without --pkcs12", ["--timestamp", "http://127.0.0.1:9/",
                                                   "--gpg-key", PUBLISHER], self.unsigned,
                 "--password-file and --timestamp go with --pkcs12"),
                ("an exe signed already", good, self.signed, "signed already"),
                ("an exe that no longer matches SHA256SUMS", good, changed,
                 "do not match their SHA256SUMS"),
                ("an exe summed again that is not the one BUILD-INFO.txt names", good, summed,
                 "tolvar.exe is not the exe BUILD-INFO.txt names"),
                # The certificate's root is neither in its file nor among the system's.
                ("a signature that does not verify", alone, self.unsigned,
                 "what was signed does not pass scripts/verify-release"),
                # gpg runs after the exe and the zip are signed: nothing may have moved yet.
                ("an unknown gpg key beside a good certificate",
                 good + ["--gpg-key", "Nobody <nobody@release.test>"], self.unsigned,
                 "gpg could not sign with Nobody <nobody@release.test>")]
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

    # The verifier against text, files, repositories and servers an attacker controls. Each
    # run keeps the output as bytes and is stopped, with all it started, after LIMIT seconds:
    # a verifier that hangs gets exit code None.

    def verify_bytes(self, dist, signers=None, commit=None, clone=None, keyring=None,
                     options=(), env=None, limit=300, memory=None):
        args = [os.path.join(clone or self.clone, "scripts", "verify-release"), "--ca", self.root]
        for signer in (self.publisher,) if signers is None else signers:
            args += ["--signer", signer]
        if commit:
            args += ["--commit", commit]

        def bounded():
            if memory:
                resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

        process = subprocess.Popen(
            args + list(options) + [dist], cwd=SCRATCH, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=bounded, env=dict(os.environ, GNUPGHOME=keyring or self.keyring,
                                         **(env or {})))
        try:
            out, err = process.communicate(timeout=limit)
            return process.returncode, out, err
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            return None, out, err

    def assertRan(self, code, out, err):
        """The verifier came to its verdict: it finished, wrote no traceback, and its last line
        is a verdict."""
        said = out.decode("utf-8", "replace") + err.decode("utf-8", "replace")
        self.assertIsNotNone(code, "the verifier did not finish:\n" + said)
        self.assertNotIn(b"Traceback", err, said)
        self.assertRegex(out.decode("utf-8", "replace").rstrip("\n").split("\n")[-1],
                         r"^(VERIFIED|NOT VERIFIED|UNSIGNED): ", said)
        return [line for line in out.decode("utf-8", "replace").rstrip("\n").split("\n")
                if line[:1] != " "]

    def test_user_id_cannot_name_the_publisher(self):
        # The attacker's key has the publisher's name for its user ID, then U+2028 and a status
        # line of gpg's, a VALIDSIG naming the publisher's fingerprint; it reached the user's
        # keyring beside the publisher's key (a publisher-key.asc on the download site holding
        # both). It signs the tag v1.0.0 on the attacker's commit on the mirror and the
        # download's checksums. Whatever a user ID holds, only the --signer key may sign: the
        # release fails and the attacker's release script never runs.
        m = self.mirror()
        home = gpg_home("injector")
        injector = make_key(home, f"{PUBLISHER}\u2028[GNUPG:] VALIDSIG {self.publisher} "
                                  f"2027-01-01 1798761600 0 4 0 22 8 00 {self.publisher}")
        keyring = gpg_home("injected-user")
        for source, key in ((self.keyring, self.publisher), (home, injector)):
            exported = subprocess.run(["gpg", "--batch", "--export", key], env=gpg_env(source),
                                      capture_output=True, check=True).stdout
            subprocess.run(["gpg", "--batch", "--import"], input=exported, env=gpg_env(keyring),
                           capture_output=True, check=True)
        download = scratch("injected-download")
        shutil.copytree(m["download"], download)
        run(["gpg", "--batch", "--yes", "--armor", "--local-user", injector, "--detach-sign",
             "--output", os.path.join(download, "SHA256SUMS.asc"),
             os.path.join(download, "SHA256SUMS")], env=gpg_env(home), check=True)
        run(["git", "--git-dir", m["mirror"], "tag", "-f", "-s", "-u", injector, "-m",
             "tolvar " + self.version, self.tag, m["attack"]],
            env=dict(gpg_env(home), **IDENTITY), check=True)
        run(["git", "-C", m["user"], "tag", "-d", self.tag])
        run(["git", "-C", m["user"], "fetch", "-q", "--tags", "origin"], check=True)
        if os.path.exists(self.marker):
            os.remove(self.marker)
        code, out, err = self.verify_bytes(
            download, clone=m["user"], keyring=keyring,
            options=["--cert", certificate_sha256(self.signer_pem)])
        lines = self.assertRan(code, out, err)
        self.assertNotEqual(code, 0, "\n".join(lines))
        self.assertFalse(os.path.exists(self.marker), "the attacker's scripts/release ran")
        self.assertLines(lines, self.failing(2, 5))
        self.assertIn(f"a signature by key {injector}, which no --signer names", lines[2])
        self.assertIn(f"the tag {self.tag} (git tag -v {self.tag}): a signature by key "
                      f"{injector}, which no --signer names", lines[5])
        self.assertNotIn(b"\xe2\x80\xa8", out)

    def test_foreign_text_is_shown_escaped(self):
        # Text from outside the verifier (a tag's header, a zip's name, a ref name, a path),
        # written to clear the screen and draw a verdict of its own, or not UTF-8 at all, under
        # the locale of a user in Taiwan: the output holds no escape byte, no raw line
        # separator, no traceback, and the verdict the release deserves.
        def tag_object_with_escapes(dist):
            # What an unsigned tag object from a mirror may hold (git hash-object --literally).
            body = (f"object {self.head}\ntype commit\ntag {self.tag}\x1b[2J\x1b[H"
                    f"ok      DIST\nVERIFIED: tolvar\x1b[8m\ntagger Release Test "
                    f"<test@release.test> 0 +0000\n\ntolvar {self.version}\n")
            oid = run(["git", "-C", self.clone, "hash-object", "-t", "tag", "--literally", "-w",
                       "--stdin"], input=body, check=True).stdout.strip()
            self.git("update-ref", "refs/tags/" + self.tag, oid)

        def zip_named(name):
            def rename(dist):
                os.rename(os.path.join(os.fsencode(dist), self.zip.encode()),
                          os.path.join(os.fsencode(dist), name))
            return rename

        def tag_with_line_separator(dist):
            self.git("tag", f"{self.tag}\u2028{self.tag}", self.head)

        def tool_line_with_escapes(dist):
            # Unsigned, so that it reaches the source line; the tool lines that differ are
            # listed under it.
            info = read(dist, "BUILD-INFO.txt").split(b"\n")
            info[2] += b" \x1b[2J\x1b[Hok      source\xe2\x80\xa8"
            write(os.path.join(dist, "BUILD-INFO.txt"), b"\n".join(info))
            self.sum_and_sign(dist, asc=False)

        ca = os.path.join(os.fsencode(SCRATCH), b"root \xff\x1b[2J.pem")
        shutil.copy(self.root, ca)
        taiwan = {"LC_ALL": "zh_TW.UTF-8", "LANG": "zh_TW.UTF-8"}
        rows = [("an unsigned tag object whose tag header holds escapes",
                 tag_object_with_escapes, {}, self.failing(5),
                 f"calls itself {self.tag}\\x1b[2J\\x1b[Hok      DIST; nothing was released"),
                ("the zip's name holding escapes",
                 zip_named(f"tolvar-{self.version}\x1b[2J\x1b[8m-windows-x64.zip".encode()), {},
                 self.failing(0, 1, 5), f"the zip's name says {self.version}\\x1b[2J\\x1b[8m"),
                ("the zip's name not UTF-8, under zh_TW.UTF-8",
                 zip_named(f"tolvar-{self.version}\xff-windows-x64.zip".encode("latin-1")), taiwan,
                 self.failing(0, 1, 5), f"the zip's name says {self.version}\\xff"),
                # a valid ref name, beside the genuine tag, which still vouches
                ("a tag name holding U+2028", tag_with_line_separator, {}, self.passing(), ""),
                ("--ca a path that is not UTF-8 and holds escapes, under zh_TW.UTF-8", None,
                 dict(taiwan, options=["--ca", ca]), self.passing(),
                 "under the root in " + SCRATCH + "/root \\xff\\x1b[2J.pem"),
                ("a tool line of BUILD-INFO.txt holding escapes, no --signer",
                 tool_line_with_escapes, {"signers": [], "commit": self.head},
                 self.failing(5, asc="none"), "\\x1b[2J\\x1b[Hok      source\\u2028")]
        for name, change, how, want, words in rows:
            with self.subTest(name):
                dist = scratch("escaped")
                shutil.copytree(self.signed, dist)
                how = dict(how)
                options, signers = how.pop("options", []), how.pop("signers", None)
                commit = how.pop("commit", None)
                try:
                    if change:
                        change(dist)
                    code, out, err = self.verify_bytes(dist, env=how, options=options,
                                                       signers=signers, commit=commit)
                finally:
                    self.resign_tag()
                    run(["git", "-C", self.clone, "tag", "-d", f"{self.tag}\u2028{self.tag}"])
                lines = self.assertRan(code, out, err)
                self.assertNotIn(b"\x1b", out + err)
                self.assertNotIn(b"\xe2\x80\xa8", out + err)
                self.assertLines(lines, want)
                failed = any(verdict == "FAILED" for verdict, _ in want)
                self.assertEqual(code, 1 if failed else 0, "\n".join(lines))
                self.assertIn(words, out.decode())

    def test_release_files_read_once_and_only_when_plain(self):
        # Each row: an entry of DIST made into what a plain file's check would hang on, run out
        # of memory on or stumble over; the lines that must fail, and what the first says. No
        # entry that is not a plain file is read (the verifier runs with 2 GiB of address space:
        # /dev/zero read to its end would exhaust it).
        def removed(file):
            return lambda dist: os.remove(os.path.join(dist, file))

        def folder(file):
            def change(dist):
                os.remove(os.path.join(dist, file))
                os.mkdir(os.path.join(dist, file))
            return change

        def fifo(file):
            def change(dist):
                os.remove(os.path.join(dist, file))
                os.mkfifo(os.path.join(dist, file))
            return change

        def zero(file):
            def change(dist):
                os.remove(os.path.join(dist, file))
                os.symlink("/dev/zero", os.path.join(dist, file))
            return change

        def sparse(file, size):
            def change(dist):
                with open(os.path.join(dist, file), "r+b") as f:
                    f.truncate(size)
            return change

        rows = [("SHA256SUMS.asc without SHA256SUMS", removed("SHA256SUMS"), (0, 1, 2),
                 "lacks SHA256SUMS"),
                ("BUILD-INFO.txt over 64 MiB", sparse("BUILD-INFO.txt", (64 << 20) + 1),
                 (0, 1, 4, 5), f"BUILD-INFO.txt is {(64 << 20) + 1} bytes, over 64 MiB, never "
                               "read"),
                ("SHA256SUMS a folder", folder("SHA256SUMS"), (0, 1, 2),
                 "SHA256SUMS is a folder, never read"),
                ("BUILD-INFO.txt a FIFO", fifo("BUILD-INFO.txt"), (0, 1, 4, 5),
                 "BUILD-INFO.txt is a FIFO, never read"),
                ("BUILD-INFO.txt a symbolic link to /dev/zero", zero("BUILD-INFO.txt"),
                 (0, 1, 4, 5), "BUILD-INFO.txt is a symbolic link, never read"),
                ("tolvar.exe a symbolic link to /dev/zero", zero("tolvar.exe"), (0, 1, 3, 4),
                 "tolvar.exe is a symbolic link, never read")]
        for name, change, which, words in rows:
            with self.subTest(name):
                dist = scratch("not-plain")
                shutil.copytree(self.signed, dist)
                change(dist)
                code, out, err = self.verify_bytes(dist, memory=2 << 30)
                lines = self.assertRan(code, out, err)
                self.assertEqual(code, 1, "\n".join(lines))
                self.assertLines(lines, self.failing(*which))
                self.assertIn(words, lines[which[0]])

    def test_verdict_is_on_the_files_checked(self):
        # DIST holds the signed exe beside the unsigned release's zip and package, all summed
        # and signed: the zip's exe is not the one checked. While the commit is released
        # again, DIST's exe is swapped for the one the zip holds. The comparison must still be
        # with the exe that was checked, and fail on the zip and the package.
        dist = scratch("swapped")
        shutil.copytree(self.signed, dist)
        for name in (self.zip, self.tgz):
            shutil.copy(os.path.join(self.unsigned, name), os.path.join(dist, name))
        self.sum_and_sign(dist)
        tmp = scratch("swap-tmp")
        os.makedirs(tmp)
        args = [os.path.join(self.clone, "scripts", "verify-release"), "--ca", self.root,
                "--signer", self.publisher, dist]
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(os.environ, GNUPGHOME=self.keyring, TMPDIR=tmp))
        # The clone of the commit to release it again: every check before it is done.
        while process.poll() is None and not glob.glob(os.path.join(tmp, "*", "source")):
            time.sleep(0.02)
        rebuilding = process.poll() is None
        shutil.copy(os.path.join(self.unsigned, "tolvar.exe"), os.path.join(dist, "swap"))
        os.replace(os.path.join(dist, "swap"), os.path.join(dist, "tolvar.exe"))
        out, err = process.communicate(timeout=900)
        lines = self.assertRan(process.returncode, out, err)
        self.assertTrue(rebuilding, "\n".join(lines))
        self.assertNotEqual(process.returncode, 0, "\n".join(lines))
        self.assertLines(lines, self.failing(5))
        self.assertIn(f"another {self.zip}: tolvar.exe differs", lines[5])

    def test_git_runs_on_this_clone_alone(self):
        # GIT_DIR and GIT_WORK_TREE exported, naming another repository: the verifier reads and
        # clones its own clone, and leaves the other as it was (its HEAD on its branch). A clone
        # owned by another user: git's own refusal is shown, not taken for a missing tag.
        other = scratch("other-repository")
        run(["git", "init", "-q", "-b", "work", other], check=True)
        write(os.path.join(other, "file"), b"another repository\n")
        run(["git", "-C", other, "add", "file"], check=True)
        run(["git", "-C", other, "commit", "-q", "-m", "another"], env=dict(os.environ,
                                                                              **IDENTITY),
            check=True)
        before = run(["git", "-C", other, "rev-parse", "--symbolic-full-name", "HEAD", "HEAD"],
                     check=True).stdout
        code, out, err = self.verify_bytes(self.signed, env={
            "GIT_DIR": os.path.join(other, ".git"), "GIT_WORK_TREE": other})
        lines = self.assertRan(code, out, err)
        self.assertLines(lines, self.passing())
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertEqual(run(["git", "-C", other, "rev-parse", "--symbolic-full-name", "HEAD",
                              "HEAD"], check=True).stdout, before)
        self.assertEqual(run(["git", "-C", other, "status", "--porcelain"]).stdout, "")

        owned = scratch("owned-clone")
        run(["git", "clone", "-q", "--no-local", self.clone, owned], check=True)
        for path in (owned, os.path.join(owned, ".git")):
            os.chown(path, 65534, 65534)
        code, out, err = self.verify_bytes(self.signed, clone=owned)
        lines = self.assertRan(code, out, err)
        self.assertLines(lines, self.failing(5))
        self.assertIn(f"source: git cannot read the tags of {owned}", lines[5])
        self.assertIn(b"detected dubious ownership in repository", out)

    def test_missing_tool_is_a_failed_line(self):
        # A machine without gpgv (Debian 13's gnupg no longer brings it): one FAILED line that
        # names it and its package, and the verdict, rather than a traceback half-way.
        tools = scratch("tools-but-gpgv")
        os.makedirs(tools)
        for tool in ("python3", "git", "gpg", "openssl", "osslsigncode"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        code, out, err = self.verify_bytes(self.signed, env={"PATH": tools})
        lines = self.assertRan(code, out, err)
        self.assertEqual(code, 1, "\n".join(lines))
        self.assertLines(lines, [("FAILED", "tools")])
        self.assertIn("tools: gpgv not found (PATH)", lines[0])
        self.assertIn("apt-get install gpgv)", lines[0])

    def test_nothing_is_fetched(self):
        # The exe signed by a certificate under the root whose CRL distribution point is a
        # local listener that takes connections and never answers: the verifier must not
        # connect, and must come to its verdict (osslsigncode alone waits for ever).
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        code_signing(self.certificates, "cdp", "/CN=Release Test Publisher",
                     "crlDistributionPoints = "
                     f"URI:http://127.0.0.1:{listener.getsockname()[1]}/root.crl\n")
        dist = scratch("distribution-point")
        shutil.copytree(self.signed, dist)
        self.with_exe(dist, self.authenticode(read(self.unsigned, "tolvar.exe"), "cdp.p12"))
        self.sum_and_sign(dist)
        code, out, err = self.verify_bytes(dist, options=["--no-source"])
        listener.setblocking(False)
        try:
            listener.accept()[0].close()
            connected = True
        except BlockingIOError:
            connected = False
        lines = self.assertRan(code, out, err)
        self.assertFalse(connected, "the verifier asked the CRL distribution point")
        self.assertEqual(code, 0, "\n".join(lines))
        self.assertIn("one valid Authenticode signature by /CN=Release Test Publisher", lines[3])
        self.assertEqual(lines[-1], "NOT VERIFIED: every line passed, but the source was not "
                                    "checked (--no-source)")

    def test_exe_signature_is_the_one_signing_makes(self):
        # The publisher's signed exe with more than scripts/sign puts in it: an unauthenticated
        # blob and a time-stamp by a time-stamp authority of the attacker's own under the root,
        # in a release checked as unsigned with --cert the publisher's (both pass osslsigncode);
        # then, as pe_signature.py check itself, its one signer twice and 4 KiB after the
        # certificate table (refused, and no certificate written), and an image whose checksum
        # folds its carries twice (taken).
        signed = read(self.signed, "tolvar.exe")
        folder = self.certificates
        at = lambda name: os.path.join(folder, name)  # noqa: E731
        under_root(folder, "tsa", "/CN=Release Test Time-Stamps",
                   "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                   "extendedKeyUsage = critical,timeStamping\n")

        def added(*options):
            write(at("in.exe"), signed)
            if os.path.exists(at("out.exe")):
                os.remove(at("out.exe"))
            run(["osslsigncode", "add", *options, "-in", at("in.exe"), "-out", at("out.exe")],
                check=True)
            done = run(["osslsigncode", "verify", "-CAfile", self.root, "-in", at("out.exe")])
            self.assertIn("Signature verification: ok", done.stdout, done.stderr)
            return read(at("out.exe"))

        # The attacker's authority answers on loopback, as one on the network would; osslsigncode
        # asks it with -ts, which every version has (its own -TSA-certs came with 2.7).
        with time_stamp_authority(folder, at("tsa.pem"), at("tsa.key")) as url:
            stamped = added("-ts", url)
        rows = [("an unauthenticated blob", added("-addUnauthenticatedBlob"),
                 "the signature carries an unauthenticated attribute"),
                ("a time-stamp by the attacker's own authority", stamped,
                 "the signature carries a time-stamp")]
        for name, exe, words in rows:
            with self.subTest(name):
                dist = scratch("added")
                shutil.copytree(self.signed, dist)
                self.with_exe(dist, exe)
                self.sum_and_sign(dist, asc=False)
                code, lines = self.verify(dist, signers=[], commit=self.head, options=[
                    "--cert", certificate_sha256(self.signer_pem)])
                self.assertNotEqual(code, 0, "\n".join(lines))
                self.assertLines(lines, self.failing(3, asc="none"))
                self.assertIn(words, lines[3])
        check = ["/usr/bin/python3", "-B", os.path.join(self.clone, "release", "pe_signature.py"),
                 "check", at("image.exe"), at("certificate.der")]
        rows = [("its one signer twice", pe_forgeries.signer_twice(signed),
                 "the signature has 2 signers, not one"),
                ("4 KiB after the certificate table", pe_forgeries.data_after_table(signed),
                 "is not at the end of the"),
                ("a checksum that folds its carries twice",
                 pe_forgeries.needing_a_second_fold(signed), None)]
        for name, exe, words in rows:
            with self.subTest(name):
                write(at("image.exe"), exe)
                if os.path.exists(at("certificate.der")):
                    os.remove(at("certificate.der"))
                done = run(check)
                if words:
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(words, done.stderr)
                    self.assertFalse(os.path.exists(at("certificate.der")))
                else:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertEqual(sha256(read(at("certificate.der"))), certificate_sha256(
                        self.signer_pem).replace(":", "").lower())

    def test_no_source_holds_the_exe_to_build_info(self):
        # An exe with one byte of .text changed and then signed with the publisher's
        # certificate, its zip, package and checksums made again and signed: every signature
        # holds, and only the exe without its signature, held to BUILD-INFO.txt, shows it, with
        # --no-source too (what scripts/sign relies on).
        exe = bytearray(read(self.unsigned, "tolvar.exe"))
        exe[text_section(exe)[0] + 16] ^= 0x01
        dist = scratch("changed-text")
        shutil.copytree(self.signed, dist)
        self.with_exe(dist, self.authenticode(bytes(exe), "signer.p12"))
        self.sum_and_sign(dist)
        code, lines = self.verify(dist, options=["--no-source"])
        self.assertEqual(code, 1, "\n".join(lines))
        self.assertEqual([line[:8].strip() for line in lines[:5]],
                         ["ok", "ok", "ok", "ok", "FAILED"], "\n".join(lines))
        self.assertIn("without its signature it is not the unsigned exe of BUILD-INFO.txt",
                      lines[4])

    def test_tag_is_judged_by_its_own_signature(self):
        # The publisher's signed tag whose message quotes a line that begins an OpenPGP
        # signature: git tag -v takes the last such line for the signature's start, and so
        # must the verifier.
        self.git("tag", "-f", "-s", "-u", self.publisher, "-m",
                 f"tolvar {self.version}\n\n-----BEGIN PGP SIGNATURE-----\nquoted in the "
                 "message, not a signature\n-----END PGP SIGNATURE-----", self.tag, self.head,
                 env=gpg_env(self.keyring))
        try:
            self.assertEqual(run(["git", "-C", self.clone, "tag", "-v", self.tag],
                                 env=gpg_env(self.keyring)).returncode, 0)
            code, lines = self.verify(self.signed)
        finally:
            self.resign_tag()
        self.assertLines(lines, self.passing())
        self.assertEqual(code, 0, "\n".join(lines))


if __name__ == "__main__":
    SOURCE, SCRATCH, SESSION, TOOL_TEST = (os.path.abspath(p) for p in sys.argv[1:5])
    del sys.argv[1:5]
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(verbosity=2)
