"""Tiny DICOM files for the tests, composed element by element."""
import struct

EXPLICIT_LE = "1.2.840.10008.1.2.1"
IMPLICIT_LE = "1.2.840.10008.1.2"
LONG_VRS = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV"}


def pad(value, vr):
    if len(value) % 2:
        value += b"\0" if vr in ("UI", "OB", "UN") else b" "
    return value


def explicit(group, element, vr, value, length=None):
    """One explicit-VR little-endian element; `length` overrides the value's own."""
    length = len(value) if length is None else length
    if vr in LONG_VRS:
        return struct.pack("<HH2sHI", group, element, vr.encode(), 0, length) + value
    return struct.pack("<HH2sH", group, element, vr.encode(), length) + value


def implicit(group, element, value, length=None):
    return struct.pack("<HHI", group, element, len(value) if length is None else length) + value


def text(group, element, vr, value):
    return explicit(group, element, vr, pad(value.encode("latin-1") if isinstance(value, str) else value, vr))


def us(group, element, number):
    return explicit(group, element, "US", struct.pack("<H", number))


def file_bytes(body, syntax=EXPLICIT_LE):
    """Preamble, DICM and a file meta group naming `syntax`, then `body`."""
    meta = text(0x0002, 0x0010, "UI", syntax)
    meta = explicit(0x0002, 0x0000, "UL", struct.pack("<I", len(meta))) + meta
    return bytes(128) + b"DICM" + meta + body


def native_image(rows, columns, frames, bits=8, samples=1, pixel=None):
    """An explicit little-endian image of `frames` frames, pixel bytes as given or a ramp."""
    size = rows * columns * samples * (bits // 8) * frames
    if pixel is None:
        pixel = bytes(i % 251 for i in range(min(size, 1 << 16))) * (size // (1 << 16) + 1)
        pixel = pixel[:size]
    body = (text(0x0008, 0x0060, "CS", "OT") + text(0x0010, 0x0010, "PN", "FIXTURE^ONE")
            + us(0x0028, 0x0002, samples) + text(0x0028, 0x0004, "CS", "MONOCHROME2")
            + text(0x0028, 0x0008, "IS", str(frames)) + us(0x0028, 0x0010, rows) + us(0x0028, 0x0011, columns)
            + us(0x0028, 0x0100, bits) + us(0x0028, 0x0101, bits) + us(0x0028, 0x0102, bits - 1)
            + us(0x0028, 0x0103, 0) + explicit(0x7FE0, 0x0010, "OB" if bits == 8 else "OW", pixel))
    return file_bytes(body)


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)
    return str(path)


def nested_sequences(depth):
    """`depth` sequences of undefined length, each holding one item that holds the next; a name inside."""
    opening = struct.pack("<HH2sHI", 0x0008, 0x1115, b"SQ", 0, 0xFFFFFFFF) + struct.pack("<HHI", 0xFFFE, 0xE000,
                                                                                       0xFFFFFFFF)
    closing = struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)
    return file_bytes(opening * depth + text(0x0010, 0x0010, "PN", "DEEP^ONE") + closing * depth)
