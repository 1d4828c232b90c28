#!/usr/bin/python3 -B
"""Signs a release that scripts/release made, with the publisher's own keys, which never enter
the repository:
  scripts/sign [--pkcs12 FILE --password-file FILE] [--gpg-key KEY] [DIST]
--pkcs12: an Authenticode signature (SHA-256) on DIST/tolvar.exe with osslsigncode, the
password read from the file; the zip and the npm package are written again with the signed
exe (the same members, order, times and attributes) and SHA256SUMS made again. --gpg-key:
DIST/SHA256SUMS.asc, a detached ASCII-armoured OpenPGP signature of SHA256SUMS, made by gpg
with the signer's own GNUPGHOME. At least one of the two; DIST is dist/ unless named.
--timestamp URL is refused, with --pkcs12 or without: scripts/verify-release takes a
signature with nothing outside what it signs, and a time-stamp (an unauthenticated
attribute) would go unchecked there.
BUILD-INFO.txt is left as it is: it names the unsigned exe, which scripts/verify-release
finds again inside the signed one; the exe signed must be that one. What was signed is then
checked by scripts/verify-release --no-source (the checksums, the signatures, the exe without
its signature against BUILD-INFO.txt), and nothing in DIST changes unless every step and
every check succeeded."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # also when started as python3 sign.py

import build_info  # noqa: E402
import pe_signature  # noqa: E402
from toolkit import (CLEAN_PYTHON, copy, logical, print_indented, read,  # noqa: E402
                     root_folder, run)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = root_folder()
OPTIONS = {"--pkcs12": "pkcs12", "--password-file": "password_file", "--timestamp": "timestamp",
           "--gpg-key": "gpg_key"}


def usage():
    print(__doc__.split("\n")[2].strip(), file=sys.stderr)
    sys.exit(2)


def fail(*words):
    print("sign: " + " ".join(words), file=sys.stderr)
    sys.exit(1)


def arguments(args):
    """The options, each with its value, up to the first word that is no option; DIST, when
    given, is the one word left."""
    given = dict.fromkeys(OPTIONS.values(), "")
    while args:
        if args[0] in OPTIONS:
            if len(args) < 2:
                usage()
            given[OPTIONS[args[0]]] = args[1]
            args = args[2:]
        elif args[0] in ("-h", "--help"):
            usage()
        elif args[0].startswith("-"):
            print(f"sign: unknown option {args[0]}", file=sys.stderr)
            usage()
        else:
            break
    if len(args) > 1:
        usage()
    # dist/ beside scripts/, named from there, as a missing one is reported.
    given["dist"] = args[0] if args else os.path.join(ROOT, "scripts", os.pardir, "dist")
    return given


def named(sums, pattern):
    """The file SHA256SUMS names on a line of PATTERN; several such lines name no file."""
    return "\n".join(found.group(1) for found in
                     (re.fullmatch(r"[0-9a-f]{64}  (" + pattern + ")", line)
                      for line in sums.split("\n")) if found)


def write_sums(stage, files):
    with open(os.path.join(stage, "SHA256SUMS"), "wb") as f:
        run(["sha256sum", *files], cwd=stage, stdout=f)


def signed_already(exe):
    """Whether EXE carries a certificate table; an image it cannot read counts as unsigned, and
    the fault is said."""
    try:
        return bool(pe_signature.certificate_table(read(exe))[1])
    except (ValueError, struct.error, IndexError) as fault:
        print(f"pe_signature.py: {fault}", file=sys.stderr)
        return False


def check_arguments(given):
    if not given["pkcs12"] and not given["gpg_key"]:
        fail("nothing to sign with: give --pkcs12 or --gpg-key, or both")
    if given["pkcs12"]:
        if not given["password_file"]:
            fail("--pkcs12 needs --password-file (the password is never taken from the command "
                 "line)")
        for file in (given["pkcs12"], given["password_file"]):
            if not os.access(file, os.R_OK):
                fail(f"cannot read {file}")
        if given["timestamp"]:
            fail("--timestamp: scripts/verify-release refuses a time-stamped signature, since it",
                 "checks no time-stamp; sign without one")
    elif given["password_file"] or given["timestamp"]:
        fail("--password-file and --timestamp go with --pkcs12")


def release_files(dist):
    """The zip and the npm package that DIST's SHA256SUMS names, once every file matches it."""
    for file in ("SHA256SUMS", "tolvar.exe", "BUILD-INFO.txt"):
        if not os.path.isfile(os.path.join(dist, file)):
            fail(f"{dist} has no {file}; make the release with scripts/release first")
    sums = read(os.path.join(dist, "SHA256SUMS")).decode("utf-8", "surrogateescape")
    zip_name = named(sums, r"tolvar-[^/]*-windows-x64\.zip")
    if not zip_name or not os.path.isfile(os.path.join(dist, zip_name)):
        fail(f"SHA256SUMS in {dist} names no zip that is there")
    tgz = named(sums, r"tolvar-[0-9.]*\.tgz")
    if not tgz or not os.path.isfile(os.path.join(dist, tgz)):
        fail(f"SHA256SUMS in {dist} names no npm package (tolvar-VERSION.tgz) that is there")
    # Only what the release wrote is signed, never a file changed since.
    if subprocess.run(["sha256sum", "--quiet", "--strict", "-c", "SHA256SUMS"], cwd=dist,
                      stdout=sys.stderr).returncode != 0:
        fail(f"the files in {dist} do not match their SHA256SUMS")
    return zip_name, tgz


