#!/usr/bin/env python3
"""Writes the release zip so that the same inputs always give the same bytes: members in a
fixed order, each with a fixed time (1980-01-01 00:00), the same attributes and the same
compression, whatever the files' times, owners, modes or the build folder.
    pack_release.py ZIP VERSION TOLVAR.EXE LICENSE README [EXAMPLE...]
The executable goes in as it is. README is README.md, whose sections for callers become
README.txt as plain text that names VERSION as its release (release/readme_txt.py), or a text
file taken as it is. LICENSE and README.txt get Windows line ends, and README.txt a UTF-8
byte-order mark, so that every Windows editor shows its Chinese summary. The examples go in
under examples/ as they are, sorted by name, whatever order the shell gave them in."""
import os
import sys
import zipfile

from readme_txt import readme_text
from toolkit import read

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def windows_text(data, mark=False):
    text = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return (b"\xef\xbb\xbf" if mark else b"") + text


def member(name, data):
    info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    info.create_system = 0  # MS-DOS attributes, as a Windows archiver writes them
    info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
    info.compress_type = zipfile.ZIP_DEFLATED
    return info, data


def add(archive, info, data):
    """A member as every zip of a release is written: its own compression (deflate) at level 9,
    by the zlib of Debian's Python, so that the signed zip is written as the unsigned one was."""
    archive.writestr(info, data, compress_type=info.compress_type, compresslevel=9)


def main(zip_path, version, exe, license_file, readme, *examples):
    guide = read(readme)
    if readme.endswith(".md"):
        guide = readme_text(guide.decode("utf-8"), version).encode("utf-8")
    members = [member("tolvar.exe", read(exe)),
               member("LICENSE", windows_text(read(license_file))),
               member("README.txt", windows_text(guide, mark=True))]
    for path in sorted(examples, key=lambda p: os.path.basename(p).encode()):
        members.append(member("examples/" + os.path.basename(path), read(path)))
    with zipfile.ZipFile(zip_path, "w") as archive:
        for info, data in members:
            add(archive, info, data)


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    main(*sys.argv[1:])
