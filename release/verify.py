#!/usr/bin/python3 -B
"""Checks a release against the keys and the commit its user expects, then releases that commit
again and compares every file byte for byte:
    scripts/verify-release [--signer FPR]... [--version X.Y.Z] [--commit REV]
                           [--ca FILE] [--cert SHA256]... [--no-source] [DIST]
--signer names the publisher's OpenPGP key by its whole fingerprint (several: the maintainers'
keys). SHA256SUMS.asc is then required, every signature in it must be good and one by a primary
key named; the commit is the one the tag v<version> names (read as refs/tags/v<version>), which
must be signed so too: an unsigned or lightweight tag, a branch or an abbreviated id is never
taken. --commit names the commit instead, by its full 40-digit id or as a tag, which must then
be signed so too. Without --signer the release is checked as unsigned, against the commit
--commit names by its full id alone, and the last line says UNSIGNED. --version demands that
version. --ca: the root the exe's one Authenticode signature must chain to; --cert
pins its certificate by SHA-256 fingerprint. No code of the commit runs (no clone, no release)
until the signatures and BUILD-INFO.txt show it is the commit vouched for, and none at all when
a line before the source failed; --no-source (what scripts/sign runs) stops before the source.
Signatures are checked by gpgv against a keyring of the --signer keys alone, exported from
GNUPGHOME; every file of DIST is read once, only when it is a plain file of at most 64 MiB, into
a private copy that every check reads; nothing is fetched (no CRL, no time-stamp), and each
command has a time limit. Anything from outside (names, headers, user IDs, what tools print) is
shown escaped. One line a check (ok, none, skipped or FAILED), then VERIFIED, UNSIGNED or NOT
VERIFIED; exit 0 only when no check failed. DIST is dist/ unless named."""
import sys

sys.dont_write_bytecode = True  # also when started as python3 verify.py

import argparse  # noqa: E402
import hashlib  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import stat  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unicodedata  # noqa: E402

import build_info  # noqa: E402
import pack_npm  # noqa: E402
import pe_signature  # noqa: E402
import repack_release  # noqa: E402
# Debian's own Python in the environment of scripts/sign, whose deflate wrote the signed zip;
# read, for the files the verifier made itself (the rebuilt release, a repacked zip).
from toolkit import CLEAN_PYTHON, read  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VERSION = re.compile(r"([0-9]+)\.([0-9]+)\.([0-9]+)")
FULL_ID = re.compile(r"[0-9a-f]{40}")
TAG_SIGNATURE = b"-----BEGIN PGP SIGNATURE-----"
# The release's files are a few MiB; anything larger is refused without being read.
LIMIT = 64 << 20
# Seconds each kind of command may take before its line fails; none waits on the network.
QUICK, PACK, CLONE, RELEASE = 120, 600, 900, 3600
# Characters that act on a terminal or hide what follows: shown as escapes, never raw.
HIDING = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"}
# The commands the checks run, each with the Debian package that has it.
TOOLS = {"git": "git", "gpg": "gpg", "gpgv": "gpgv", "openssl": "openssl",
         "osslsigncode": "osslsigncode"}
verdicts = []


def own_files(version):
    """The release's own files for a version, each with how the source line holds it to its
    rebuilt self: "zip" and "tgz", the rebuilt zip or npm package with DIST's exe put in, as
    scripts/sign puts the signed one in; "exe", the rebuilt exe against DIST's with its signature
    taken off; "same", byte for byte. SHA256SUMS names each of them once, SHA256SUMS.asc may sit
    beside them, and DIST holds nothing else. A file the release gains is added here."""
    return [(f"tolvar-{version}-windows-x64.zip", "zip"), (f"tolvar-{version}.tgz", "tgz"),
            ("tolvar.exe", "exe"), ("BUILD-INFO.txt", "same")]


# Output: everything that reaches the terminal passes through escaped().

def escaped(text, backslash=True):
    """TEXT (str, or bytes read as UTF-8) with every character that could move the cursor, hide
    a line or reorder it (control and format characters, line and paragraph separators,
    bidirectional controls) and every byte that is not UTF-8 written as an escape. Foreign
    strings double their backslashes too, so that an escape shown is never the string's own."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for char in text:
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif char == "\\" and backslash:
            out.append("\\\\")
        elif unicodedata.category(char) in HIDING:
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(char) or
                       (f"\\x{code:02x}" if code < 0x100 else
                        f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"))
        else:
            out.append(char)
    return "".join(out)


def emit(line):
    """The one way a line reaches standard output: what it holds from outside was escaped
    where it was put in, and anything left that could act on a terminal is escaped here."""
    print(escaped(line, backslash=False), flush=True)


def report(verdict, text):
    verdicts.append(verdict)
    emit(f"{verdict:<8}{text}")


def said(text, count=5):
    """The last lines a tool wrote, indented under the check that ran it."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    for line in [line for line in text.split("\n") if line.strip()][-count:]:
        emit("          " + escaped(line.rstrip("\r")))


def name(file):
    """A file name as a list shows it: quoted, with escapes, when it holds anything but plain
    characters."""
    return file if re.fullmatch(r"[\w.+-]+", file, re.ASCII) else f"'{escaped(file)}'"


