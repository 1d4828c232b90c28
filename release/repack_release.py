#!/usr/bin/env python3
"""Writes the release zip again with another tolvar.exe (the signed one) in it: the same members
in the same order, with the same names, times, attributes, compression and extra fields, written
as pack_release.py writes them; only the exe's bytes, and so its CRC and sizes, change. `where`
says where a zip first differs from the one it should be, reading both from their raw bytes, so
that what one unzip or another would extract (every local entry, not only those the central
directory lists) is seen.
    repack_release.py OLD-ZIP TOLVAR.EXE NEW-ZIP
    repack_release.py where ZIP REBUILT-ZIP"""
import struct
import sys
import zipfile
import zlib

from pack_release import add
from toolkit import read

LOCAL, CENTRAL, END = b"PK\x03\x04", b"PK\x01\x02", b"PK\x05\x06"


def repack(old_zip, exe, new_zip):
    signed = read(exe)
    with zipfile.ZipFile(old_zip) as old, zipfile.ZipFile(new_zip, "w") as new:
        names = [info.filename for info in old.infolist()]
        if names.count("tolvar.exe") != 1:
            sys.exit(f"repack_release.py: {old_zip} does not hold one tolvar.exe: {names}")
        for info in old.infolist():
            copy = zipfile.ZipInfo(info.filename, date_time=info.date_time)
            for field in ("create_system", "create_version", "extract_version", "external_attr",
                          "internal_attr", "compress_type", "extra", "comment"):
                setattr(copy, field, getattr(info, field))
            data = signed if info.filename == "tolvar.exe" else old.read(info)
            add(new, copy, data)


def entries(data):
    """The central directory's entries and the local entries found by walking the file from its
    start, each as a dict; raises ValueError where the bytes are no zip of the kind written."""
    end = data.rfind(END, max(0, len(data) - 22 - 0xFFFF))
    if end < 0 or end + 22 > len(data):
        raise ValueError("no end of central directory record")
    disk, _, count_here, count, cd_size, cd_at, comment = struct.unpack_from("<HHHHIIH", data,
                                                                              end + 4)
    if 0xFFFF in (count, count_here) or 0xFFFFFFFF in (cd_size, cd_at):
        raise ValueError("a zip64 archive")
    central, at = [], cd_at
    for _ in range(count):
        if data[at:at + 4] != CENTRAL:
            raise ValueError(f"central directory entry {len(central) + 1} is not at {at:#x}")
        head = data[at:at + 46]
        n, e, c = struct.unpack_from("<HHH", head, 28)
        local_at = struct.unpack_from("<I", head, 42)[0]
        name = data[at + 46:at + 46 + n].decode("utf-8", "replace")
        if 0xFFFFFFFF in struct.unpack_from("<II", head, 20) or local_at == 0xFFFFFFFF:
            raise ValueError(f"the central directory's {name} is a zip64 entry")
        central.append({"name": name,
                        "local_at": local_at, "record": data[at:at + 46 + n + e + c]})
        at += 46 + n + e + c
    if at != end:
        raise ValueError(f"{end - at} bytes between the central directory and its end record")
    local, at = [], 0
    while at < cd_at:
        if data[at:at + 4] != LOCAL:
            raise ValueError(f"{cd_at - at} bytes at {at:#x} that are no local entry")
        flags, method, _, _, crc, size, full, n, e = struct.unpack_from("<HHHHIIIHH", data,
                                                                         at + 6)
        if flags & 0x08:
            raise ValueError(f"the local entry at {at:#x} has a data descriptor")
        if 0xFFFFFFFF in (size, full):
            name = data[at + 30:at + 30 + n].decode("utf-8", "replace")
            raise ValueError(f"the local entry {name} at {at:#x} is a zip64 entry")
        start = at + 30 + n + e
        local.append({"name": data[at + 30:at + 30 + n].decode("utf-8", "replace"), "at": at,
                      "method": method, "crc": crc, "header": data[at:start],
                      "raw": data[start:start + size]})
        at = start + size
    return central, local, data[end:]


def contents(entry):
    if entry["method"] == 0:
        return entry["raw"]
    if entry["method"] == 8:
        return zlib.decompress(entry["raw"], -15)
    return None


def where(data, rebuilt):
    """The first way DATA is not REBUILT, in words; None when they are the same bytes."""
    if data == rebuilt:
        return None
    try:
        central, local, end = entries(data)
    except (ValueError, struct.error, UnicodeError) as fault:
        return f"it is not a plain zip: {fault}"
    want_central, want_local, want_end = entries(rebuilt)
    listed = {entry["local_at"]: entry["name"] for entry in central}
    for entry in local:
        if listed.get(entry["at"]) != entry["name"]:
            return (f"a local entry {entry['name']} at {entry['at']:#x} that the central "
                    "directory does not list")
    names = [entry["name"] for entry in central]
    for name in names:
        if names.count(name) > 1:
            return f"it holds {name} {names.count(name)} times"
    found = {entry["at"] for entry in local}
    for entry in central:
        if entry["local_at"] not in found:
            return f"the central directory's {entry['name']} points at no local entry"
    want_names = [entry["name"] for entry in want_central]
    for i, (name, want) in enumerate(zip(names + [None] * len(want_names),
                                         want_names + [None] * len(names))):
        if name == want:
            continue
        if name is None:
            return f"it lacks {want}, which the rebuilt zip holds"
        if name not in want_names:
            return f"it holds {name} (entry {i + 1}), which the rebuilt zip does not"
        if want not in names:
            return f"it lacks {want}, which the rebuilt zip holds"
        return f"its entries are in another order: {name} is entry {i + 1}, where {want} is"
    by_at = {entry["at"]: entry for entry in local}
    want_by_at = {entry["at"]: entry for entry in want_local}
    for entry, want in zip(central, want_central):
        mine, theirs = by_at[entry["local_at"]], want_by_at[want["local_at"]]
        if contents(mine) != contents(theirs):
            return f"{entry['name']} differs"
        if mine["raw"] != theirs["raw"]:
            return f"{entry['name']} is compressed otherwise (the same contents)"
        if mine["header"] != theirs["header"]:
            return f"{entry['name']}'s local header differs"
        if entry["record"][:42] != want["record"][:42] or \
                entry["record"][46:] != want["record"][46:]:
            return f"{entry['name']}'s central directory entry differs"
    if end != want_end:
        return "the end of the central directory (or the zip's comment) differs"
    first = next((i for i, (a, b) in enumerate(zip(data, rebuilt)) if a != b),
                 min(len(data), len(rebuilt)))
    return f"the bytes first differ at offset {first:#x}"


def main(args):
    if len(args) == 3 and args[0] == "where":
        said = where(read(args[1]), read(args[2]))
        print(said or "the same bytes")
        return 0 if said is None else 1
    if len(args) == 3:
        repack(*args)
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
