"""Signed PE images changed as an attacker would change them, for release.signing: a signature
whose PKCS #7 structure is rebuilt with its signer twice, data after the certificate table,
and an image whose PE checksum needs its carries folded more than once."""
import struct


def security_directory(exe):
    """File offset of the PE32+ image's security directory entry (the certificate table's)."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    return pe + 24 + 112 + 8 * 4


def checksum(exe):
    """The image's PE checksum, as Windows computes it: 16-bit words summed with their carries
    folded in at each step, the checksum field left out, plus the file's length; and the
    offset of the field."""
    at = struct.unpack_from("<I", exe, 0x3C)[0] + 24 + 64
    data = bytes(exe[:at]) + bytes(4) + bytes(exe[at + 4:]) + bytes(len(exe) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(exe), at


def with_checksum(exe):
    exe = bytearray(exe)
    total, at = checksum(exe)
    struct.pack_into("<I", exe, at, total)
    return bytes(exe)


def der(data, at):
    """The DER element at AT: its tag, where its contents start, and where it ends."""
    tag, size = data[at], data[at + 1]
    at += 2
    if size & 0x80:
        count = size & 0x7F
        size = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + size


def children(data, start, end):
    found = []
    while start < end:
        tag, inside, stop = der(data, start)
        found.append((tag, start, inside, stop))
        start = stop
    return found


def encode(tag, contents):
    size = len(contents)
    if size < 0x80:
        return bytes([tag, size]) + contents
    length = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + contents


def with_table(exe, signature):
    """EXE with its certificate table replaced by one entry holding SIGNATURE (padded to 8
    bytes), the security directory pointing at it and the checksum made again."""
    exe = bytearray(exe)
    at, _ = struct.unpack_from("<II", exe, security_directory(exe))
    entry = struct.pack("<IHH", 8 + len(signature), 0x200, 2) + signature
    entry += bytes(-len(entry) % 8)
    image = exe[:at] + entry
    struct.pack_into("<II", image, security_directory(image), at, len(entry))
    return with_checksum(image)


def signer_twice(exe):
    """EXE with its one SignerInfo held twice in the signature's set of signers, every length
    around it made again: ContentInfo { type, [0] { SignedData { ..., SET { info, info } } } }."""
    at, size = struct.unpack_from("<II", exe, security_directory(exe))
    length = struct.unpack_from("<I", exe, at)[0]
    signature = bytes(exe[at + 8:at + length])
    _, start, end = der(signature, 0)
    kind, explicit = children(signature, start, end)
    _, _, inside, stop = explicit
    (_, _, data_start, data_end), = children(signature, inside, stop)
    fields = children(signature, data_start, data_end)
    _, _, set_start, set_end = fields[-1]
    info = signature[set_start:set_end]
    before = signature[fields[0][1]:fields[-1][1]]
    signed_data = encode(0x30, before + encode(0x31, info + info))
    content = signature[kind[1]:kind[3]] + encode(0xA0, signed_data)
    return with_table(exe, encode(0x30, content))


def data_after_table(exe, count=4096):
    """EXE with COUNT bytes after its certificate table, which the security directory does not
    cover, and the checksum made again."""
    return with_checksum(bytes(exe) + b"after the table" * (count // 15) +
                         bytes(count % 15))


def needing_a_second_fold(exe):
    """EXE with a word of its DOS stub (which nothing reads) set so that its words sum to a
    total whose low 16 bits are all ones: its carries, folded in once, leave a carry again,
    and a checksum that folds once is 0xFFFF off. Its checksum made again."""
    image = bytearray(exe)
    at = 0x40
    struct.pack_into("<H", image, at, 0)
    field = checksum(image)[1]
    data = bytes(image[:field]) + bytes(4) + bytes(image[field + 4:]) + bytes(len(image) % 2)
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    struct.pack_into("<H", image, at, (total | 0xFFFF) - total)
    total |= 0xFFFF
    assert total >> 16 and (total & 0xFFFF) + (total >> 16) > 0xFFFF
    return with_checksum(image)
