#!/usr/bin/env python3
"""An Authenticode signature in a PE image, read and taken off with nothing but the headers:
    pe_signature.py signed EXE              exit 0 when EXE carries a certificate table
    pe_signature.py unsign EXE OUT [SHA256] the image with its signature taken off
    pe_signature.py where A B               where two images first differ
Signing appends a certificate table (after zero padding to 8 bytes), points the security
directory at it and fills in the checksum. unsign removes the table and the padding and puts the
security directory and the checksum back as the build left them (zero); when the padding cannot
be told from zeros the build left at the end, SHA256 (the unsigned image's) decides."""
import hashlib
import struct
import sys

SECURITY = 4  # the data directory entry that holds the certificate table


def headers(data):
    """Offsets of the optional header, its checksum and security directory, and the sections."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    table = optional + optional_size
    found = []
    for i in range(sections):
        name, _, _, raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + 40 * i)
        found.append((name.rstrip(b"\0").decode("ascii", "replace"), raw_at, raw_size))
    return {"pe": pe, "optional": optional, "checksum": optional + 64,
            "directories": directories, "security": directories + 8 * SECURITY,
            "table": table, "table_end": table + 40 * sections, "sections": found}


def certificate_table(data):
    at, size = struct.unpack_from("<II", data, headers(data)["security"])
    return at, size


def unsign(data, sha256=None):
    at, size = certificate_table(data)
    if size == 0:
        return data
    if at + size != len(data):
        raise ValueError(f"the certificate table ({size} bytes at {at:#x}) is not at the end "
                         f"of the {len(data)}-byte file")
    image = bytearray(data[:at])
    place = headers(data)
    struct.pack_into("<II", image, place["security"], 0, 0)
    struct.pack_into("<I", image, place["checksum"], 0)
    # The table starts 8-byte aligned; up to 7 zero bytes before it may be padding.
    candidates = [bytes(image[:at - pad]) for pad in range(8)
                  if pad <= at and not any(image[at - pad:at])]
    if sha256:
        for candidate in candidates:
            if hashlib.sha256(candidate).hexdigest() == sha256:
                return candidate
    return candidates[0]


def region(data, offset):
    """Names the part of an image that holds a file offset."""
    place = headers(data)
    for name, raw_at, raw_size in place["sections"]:
        if raw_at <= offset < raw_at + raw_size:
            return f"section {name} (+{offset - raw_at:#x})"
    if offset < 0x40:
        return "the DOS header"
    if offset < place["pe"]:
        return "the DOS stub"
    if offset < place["optional"]:
        return "the COFF file header"
    if place["checksum"] <= offset < place["checksum"] + 4:
        return "the optional header's checksum"
    if place["directories"] <= offset < place["table"]:
        return f"data directory {(offset - place['directories']) // 8}"
    if offset < place["table"]:
        return "the optional header"
    if offset < place["table_end"]:
        return f"the section table (entry {(offset - place['table']) // 40})"
    return "the headers' padding" if offset < min(
        (raw_at for _, raw_at, _ in place["sections"] if raw_at), default=0) else \
        "past the last section"


def where(a, b):
    if a == b:
        return "the same bytes"
    first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    count = sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))
    sizes = f"{len(a)} and {len(b)} bytes" if len(a) != len(b) else f"both {len(a)} bytes"
    inside = region(a, first) if first < len(a) else "past the end of the first"
    return f"first differ at offset {first:#x}, in {inside}; {count} bytes differ ({sizes})"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(args):
    if len(args) == 2 and args[0] == "signed":
        return 0 if certificate_table(read(args[1]))[1] else 1
    if len(args) in (3, 4) and args[0] == "unsign":
        with open(args[2], "wb") as f:
            f.write(unsign(read(args[1]), args[3] if len(args) == 4 else None))
        return 0
    if len(args) == 3 and args[0] == "where":
        print(where(read(args[1]), read(args[2])))
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (ValueError, struct.error) as fault:
        sys.exit(f"pe_signature.py: {fault}")
