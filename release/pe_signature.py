#!/usr/bin/env python3
"""An Authenticode signature in a PE image, read and taken off with nothing but the headers:
    pe_signature.py signed EXE              exit 0 when EXE carries a certificate table
    pe_signature.py check EXE CERT-OUT      exit 0 when EXE carries one signature and no more
    pe_signature.py unsign EXE OUT [SHA256] the image with its signature taken off
    pe_signature.py where A B               where two images first differ
Signing appends a certificate table (after zero padding to 8 bytes), points the security
directory at it and fills in the checksum. check holds the image to that alone: one
certificate entry, a PKCS #7 signature and fewer than 8 bytes of zero padding, the signature
holding the fields signing writes and no others: one signer, no unauthenticated attributes (no
signature nested in it, which Windows would not judge while osslsigncode passes an image when
any one verifies; no time-stamp; no blob), no revocation lists; nothing in the table after it,
and the checksum right; it writes the signer's certificate (DER) to CERT-OUT. unsign removes
the table and the padding and puts the security directory and the checksum back as the build
left them (zero); when the padding cannot be told from zeros the build left at the end, SHA256
(the unsigned image's) decides."""
import hashlib
import struct
import sys

from toolkit import read

SECURITY = 4  # the data directory entry that holds the certificate table
# DER object identifiers, as their encoded contents.
SIGNED_DATA = bytes.fromhex("2a864886f70d010702")  # 1.2.840.113549.1.7.2
NESTED_SIGNATURE = bytes.fromhex("2b060104018237020401")  # 1.3.6.1.4.1.311.2.4.1
TIME_STAMPS = (bytes.fromhex("2b060104018237030301"),  # 1.3.6.1.4.1.311.3.3.1, RFC 3161
               bytes.fromhex("2a864886f70d010906"))  # 1.2.840.113549.1.9.6, countersignature
# The fields of SignedData and of its SignerInfo as signing writes them, by DER tag: version,
# digest algorithms, content, certificates, signer infos; version, issuer and serial, digest
# algorithm, authenticated attributes, signature algorithm, signature.
SIGNED_DATA_FIELDS = [0x02, 0x31, 0x30, 0xA0, 0x31]
SIGNER_INFO_FIELDS = [0x02, 0x30, 0x30, 0xA0, 0x30, 0x04]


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


def checksum(data):
    """The PE checksum of an image: its 16-bit words summed with the carries folded in, the
    checksum field itself left out, plus the file's length."""
    at = headers(data)["checksum"]
    padded = data[:at] + bytes(4) + data[at + 4:] + bytes(len(data) % 2)
    total = sum(struct.unpack(f"<{len(padded) // 2}H", padded))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def der(data, at, end):
    """The tag of the DER element at AT and where its contents start and end."""
    if at + 2 > end:
        raise ValueError("the signature ends inside a DER header")
    tag, size = data[at], data[at + 1]
    at += 2
    if size & 0x80:
        count = size & 0x7F
        if not 1 <= count <= 4 or at + count > end:
            raise ValueError("the signature has a DER length that is not definite")
        size = int.from_bytes(data[at:at + count], "big")
        at += count
    if at + size > end:
        raise ValueError("a DER element of the signature runs past its end")
    return tag, at, at + size


def elements(data, at, end):
    """The DER elements from AT to END, each as (tag, start, contents start, end)."""
    found = []
    while at < end:
        tag, start, stop = der(data, at, end)
        found.append((tag, at, start, stop))
        at = stop
    return found


def unauthenticated(data, start, stop):
    """Why the unauthenticated attributes from START to STOP are refused: what they hold."""
    kinds = []
    for _, _, a, b in elements(data, start, stop):
        kind = elements(data, a, b)[0]
        kinds.append(data[kind[2]:kind[3]])
    if NESTED_SIGNATURE in kinds:
        return "another signature is nested in the signature; Windows shows the first one alone"
    if any(kind in TIME_STAMPS for kind in kinds):
        return ("the signature carries a time-stamp, which signing does not add and nothing "
                "here checks")
    count = "an unauthenticated attribute" if len(kinds) == 1 else \
        f"{len(kinds)} unauthenticated attributes"
    return f"the signature carries {count} (data no signature covers), which signing does not add"