def listing(files):
    return ", ".join(name(file) for file in files)


# Commands: each with a time limit, none with a terminal, none with git's environment.

def run(args, limit=QUICK, input=None, cwd=None, env=None):
    """ARGS run to their end, or stopped after LIMIT seconds (returncode None then)."""
    try:
        process = subprocess.Popen(args, stdin=subprocess.PIPE if input is not None else
                                   subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=cwd, env=env,
                                   start_new_session=True)
    except OSError as error:  # not there, or not a program: as a shell says it
        done = subprocess.CompletedProcess(args, 127, b"",
                                           f"{args[0]}: {error.strerror}\n".encode())
        done.limit = limit
        return done
    code = None
    try:
        out, err = process.communicate(input, timeout=limit)
        code = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)  # and whatever it started
        out, err = process.communicate()
    done = subprocess.CompletedProcess(args, code, out, err)
    done.limit = limit
    return done


def stopped(done, what):
    """Why a command that did not succeed failed, in words, for the line of its check."""
    if done.returncode is None:
        return f"{what} did not finish within {done.limit} s and was stopped"
    return f"{what} failed (exit {done.returncode})"


def git(*args, limit=QUICK):
    return run(["git", "-C", ROOT, *args], limit)


def fingerprint(text):
    fpr = re.sub(r"\s", "", text).upper()
    if not re.fullmatch(r"[0-9A-F]{40}|[0-9A-F]{64}", fpr):
        raise argparse.ArgumentTypeError(
            "takes a key's whole fingerprint (a key ID is too short to pin a key), not "
            + escaped(text))
    return fpr


def certificate_fingerprint(text):
    fpr = re.sub(r"[\s:]", "", text).upper()
    if not re.fullmatch(r"[0-9A-F]{64}", fpr):
        raise argparse.ArgumentTypeError(
            f"takes a certificate's SHA-256 fingerprint (64 hex digits), not {escaped(text)}")
    return fpr


def version_of(text):
    if not VERSION.fullmatch(text):
        raise argparse.ArgumentTypeError(f"takes a version such as 1.0.0, not {escaped(text)}")
    return text


