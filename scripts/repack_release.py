#!/usr/bin/env python3
"""Writes the release zip again with another tolvar.exe (the signed one) in it: the same members
in the same order, with the same names, times, attributes, compression and extra fields, written
as pack_release.py writes them; only the exe's bytes, and so its CRC and sizes, change.
    repack_release.py OLD-ZIP TOLVAR.EXE NEW-ZIP"""
import sys
import zipfile


def main(old_zip, exe, new_zip):
    with open(exe, "rb") as f:
        signed = f.read()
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
            new.writestr(copy, data, compress_type=info.compress_type, compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