def authenticode(given, dist, stage, work, zip_name, tgz):
    """The signed exe, and the zip and the package with it, in STAGE; returns the checks that
    follow the certificate's chain."""
    exe = os.path.join(dist, "tolvar.exe")
    if signed_already(exe):
        fail(f"{exe} is signed already; sign the exe that scripts/release made")
    unsigned = build_info.unsigned_of(read(os.path.join(dist, "BUILD-INFO.txt")))
    if hashlib.sha256(read(exe)).hexdigest() != unsigned:
        fail(f"{exe} is not the exe BUILD-INFO.txt names ({unsigned or 'none'}); sign",
             "the exe that scripts/release made")
    run(["osslsigncode", "sign", "-pkcs12", given["pkcs12"], "-readpass", given["password_file"],
         "-h", "sha256", "-in", exe, "-out", os.path.join(work, "tolvar.exe")], stdout=sys.stderr)
    shutil.move(os.path.join(work, "tolvar.exe"), os.path.join(stage, "tolvar.exe"))
    # Debian's own Python, whose deflate (zlib) made the zip and the package that scripts/release
    # wrote.
    run(CLEAN_PYTHON + [os.path.join(HERE, "repack_release.py"), os.path.join(dist, zip_name),
                        os.path.join(stage, "tolvar.exe"), os.path.join(stage, zip_name)])
    run(CLEAN_PYTHON + [os.path.join(HERE, "pack_npm.py"), "--replace-exe",
                        os.path.join(dist, tgz), os.path.join(stage, "tolvar.exe"),
                        os.path.join(stage, tgz)])
    write_sums(stage, [zip_name, tgz, "tolvar.exe", "BUILD-INFO.txt"])
    # The chain the certificate came with, so that the check below can follow it to its root.
    chain = os.path.join(work, "chain.pem")
    for legacy in ([], ["-legacy"]):
        if subprocess.run(["openssl", "pkcs12", *legacy, "-in", given["pkcs12"], "-passin",
                           "file:" + given["password_file"], "-nokeys", "-cacerts", "-out",
                           chain], stderr=subprocess.DEVNULL).returncode == 0:
            break
    return ["--ca", chain] if os.path.isfile(chain) and os.path.getsize(chain) else []


def openpgp(key, dist, stage):
    """SHA256SUMS.asc in STAGE; returns the checks that name the key's primary fingerprints."""
    # Before anything moves into DIST: a key that is not there leaves the release as it was.
    if subprocess.run(["gpg", "--batch", "--yes", "--armor", "--local-user", key,
                       "--detach-sign", "--output", os.path.join(stage, "SHA256SUMS.asc"),
                       os.path.join(stage, "SHA256SUMS")], stdout=sys.stderr).returncode != 0:
        home = os.environ.get("GNUPGHOME")
        fail(f"gpg could not sign with {key}{f' (GNUPGHOME {home})' if home else ''};",
             f"{dist} is as it was")
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", "--", key],
                            stdout=subprocess.PIPE).stdout.decode("utf-8", "surrogateescape")
    checks, primary = [], False
    for line in listed.split("\n"):
        fields = line.split(":")
        if fields[0] == "fpr" and primary:
            checks += ["--signer", fields[9] if len(fields) > 9 else ""]
        primary = fields[0] == "sec"
    return checks


def main(args):
    given = arguments(args)
    check_arguments(given)
    dist = given["dist"]
    if not os.path.isdir(dist):
        fail(f"no release folder {dist}")
    dist = logical(dist)
    zip_name, tgz = release_files(dist)

    # The release as it will be, made in a folder of its own beside it and checked there.
    stage = tempfile.mkdtemp(prefix=".sign.", dir=dist)
    work = tempfile.mkdtemp()
    try:
        for file in (zip_name, tgz, "tolvar.exe", "BUILD-INFO.txt", "SHA256SUMS"):
            copy(os.path.join(dist, file), os.path.join(stage, file))
        checks = ["--no-source"]
        if given["pkcs12"]:
            checks += authenticode(given, dist, stage, work, zip_name, tgz)
        if given["gpg_key"]:
            checks += openpgp(given["gpg_key"], dist, stage)
        log = os.path.join(work, "check.log")
        with open(log, "wb") as f:
            done = subprocess.run([os.path.join(HERE, "verify.py"), *checks, stage], stdout=f,
                                  stderr=subprocess.STDOUT)
        if done.returncode != 0:
            sys.stderr.buffer.write(read(log))
            sys.stderr.flush()
            fail(f"what was signed does not pass scripts/verify-release; {dist} is as it was")
        old_signature = os.path.join(dist, "SHA256SUMS.asc")
        if not given["gpg_key"] and os.path.isfile(old_signature):
            # It signs the checksums of the unsigned exe, which are no longer the release's.
            print(f"sign: removing {old_signature}, which signed the old SHA256SUMS",
                  file=sys.stderr)
            os.remove(old_signature)
        for file in ("tolvar.exe", zip_name, tgz, "SHA256SUMS", "SHA256SUMS.asc"):
            new, old = os.path.join(stage, file), os.path.join(dist, file)
            if os.path.isfile(new) and not (os.path.isfile(old) and read(new) == read(old)):
                os.replace(new, old)
    finally:
        shutil.rmtree(stage, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    print(f"signed {dist}:")
    if given["pkcs12"]:
        print("  tolvar.exe: Authenticode (SHA-256)")
    if given["gpg_key"]:
        print(f"  SHA256SUMS.asc: OpenPGP signature of SHA256SUMS by {given['gpg_key']}")
    print_indented(os.path.join(dist, "SHA256SUMS"))
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(errors="surrogateescape")
    sys.exit(main(sys.argv[1:]))