def arguments():
    # As the header shows it, moved right by what "usage: " takes beyond its indent.
    first, second = __doc__.split("\n")[2:4]
    usage = first.strip() + "\n   " + second
    parser = argparse.ArgumentParser(prog="verify-release", usage=usage,
                                     description=__doc__.split("\n", 4)[4],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--signer", action="append", default=[], type=fingerprint)
    parser.add_argument("--version", type=version_of)
    parser.add_argument("--commit")
    parser.add_argument("--ca", type=os.path.abspath)
    parser.add_argument("--cert", action="append", default=[], type=certificate_fingerprint)
    parser.add_argument("--no-source", action="store_true")
    parser.add_argument("dist", nargs="?", default=os.path.join(ROOT, "dist"))
    args = parser.parse_args()
    if not os.path.isdir(args.dist):
        parser.exit(2, f"verify-release: no release folder {escaped(args.dist)}\n")
    args.dist = os.path.abspath(args.dist)
    return args


# DIST, read once.

def kind_of(mode):
    for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "not a plain file"


def read_plain(path):
    """The bytes of PATH when it is a plain file of at most LIMIT bytes, else what it is. It is
    looked at (lstat) before it is opened, and opened so that nothing put in its place since
    (a link, a FIFO) is followed or waited on."""
    try:
        before = os.lstat(path)
    except OSError as fault:
        return fault.strerror
    if not stat.S_ISREG(before.st_mode):
        return kind_of(before.st_mode)
    if before.st_size > LIMIT:
        return f"{before.st_size} bytes, over {LIMIT >> 20} MiB"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as fault:
        return fault.strerror
    with os.fdopen(fd, "rb") as f:
        now = os.fstat(fd)
        if not stat.S_ISREG(now.st_mode) or (now.st_dev, now.st_ino) != \
                (before.st_dev, before.st_ino):
            return "replaced while it was read"
        data = f.read(LIMIT + 1)
    if len(data) > LIMIT:
        return f"over {LIMIT >> 20} MiB"
    return data


def take(dist, copy):
    """Every entry of DIST: the bytes of each that may be one of the release's files, read once,
    or what it is instead of a plain file; any other entry is only named. Those files are
    written into COPY, a private folder, for the tools that take a path; no check reads DIST
    again, so nothing put in DIST meanwhile changes the verdict."""
    held, budget = {}, 4 * LIMIT
    for entry in sorted(os.listdir(dist)):
        if entry not in ("tolvar.exe", "BUILD-INFO.txt", "SHA256SUMS", "SHA256SUMS.asc") and \
                not re.fullmatch(r"tolvar-[0-9.]+(-windows-x64\.zip|\.tgz)", entry):
            held[entry] = "not one of the release's files"
            continue
        data = read_plain(os.path.join(dist, entry)) if budget > 0 else \
            f"not read: the files before it hold {4 * LIMIT >> 20} MiB"
        held[entry] = data
        if isinstance(data, bytes):
            budget -= len(data)
            with open(os.path.join(copy, entry), "xb") as f:
                f.write(data)
    return held


def plain(held, file):
    data = held.get(file)
    return data if isinstance(data, bytes) else None


def unread(held, file):
    """Why FILE of the release was not read: missing, or what it is instead of a plain file."""
    return f"{file}: missing" if file not in held else \
        f"{file}: {escaped(held[file])}, never read"


# The release's own account of itself.

def release_names(held):
    """The version and commit BUILD-INFO.txt names, the version the zip's name says, and the
    version the release names: the zip's, or BUILD-INFO.txt's when there is no one zip."""
    info_version, commit = build_info.names_of(plain(held, "BUILD-INFO.txt") or b"")
    zips = [f for f in held if re.fullmatch(r"tolvar-.*-windows-x64\.zip", f, re.S)]
    zip_version = zips[0][len("tolvar-"):-len("-windows-x64.zip")] if len(zips) == 1 else None
    version = next((v for v in (zip_version, info_version) if v and VERSION.fullmatch(v)), None)
    return version, zip_version, info_version, commit


def check_dist(held, files):
    """DIST: the release's own files, plain files all, and nothing beside them (such as a
    library planted next to the exe, which Windows would load from there)."""
    own = set(files) | {"SHA256SUMS", "SHA256SUMS.asc"}
    extra = [f for f in held if f not in own or plain(held, f) is None]
    missing = [f for f in files + ["SHA256SUMS"] if f not in held]
    signed = ", SHA256SUMS.asc" if plain(held, "SHA256SUMS.asc") is not None else ""
    if not extra and not missing:
        report("ok", f"DIST: {listing(files + ['SHA256SUMS'])}{signed} and nothing else")
        return
    text = []
    if extra:
        text.append(f"holds {listing(extra)}, not among the release's own files (or not plain)")
    strange = [f"{name(f)} is {escaped(held[f])}" for f in held if f in own and
               plain(held, f) is None]
    if strange:
        text.append(", ".join(strange) + ", never read")
    if missing:
        text.append(f"lacks {listing(missing)}")
    report("FAILED", "DIST: " + "; ".join(text))


def check_sums(held, files):
    """The checksums: each of the release's files named once, and every line of them right."""
    data = plain(held, "SHA256SUMS")
    if data is None:
        report("FAILED", f"SHA256SUMS: none that is a plain file, so nothing names "
                         f"{listing(files)}")
        return
    try:
        text = data.decode("utf-8")
    except UnicodeError:
        text = ""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    entries = [re.fullmatch(r"([0-9a-f]{64})  ([^/]+)", line, re.S) for line in lines]
    named = sorted(entry.group(2) for entry in entries if entry)
    if None in entries or named != sorted(files):
        report("FAILED", f"SHA256SUMS: does not name {listing(files)} once each (it names: "
                         f"{listing(named) or 'nothing'})")
        return
    unread_files = [entry.group(2) for entry in entries if plain(held, entry.group(2)) is None]
    failing = [entry.group(2) for entry in entries if entry.group(2) not in unread_files and
               hashlib.sha256(plain(held, entry.group(2))).hexdigest() != entry.group(1)]
    if failing or unread_files:
        report("FAILED", "SHA256SUMS: its lines do not all check: " + "; ".join(
            ([f"{listing(failing)} not as summed"] if failing else []) +
            [unread(held, file) for file in unread_files]))
    else:
        report("ok", f"SHA256SUMS: {listing(files)} match")


# OpenPGP signatures: SHA256SUMS.asc and the tags, by gpgv against the --signer keys alone.

def keyring_of(signers, folder):
    """A keyring holding the --signer keys and nothing else, exported by fingerprint from the
    user's keyring (GNUPGHOME), for gpgv: a key no --signer names, whatever its user ID says,
    cannot make a signature good. Returns its path and the fault, one of them None."""
    path = os.path.join(folder, "signers.gpg")
    home = os.environ.get("GNUPGHOME") or "~/.gnupg"
    missing, keys = [], b""
    for signer in signers:
        done = run(["gpg", "--batch", "--no-auto-key-locate", "--export", signer])
        if done.returncode is None:
            return None, f"gpg --export {signer} did not finish within {QUICK} s"
        if done.returncode != 0 or not done.stdout:
            missing.append(signer)
        keys += done.stdout
    if missing:
        return None, (f"not a good signature by a key in the keyring ({escaped(home)}): it "
                      f"holds no key {', '.join(missing)}, which --signer names; import the "
                      "publisher's key (gpg --import KEYFILE) and check that gpg --fingerprint "
                      "shows the fingerprint the publisher published apart from the download")
    with open(path, "wb") as f:
        f.write(keys)
    return path, None


def gpg_verify(signature, data, keyring, folder):
    """gpg's status lines (bytes) and its log for a detached signature of DATA: gpgv with
    KEYRING alone when there is one, else gpg with the user's keyring, whose verdict is only
    shown. The exit code is None when it did not finish in time."""
    paths = [os.path.join(folder, "signature"), os.path.join(folder, "data")]
    for path, contents in zip(paths, (signature, data)):
        with open(path, "wb") as f:
            f.write(contents)
    if keyring:
        home = tempfile.mkdtemp(dir=folder)  # gpgv's own defaults (trustedkeys.kbx) stay out
        done = run(["gpgv", "--keyring", keyring, "--status-fd", "1", *paths],
                   env=dict(os.environ, GNUPGHOME=home))
    else:
        done = run(["gpg", "--batch", "--no-auto-key-retrieve", "--status-fd", "1", "--verify",
                    *paths])
    for path in paths:
        os.remove(path)
    return done.returncode, done.stdout, done.stderr


VERDICTS = ("GOODSIG", "EXPSIG", "EXPKEYSIG", "REVKEYSIG", "BADSIG", "ERRSIG", "VALIDSIG")


def signatures_in(status):
    """gpg's status output as one dict a signature (from its NEWSIG), keyword to fields. Lines
    are split at LF alone, only lines that start with "[GNUPG:] " count, and fields are taken
    by their place: a user ID is the rest of its line, and decides nothing. None when a verdict
    keyword comes before any NEWSIG or twice for one signature."""
    found = []
    for line in status.split(b"\n"):
        if not line.startswith(b"[GNUPG:] "):
            continue
        fields = line[len(b"[GNUPG:] "):].split(b" ")
        keyword = fields[0].decode("ascii", "replace")
        if keyword == "NEWSIG":
            found.append({})
        elif keyword in VERDICTS:
            if not found or keyword in found[-1]:
                return None
            found[-1][keyword] = fields[1:]
    return found


def field(fields, at):
    """Field AT of a status line's fields (after its keyword), upper-cased, or ""."""
    return fields[at].decode("ascii", "replace").upper() if len(fields) > at else ""


def judge(code, status, signers):
    """gpg's verdict on signatures, judged: every signature good, none by a revoked or expired
    key, none expired itself, and each by a primary key that --signer names (gpg says "Good
    signature" and exits 0 for a revoked or expired key, so only the status lines count).
    Returns "good", "unnamed" (good, but no --signer given) or "bad", and what was found."""
    home = os.environ.get("GNUPGHOME")
    keyring = f" ({escaped(home)})" if home else ""
    if code is None:
        return "bad", f"gpg did not finish within {QUICK} s and was stopped"
    signatures = signatures_in(status)
    if signatures is None:
        return "bad", "gpg's status lines are not one verdict a signature"
    faults, good = [], []
    for found in signatures:
        user = next((escaped(b" ".join(found[k][1:])) for k in ("GOODSIG", "REVKEYSIG",
                                                               "EXPKEYSIG", "EXPSIG", "BADSIG")
                     if k in found), None) or "no name"
        valid = found.get("VALIDSIG", [])
        # The primary key's fingerprint, whichever of its subkeys made the signature.
        key = field(valid, 9)
        if not re.fullmatch(r"[0-9A-F]{40}|[0-9A-F]{64}", key):
            key = "unknown"
        # The key a signature names when gpg cannot check it: its fingerprint, or its ID.
        issuer = found.get("ERRSIG", [])
        named = field(issuer, 6) or field(issuer, 0)
        if "REVKEYSIG" in found:
            faults.append(f"a signature by a revoked key, {user}, {key} (gpg calls it good)")
        elif "EXPKEYSIG" in found:
            faults.append(f"a signature by an expired key, {user}, {key}")
        elif "EXPSIG" in found:
            faults.append(f"an expired signature by {user}, {key}")
        elif "ERRSIG" in found and signers and re.fullmatch(r"[0-9A-F]{16,64}", named) and \
                named not in signers:
            faults.append(f"a signature by key {named}, which no --signer names (only the "
                          "--signer keys are checked)")
        elif "GOODSIG" not in found or "BADSIG" in found or "ERRSIG" in found or \
                key == "unknown" or not field(found["GOODSIG"], 0) or \
                not field(valid, 0).endswith(field(found["GOODSIG"], 0)):
            # GOODSIG names the key that signed by its ID, VALIDSIG by its fingerprint.
            faults.append(f"not a good signature by a key in the keyring{keyring}")
        else:
            good.append((user, key))
    if not signatures or (code != 0 and not faults):
        faults.append(f"not a good signature by a key in the keyring{keyring}")
    if faults:
        count = f"of {len(signatures)} signatures, one is " if len(signatures) > 1 else ""
        return "bad", count + faults[0]
    found = "; ".join(f"a good signature by {user}, key {key}" for user, key in good)
    if not signers:
        return "unnamed", (f"{found}, but no --signer names the key to expect; once you know it "
                           f"is the publisher's, pass --signer {good[0][1]}")
    unnamed = [key for _, key in good if key not in signers]
    if unnamed:
        return "bad", f"{found}, which no --signer names"
    return "good", found


def check_signature(held, signers, keyring, folder):
    """The checksums' own signature, which --signer requires. Without --signer a good one is
    named but not taken: the release is checked as an unsigned one. KEYRING is the --signer
    keys' (a path), or why there is none."""
    signature = plain(held, "SHA256SUMS.asc")
    if signature is None and "SHA256SUMS.asc" in held:
        report("FAILED", f"SHA256SUMS.asc: {escaped(held['SHA256SUMS.asc'])}, not a plain file "
                         "(never read)")
        return
    if signature is None:
        if signers:
            report("FAILED", "SHA256SUMS.asc: none, where --signer asks for the publisher's "
                             "signature; nothing says who made these checksums")
        else:
            report("none", "SHA256SUMS.asc: none; the checksums are not signed")
        return
    if plain(held, "SHA256SUMS") is None:
        report("FAILED", "SHA256SUMS.asc: there is no SHA256SUMS (a plain file) for it to sign")
        return
    if signers and not keyring[0]:
        report("FAILED", f"SHA256SUMS.asc: {keyring[1]}")
        return
    code, status, log = gpg_verify(signature, plain(held, "SHA256SUMS"), keyring[0], folder)
    state, verdict = judge(code, status, signers)
    if state == "good":
        report("ok", f"SHA256SUMS.asc: {verdict}")
    elif state == "unnamed":
        report("none", f"SHA256SUMS.asc: not taken: {verdict}")
    else:
        report("FAILED", f"SHA256SUMS.asc: {verdict}")
        said(log)


def tags():
    """Every tag of the repository, refs/tags/NAME to (object id, object type), read as git
    writes them, NUL-separated, so that any name a ref may have is taken as it is; or None and
    what git said when it cannot read the repository (such as one owned by another user)."""
    done = git("for-each-ref", "--format=%(objectname) %(objecttype) %(refname)%00",
               "refs/tags/")
    if done.returncode != 0:
        return None, done
    found = {}
    for record in done.stdout.split(b"\0"):
        oid, _, rest = record.lstrip(b"\n").partition(b" ")
        kind, _, ref = rest.partition(b" ")
        if ref:
            found[ref.decode("utf-8", "surrogateescape")] = (oid.decode("ascii", "replace"),
                                                            kind.decode("ascii", "replace"))
    return found, done


def signed_tag(all_tags, tag, signers, keyring, folder):
    """The commit the tag refs/tags/TAG vouches for, and what its signature is, or None and the
    fault: only a tag object of that name, signed by a key --signer names, vouches."""
    if f"refs/tags/{tag}" not in all_tags:
        return None, (f"no tag {escaped(tag)} in {escaped(ROOT)}: fetch the publisher's tags "
                      "(git fetch --tags), or name the commit the release must be with --commit "
                      "and its full id")
    oid, kind = all_tags[f"refs/tags/{tag}"]
    if kind != "tag":
        return None, (f"the tag {escaped(tag)} is a lightweight one ({escaped(kind)} "
                      f"{escaped(oid)}), which no signature vouches for")
    done = git("cat-file", "tag", oid)
    if done.returncode != 0:
        return None, f"the tag {escaped(tag)}: {stopped(done, 'git cat-file')}"
    raw = done.stdout
    # As git reads a tag: object, type and tag, in that order, at its start.
    head = raw.split(b"\n\n", 1)[0].split(b"\n")
    fields = [line.partition(b" ") for line in head[:3]]
    values = {key: value for key, _, value in fields}
    if [key for key, _, _ in fields] != [b"object", b"type", b"tag"]:
        return None, (f"the tag object under refs/tags/{escaped(tag)} is not a tag as git "
                      f"writes one (it starts {escaped(raw[:60])})")
    if values[b"tag"] != tag.encode("utf-8", "surrogateescape"):
        return None, (f"the tag object under refs/tags/{escaped(tag)} calls itself "
                      f"{escaped(values[b'tag'])}")
    if values[b"type"] != b"commit" or not FULL_ID.fullmatch(values[b"object"].decode(
            "ascii", "replace")):
        return None, (f"the tag {escaped(tag)} names a {escaped(values[b'type'])}, not a "
                      "commit")
    # git's own reading: the signature starts at the last line that starts one.
    starts = [m.start() for m in re.finditer(rb"^" + re.escape(TAG_SIGNATURE), raw, re.M)]
    if not starts:
        return None, f"the tag {escaped(tag)} is not signed, so nothing vouches for its commit"
    if not keyring[0]:
        return None, f"the tag {escaped(tag)} (git tag -v {escaped(tag)}): {keyring[1]}"
    state, verdict = judge(*gpg_verify(raw[starts[-1]:], raw[:starts[-1]], keyring[0],
                                       folder)[:2], signers)
    if state != "good":
        return None, f"the tag {escaped(tag)} (git tag -v {escaped(tag)}): {verdict}"
    return values[b"object"].decode("ascii"), f"tag {escaped(tag)}, {verdict}"


def vouched(args, version, all_tags, keyring, folder):
    """The commit the user vouches for, by a signed tag or by its full id, and how; or None and
    why there is none. Names are read as refs/tags/NAME only: a branch, an abbreviated id or any
    name git would resolve can be made to mean another commit by whoever controls a mirror."""
    rev = args.commit
    if rev is not None and FULL_ID.fullmatch(rev.lower()):
        done = git("cat-file", "-t", rev.lower())
        if done.stdout.strip() != b"commit":
            return None, f"--commit {escaped(rev)} is no commit in {escaped(ROOT)}"
        return rev.lower(), f"--commit {escaped(rev)}"
    if rev is not None:
        tag = rev[len("refs/tags/"):] if rev.startswith("refs/tags/") else rev
        if f"refs/tags/{tag}" not in all_tags:
            return None, (f"--commit takes a commit's full 40-digit id or a signed tag; "
                          f"{escaped(rev)} is neither (a branch or an abbreviated id could mean "
                          "another commit)")
        if not args.signer:
            return None, (f"--commit {escaped(rev)} is a tag, and without --signer no signature "
                          "can vouch for it; pass --signer, or the commit's full id")
        commit, how = signed_tag(all_tags, tag, args.signer, keyring, folder)
        return commit, f"--commit {escaped(rev)}: {how}" if commit else how
    if not args.signer:
        return None, ("without --signer no signed tag vouches for a commit: pass --signer with "
                      "the publisher's key, or --commit with the full id of the commit you expect")
    if not version:
        return None, "the release names no version, so no tag; name the commit with --commit"
    return signed_tag(all_tags, f"v{version}", args.signer, keyring, folder)


def newer_tag(version, all_tags, signers, keyring, folder):
    """The newest version tag above VERSION that vouches for its commit, or the newest at all
    without --signer; a rollback to an older release shows in the note it gives."""
    mine = tuple(int(n) for n in VERSION.fullmatch(version).groups())
    newer = sorted((tuple(int(n) for n in found.groups()), ref[len("refs/tags/"):])
                   for ref in all_tags if (found := re.fullmatch(r"refs/tags/v([0-9]+)\.([0-9]+)"
                                                                 r"\.([0-9]+)", ref, re.ASCII)))
    for numbers, tag in reversed(newer):
        if numbers <= mine:
            break
        if not signers:
            return f"a tag of a newer version, {tag} (its signature not checked: no --signer)"
        if signed_tag(all_tags, tag, signers, keyring, folder)[0]:
            return f"a signed tag of a newer version, {tag}"
    return None


# The exe's Authenticode signature.

def offline_options():
    """The options that keep osslsigncode verify from fetching anything, by its version, or why
    none can. Up to 2.5 (Debian 12) it fetches nothing; 2.6 and 2.7 fetch the revocation lists
    a certificate's distribution points name and cannot be told not to; 2.8 brought
    -ignore-cdp, and 2.9 -ignore-crl, without which -ignore-cdp fails every certificate that
    names a distribution point."""
    done = run(["osslsigncode", "--version"])
    found = re.match(rb"osslsigncode ([0-9]+)\.([0-9]+)", done.stdout + done.stderr)
    if done.returncode is None:
        return stopped(done, "osslsigncode --version")
    if not found:
        return "osslsigncode --version names no version"
    version = (int(found[1]), int(found[2]))
    if version < (2, 6):
        return []
    if version < (2, 8):
        return (f"osslsigncode {version[0]}.{version[1]} fetches the revocation lists a "
                "certificate names and has no option to stop it; use 2.5 or 2.8 and later")
    return ["-ignore-cdp"] if version < (2, 9) else ["-ignore-cdp", "-ignore-crl"]


def check_authenticode(held, copy, ca, pins):
    data = plain(held, "tolvar.exe")
    if data is None:
        report("FAILED", unread(held, "tolvar.exe"))
        return
    try:
        if not pe_signature.certificate_table(data)[1]:
            if pins:
                report("FAILED", "tolvar.exe: no Authenticode signature, where --cert asks for "
                                 "one")
            else:
                report("none", "tolvar.exe: no Authenticode signature")
            return
        certificate = pe_signature.check(data)
    except (ValueError, IndexError, struct.error) as fault:
        report("FAILED", f"tolvar.exe: {escaped(str(fault))}")
        return
    # Offline: no CRL distribution point is fetched (a listener that never answers would hold
    # the check for ever) and no revocation list is asked for; the signature carries no
    # time-stamp to check. --cert pins the certificate instead.
    offline = offline_options()
    if isinstance(offline, str):
        report("FAILED", f"tolvar.exe: {offline}")
        return
    under = f" under the root in {escaped(ca)}" if ca else ""
    done = run(["osslsigncode", "verify", *offline, *(["-CAfile", ca] if ca else []),
                "-in", os.path.join(copy, "tolvar.exe")])
    if done.returncode is None:
        report("FAILED", f"tolvar.exe: osslsigncode verify did not finish within {QUICK} s and "
                         "was stopped")
        return
    log = done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")
    if done.returncode != 0 or "\nSignature verification: ok\n" not in log or \
            "\nNumber of verified signatures: 1\n" not in log:
        report("FAILED", f"tolvar.exe: the Authenticode signature does not verify{under}")
        said(log)
        return
    done = run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "compat"],
               input=certificate)
    if done.returncode != 0:
        report("FAILED", f"tolvar.exe: the signer's certificate cannot be read: "
                         f"{stopped(done, 'openssl x509')}")
        return
    subject = escaped(done.stdout.strip()).removeprefix("subject=")
    fpr = hashlib.sha256(certificate).hexdigest().upper()
    found = f"by {subject}, certificate SHA-256 {fpr}"
    if pins and fpr not in pins:
        report("FAILED", f"tolvar.exe: a valid Authenticode signature {found}, which no --cert "
                         "names")
    else:
        report("ok", f"tolvar.exe: one valid Authenticode signature {found}{under}")