def signer_certificate(data):
    """The certificate of the one signer of an Authenticode PKCS #7 SignedData in DATA, which
    holds nothing else; raises ValueError where it holds another signature or more bytes."""
    tag, start, end = der(data, 0, len(data))
    # Signing pads the structure with zeros to 8 bytes, inside the entry or after it.
    if tag != 0x30 or len(data) - end >= 8 or any(data[end:]):
        raise ValueError("the signature is not one DER structure followed by zero padding")
    content = elements(data, start, end)
    if len(content) != 2 or content[0][0] != 0x06 or \
            data[content[0][2]:content[0][3]] != SIGNED_DATA or content[1][0] != 0xA0:
        raise ValueError("the signature is not PKCS #7 signed data")
    inner = elements(data, content[1][2], content[1][3])
    if len(inner) != 1 or inner[0][0] != 0x30:
        raise ValueError("the signature's signed data is not one structure")
    fields = elements(data, inner[0][2], inner[0][3])
    if [f[0] for f in fields] != SIGNED_DATA_FIELDS:
        raise ValueError("the signature's signed data does not hold one list of certificates "
                         "and one of signers, and nothing else (fields "
                         f"{' '.join(f'{f[0]:#04x}' for f in fields)})")
    certificates, signers = fields[3], fields[4]
    infos = elements(data, signers[2], signers[3])
    if len(infos) != 1:
        raise ValueError(f"the signature has {len(infos)} signers, not one")
    info = elements(data, infos[0][2], infos[0][3])
    for tag, _, start, stop in info:
        if tag == 0xA1:
            raise ValueError(unauthenticated(data, start, stop))
    if [f[0] for f in info] != SIGNER_INFO_FIELDS:
        raise ValueError("the signature's signer holds other fields than signing writes "
                         f"({' '.join(f'{f[0]:#04x}' for f in info)})")
    # The signer names its certificate by issuer and serial number, in that order.
    wanted = data[info[1][2]:info[1][3]]
    for _, at, start, stop in elements(data, certificates[2], certificates[3]):
        tbs = elements(data, *elements(data, start, stop)[0][2:4])
        first = 1 if tbs[0][0] == 0xA0 else 0  # the version, when not 1
        serial, issuer = tbs[first], tbs[first + 2]
        if data[issuer[1]:issuer[3]] + data[serial[1]:serial[3]] == wanted:
            return data[at:stop]
    raise ValueError("the signature holds no certificate of its signer")


def check(data):
    """The signer's certificate of the one Authenticode signature in DATA, which must carry it
    as signing leaves it and nothing more; raises ValueError naming what else it found."""
    at, size = certificate_table(data)
    if size == 0:
        raise ValueError("no Authenticode signature")
    if at + size != len(data):
        raise ValueError(f"the certificate table ({size} bytes at {at:#x}) is not at the end "
                         f"of the {len(data)}-byte file")
    length, revision, kind = struct.unpack_from("<IHH", data, at)
    if (length + 7) // 8 * 8 != size or revision != 0x200 or kind != 2:
        raise ValueError(f"the certificate table ({size} bytes) is not one PKCS #7 entry of "
                         f"its length: the first entry is {length} bytes, revision "
                         f"{revision:#x}, type {kind}")
    certificate = signer_certificate(data[at + 8:at + size])
    stated, computed = struct.unpack_from("<I", data, headers(data)["checksum"])[0], \
        checksum(data)
    if stated != computed:
        raise ValueError(f"the PE checksum is {stated:#010x}, where the image sums to "
                         f"{computed:#010x}")
    return certificate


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


def main(args):
    if len(args) == 2 and args[0] == "signed":
        return 0 if certificate_table(read(args[1]))[1] else 1
    if len(args) == 3 and args[0] == "check":
        certificate = check(read(args[1]))
        with open(args[2], "wb") as f:
            f.write(certificate)
        return 0
    if len(args) in (3, 4) and args[0] == "unsign":
        # Taken off first: a failure leaves no file behind to be taken for the image.
        image = unsign(read(args[1]), args[3] if len(args) == 4 else None)
        with open(args[2], "wb") as f:
            f.write(image)
        return 0
    if len(args) == 3 and args[0] == "where":
        print(where(read(args[1]), read(args[2])))
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (ValueError, struct.error, IndexError) as fault:
        sys.exit(f"pe_signature.py: {fault}")
