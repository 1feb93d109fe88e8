"""Native pixel data as NumPy frames; encapsulated pixel data as fragment bytes."""
from typing import Any

import numpy as np

_PIXEL_DATA = (0x7FE0, 0x0010)
_UNDEFINED = 0xFFFFFFFF
_ITEM = b"\xfe\xff\x00\xe0"


# Transfer syntaxes whose pixel data is native; the module reads the value of
# any other as it stands in the file, items and all, unless asked for frames.
NATIVE_SYNTAXES = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"}


def encapsulated(result):
    """True when the Result's pixel data is encapsulated (by its transfer syntax or its items)."""
    pixel = result.get(_PIXEL_DATA)
    if pixel is not None and (pixel.items is not None or pixel.length == _UNDEFINED):
        return True
    syntax = (result.description or {}).get("Txfr", "").rstrip("\0 ")
    return bool(syntax) and syntax not in NATIVE_SYNTAXES


def _fragments(raw):
    """The fragments of an encapsulated value read whole: items after the offset table, up to the end."""
    out = []
    position, first = 0, True
    while position + 8 <= raw.size:
        if raw[position:position + 4].tobytes() != _ITEM:
            break  # the sequence delimiter, or bytes that are no item
        length = int(raw[position + 4:position + 8].view("<u4")[0])
        start = position + 8
        end = min(start + length, raw.size)
        if not first:
            out.append(raw[start:end].tobytes())
        first = False
        position = end
    return out


def _number(result, tag, default=None):
    found = result.get(tag)
    if found is None or found.data is None or found.data.size == 0:
        if default is None:
            raise ValueError("(%04X,%04X) is missing: no frame geometry" % tag)
        return default
    value = found.value
    if isinstance(value, list):
        value = value[0]
    if isinstance(value, str):
        value = int(float(value)) if value.strip() else default
    return int(value)


def _expand_422(flat, count, rows, columns):
    pairs = flat.reshape(count, rows, columns // 2, 4)
    out = np.empty((count, rows, columns, 3), dtype=flat.dtype)
    out[:, :, 0::2, 0] = pairs[..., 0]
    out[:, :, 1::2, 0] = pairs[..., 1]
    for sample, source in ((1, 2), (2, 3)):
        out[:, :, 0::2, sample] = pairs[..., source]
        out[:, :, 1::2, sample] = pairs[..., source]
    return out


def frames(result: Any) -> Any:
    """The pixel data of a Result read with pixels=True.

    Native: an ndarray shaped (frames, rows, columns) or (frames, rows,
    columns, samples), dtype from Bits Allocated and Pixel Representation, in
    the file's byte order, over the value's own bytes (no copy); planar data
    (Planar Configuration 1) is a transposed view. When the Result was read
    with a frame list, the frames are those, in that order. 1-bit data is
    unpacked to one uint8 per pixel, and YBR_FULL_422 data expanded to three
    samples a pixel (copies both).

    Encapsulated: a list of the fragments' bytes, in file order, after the
    basic offset table (not decoded).
    """
    from ._core import Result
    if not isinstance(result, Result):
        raise TypeError("frames() takes a tagwalk.Result, not %s" % type(result).__name__)
    pixel = result.get(_PIXEL_DATA)
    if pixel is None:
        raise ValueError("no pixel data (7FE0,0010) among the top-level elements")
    if pixel.items is not None:
        return [item.delivered_bytes() for item in pixel.items[1:] if item.data is not None]
    if encapsulated(result):
        return _fragments(pixel.data.reshape(-1)[:pixel.delivered])
    rows = _number(result, (0x0028, 0x0010))
    columns = _number(result, (0x0028, 0x0011))
    samples = _number(result, (0x0028, 0x0002), 1)
    bits = _number(result, (0x0028, 0x0100))
    signed = _number(result, (0x0028, 0x0103), 0) == 1
    planar = _number(result, (0x0028, 0x0006), 0) == 1
    data = pixel.data.reshape(-1)
    if data.size == 0 and pixel.length not in (0, 0xFFFFFFFF):
        raise ValueError("the pixel data was not read: read the file with pixels=True")
    photometric = result.get((0x0028, 0x0004))
    subsampled = samples == 3 and photometric is not None and photometric.value == "YBR_FULL_422"
    # YBR_FULL_422 stores two samples a pixel: Y1 Y2 Cb Cr for each pair.
    pixels_per_frame = rows * columns * (2 if subsampled else samples)
    if bits == 1:
        bits_per_frame = pixels_per_frame
        unpacked = np.unpackbits(data, bitorder="little")
        count = unpacked.size // bits_per_frame if bits_per_frame else 0
        if result.frames is not None:
            count = min(count, len(result.frames))
        flat = unpacked[:count * bits_per_frame]
    else:
        if bits not in (8, 16, 32, 64):
            raise ValueError("Bits Allocated %d: no NumPy type holds such samples" % bits)
        dtype = np.dtype(("i" if signed else "u") + str(bits // 8))
        dtype = dtype.newbyteorder("<" if pixel.is_little_endian else ">")
        frame_bytes = pixels_per_frame * dtype.itemsize
        count = data.size // frame_bytes if frame_bytes else 0
        flat = data[:count * frame_bytes].view(dtype)
    if subsampled:
        return _expand_422(flat, count, rows, columns)
    if planar and samples > 1:
        return flat.reshape(count, samples, rows, columns).transpose(0, 2, 3, 1)
    if samples > 1:
        return flat.reshape(count, rows, columns, samples)
    return flat.reshape(count, rows, columns)