def check_unsigned(held):
    """The unsigned exe: the signed one with its signature taken off, as BUILD-INFO.txt names
    it. Returns its bytes when it is that one."""
    unsigned = build_info.unsigned_of(plain(held, "BUILD-INFO.txt") or b"")
    if not unsigned:
        report("FAILED", "tolvar.exe: BUILD-INFO.txt names no unsigned tolvar.exe")
        return None
    exe = plain(held, "tolvar.exe")
    if exe is None:
        report("FAILED", unread(held, "tolvar.exe"))
        return None
    try:
        image = pe_signature.unsign(exe, unsigned)
    except (ValueError, IndexError, struct.error) as fault:
        report("FAILED", f"tolvar.exe: its signature cannot be taken off: {escaped(str(fault))}")
        return None
    if hashlib.sha256(image).hexdigest() != unsigned:
        report("FAILED", "tolvar.exe: without its signature it is not the unsigned exe of "
                         f"BUILD-INFO.txt ({unsigned})")
        return None
    report("ok", f"tolvar.exe: without its signature, the unsigned exe of BUILD-INFO.txt "
                 f"({unsigned})")
    return image


# The source.

def source_fault(args, names, expected, how):
    """Why the release is not the commit vouched for, with the version it holds; None when it
    is. Read with git cat-file alone: nothing of the commit runs."""
    version, zip_version, info_version, commit = names
    if args.version and version != args.version:
        return (f"the release is {version or 'of no version'}, not the {args.version} "
                "--version asks for")
    if not expected:
        return how
    if not commit:
        return "BUILD-INFO.txt names no version and commit"
    if commit != expected:
        return f"BUILD-INFO.txt names commit {commit}, not {expected} ({how})"
    if zip_version != info_version:
        return (f"the zip's name says {escaped(zip_version) if zip_version else 'no version'}, "
                f"BUILD-INFO.txt says {info_version}")
    done = git("cat-file", "blob", f"{expected}:VERSION")
    if done.stdout.decode("utf-8", "replace") != info_version + "\n":
        return f"commit {expected}'s VERSION is not {info_version}"
    return None


def first_line(mine, rebuilt):
    """The first line where a file is not its rebuilt self."""
    mine, rebuilt = mine.split(b"\n"), rebuilt.split(b"\n")
    line = next((i for i, (a, b) in enumerate(zip(mine, rebuilt)) if a != b),
                min(len(mine), len(rebuilt)))

    def text(lines):
        return f"'{escaped(lines[line][:70])}'" if line < len(lines) else "nothing"

    return f"line {line + 1} is {text(mine)}, where the rebuilt one has {text(rebuilt)}"


def differences(held, copy, rebuilt, files, unsigned, tmp):
    """Each file of the release (as it was read) that is not what the rebuilt release makes of
    it, with the first difference, in one statement each."""
    exe = os.path.join(copy, "tolvar.exe")
    found = []
    for file, kind in files:
        theirs = os.path.join(rebuilt, file)
        if not os.path.isfile(theirs):
            found.append(f"{file}: the commit's release has none")
            continue
        mine = plain(held, file)
        if kind == "exe":
            if read(theirs) != unsigned:
                found.append(f"{file}: the rebuilt one and DIST's without its signature "
                             f"{pe_signature.where(read(theirs), unsigned)}")
            continue
        if kind == "same":
            if read(theirs) != mine:
                found.append(f"{file}: {first_line(mine, read(theirs))}")
            continue
        packed = os.path.join(tmp, file)
        command = [os.path.join(HERE, "repack_release.py"), theirs, exe, packed] if \
            kind == "zip" else [os.path.join(HERE, "pack_npm.py"), "--replace-exe", theirs,
                                exe, packed]
        done = run(CLEAN_PYTHON + command, PACK)
        if done.returncode != 0:
            found.append(f"{file}: DIST's tolvar.exe cannot be put in the rebuilt one: "
                         f"{escaped(done.stderr.strip()) or stopped(done, 'packing')}")
        elif read(packed) != mine:
            where = repack_release.where if kind == "zip" else pack_npm.where
            found.append(f"{file}: {escaped(where(mine, read(packed)))}")
    return found


def rebuild(held, copy, files, expected, how, version, unsigned, tmp):
    """The commit cloned from this repository into a folder of its own and released there, and
    the release as it was read held to what it made."""
    source = os.path.join(tmp, "source")
    steps = [["git", "clone", "-q", "--no-local", "--no-checkout", ROOT, source],
             ["git", "-C", source, "fetch", "-q", ROOT, expected],
             ["git", "-C", source, "-c", "advice.detachedHead=false", "checkout", "-q",
              "--detach", expected]]
    for step in steps:
        done = run(step, CLONE)
        if done.returncode != 0:
            report("FAILED", f"source: commit {expected} cannot be cloned from "
                             f"{escaped(ROOT)}" + (f" (git did not finish within {CLONE} s)"
                                                   if done.returncode is None else ""))
            said(done.stderr)
            return
    done = run([os.path.join(source, "scripts", "release")], RELEASE)
    if done.returncode != 0:
        report("FAILED", f"source: releasing commit {expected} ({how}) again failed" +
               (f" (stopped after {RELEASE} s)" if done.returncode is None else ""))
        said(done.stdout + done.stderr)
        return
    rebuilt = os.path.join(source, "dist")
    found = differences(held, copy, rebuilt, files, unsigned, tmp)
    if not found:
        report("ok", f"source: version {version}, commit {expected} ({how}) releases "
                     f"{listing(f for f, _ in files)} byte for byte (the zip and the "
                     "package with DIST's tolvar.exe in them)")
        return
    report("FAILED", f"source: version {version}, commit {expected} ({how}) releases "
                     + "; ".join("another " + text for text in found))
    # Different tools show in the tool lines; the same tools point at the files themselves.
    here = build_info.tool_lines(read(os.path.join(rebuilt, "BUILD-INFO.txt")))
    there = build_info.tool_lines(plain(held, "BUILD-INFO.txt"))
    if here != there:
        emit("          built here with other tools than BUILD-INFO.txt names "
             "(< here, > release):")
        said("\n".join([f"< {line}" for line in here if line not in there] +
                       [f"> {line}" for line in there if line not in here]), 20)
    if shutil.which("diffoscope") and read(os.path.join(rebuilt, "tolvar.exe")) != unsigned:
        image = os.path.join(tmp, "unsigned.exe")
        with open(image, "wb") as f:
            f.write(unsigned)
        done = run(["diffoscope", os.path.join(rebuilt, "tolvar.exe"), image], PACK)
        said(done.stdout + done.stderr, 40)


def main():
    # Whatever the locale, a line is written: anything left that it cannot encode is escaped.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    # git works on this clone alone, as it is: no GIT_DIR, GIT_WORK_TREE, GIT_CONFIG_* or other
    # setting of the caller's reaches it, nor the commands of the release run again.
    for variable in [v for v in os.environ if v.startswith("GIT_")]:
        del os.environ[variable]
    args = arguments()
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        report("FAILED", f"tools: {listing(missing)} not found (PATH), which the checks run; "
                         "nothing was checked (on Debian: apt-get install "
                         f"{' '.join(TOOLS[tool] for tool in missing)})")
        return summary(args, None)
    # gpg runs from other folders (git's, a temporary one): a relative keyring would move.
    if os.environ.get("GNUPGHOME"):
        os.environ["GNUPGHOME"] = os.path.abspath(os.environ["GNUPGHOME"])
    with tempfile.TemporaryDirectory(prefix="verify-release.") as tmp:
        copy, work = os.path.join(tmp, "release"), os.path.join(tmp, "work")
        os.mkdir(copy, 0o700)
        os.mkdir(work, 0o700)
        return verify(args, take(args.dist, copy), copy, work, tmp)


def verify(args, held, copy, work, tmp):
    names = release_names(held)
    version = names[0]
    files = own_files(version or "VERSION")
    file_names = [file for file, _ in files]
    keyring = keyring_of(args.signer, work) if args.signer else (None, None)
    check_dist(held, file_names)
    check_sums(held, file_names)
    check_signature(held, args.signer, keyring, work)
    check_authenticode(held, copy, args.ca, args.cert)
    unsigned = check_unsigned(held)
    if args.no_source:
        return summary(args, None)
    all_tags, listed = tags()
    if all_tags is None:
        report("FAILED", f"source: git cannot read the tags of {escaped(ROOT)} "
                         f"({stopped(listed, 'git for-each-ref')}); nothing was released")
        said(listed.stderr)
        return summary(args, None)
    expected, how = vouched(args, version, all_tags, keyring, work)
    fault = source_fault(args, names, expected, how)
    if fault:
        report("FAILED", f"source: {fault}; nothing was released")
    elif "FAILED" in verdicts:
        report("skipped", f"source: version {version}, commit {expected} ({how}) not released "
                          "again, since a line above failed")
    else:
        rebuild(held, copy, files, expected, how, version, unsigned, tmp)
    newer = newer_tag(version, all_tags, args.signer, keyring, work) if version else None
    if newer:
        emit(f"          note: this repository has {newer}; this release is {version} "
             "(an older release may be what you want; --version demands one)")
    return summary(args, f"tolvar {version}, commit {expected}")


def summary(args, release):
    """The last line: the verdict on the whole, which says UNSIGNED rather than VERIFIED when no
    signature vouched for the release."""
    failed = verdicts.count("FAILED")
    if failed:
        emit(f"NOT VERIFIED: {failed} {'line' if failed == 1 else 'lines'} failed; do not "
             "take this release for the publisher's")
    elif not release:
        emit("NOT VERIFIED: every line passed, but the source was not checked (--no-source)")
    elif args.signer:
        emit(f"VERIFIED: {release}, signed by a key --signer names and released again byte for "
             "byte")
    else:
        emit(f"UNSIGNED: checked against the commit only ({release}, as --commit names it); "
             "no signature says who published it")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
