"""Native pixel data as NumPy frames; encapsulated pixel data as each frame's bytes.

A read with a frame list asks the module for the distinct frames in
increasing order (the module takes numbers only while each is greater than
the last) and frames() arranges them as asked: in that order, repeats
included. A frame the file does not have is an error naming it.
"""
from typing import Any

import numpy as np

from . import _tagwalk
from ._errors import InvalidFrameNumber

_PIXEL_DATA = (0x7FE0, 0x0010)
_NUMBER_OF_FRAMES = (0x0028, 0x0008)
_UNDEFINED = 0xFFFFFFFF
_ITEM = b"\xfe\xff\x00\xe0"


def encapsulated(result):
    """True when the Result's pixel data is encapsulated: items, of undefined length, or a value that is a
    chain of items to its end (as the module returns encapsulated data read whole or by frames)."""
    pixel = result.get(_PIXEL_DATA)
    if pixel is None:
        return False
    if pixel.items is not None or pixel.length == _UNDEFINED:
        return True
    return pixel.data is not None and _chains_items(pixel.data.reshape(-1)[:pixel.delivered], pixel.missing > 0)


def _chains_items(raw, cut):
    """Items from the start to the end (past it, where the file ended inside the last)."""
    position = 0
    while position + 8 <= raw.size and raw[position:position + 4].tobytes() == _ITEM:
        position += 8 + int(raw[position + 4:position + 8].view("<u4")[0])
    if raw.size - position == 8 and raw[position:position + 4].tobytes() == b"\xfe\xff\xdd\xe0":
        position += 8  # the sequence delimitation item that ends a value read whole
    return position > 0 and (position == raw.size or (cut and position > raw.size))


def to_call(asked):
    """The frame list the module is given for the frames asked: the distinct ones, increasing."""
    if asked is None:
        return None
    called, _ = _tagwalk.arrange_frames(asked)
    return np.asarray(called, dtype=np.float64)


def frame_count(result):
    """Number of Frames (0028,0008) as the view counts it: 1 when absent or not a count."""
    try:
        count = _number(result, _NUMBER_OF_FRAMES, -1)
    except (TypeError, ValueError, OverflowError):
        count = -1
    return _tagwalk.frame_count(float(count))


def check_asked(result, asked):
    """Raises InvalidFrameNumber for the first frame asked that the file does not have."""
    if asked is None or result.get(_PIXEL_DATA) is None:
        return
    count = frame_count(result)
    missing = _tagwalk.missing_frame(asked, count)
    if missing is not None:
        at, text = missing
        raise InvalidFrameNumber("tagwalk::frameNotInFile", (float(asked[at]), count), text)


def _arrangement(result):
    """For each frame asked, its index among the frames the module returned; None for all of them."""
    if result.frames is None:
        return None
    return _tagwalk.arrange_frames(result.frames)[1]


def _items(raw):
    """The items of an encapsulated value: the offset table and the fragments, up to the end."""
    out = []
    position = 0
    while position + 8 <= raw.size:
        if raw[position:position + 4].tobytes() != _ITEM:
            break  # the sequence delimiter, or bytes that are no item
        length = int(raw[position + 4:position + 8].view("<u4")[0])
        start = position + 8
        end = min(start + length, raw.size)
        out.append(raw[start:end].tobytes())
        position = end
    return out


def _frames_of(offset_table, fragments, count):
    """Each frame's bytes: by the offset table where it has one offset a frame,
    else one fragment a frame where the counts agree, else all fragments one frame."""
    offsets = list(np.frombuffer(offset_table[:len(offset_table) // 4 * 4], "<u4")) if offset_table else []
    if count > 1 and len(offsets) == count and offsets[0] == 0:
        # Offsets count from the first fragment's item header.
        starts, position, frames = set(offsets), 0, []
        for fragment in fragments:
            if position in starts or not frames:
                frames.append(b"")
            frames[-1] += fragment
            position += 8 + len(fragment)
        if len(frames) == count:
            return frames
    if len(fragments) == count or count != 1:
        return fragments
    return [b"".join(fragments)]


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

    Encapsulated: a list of each frame's bytes (its fragments, not decoded):
    by the basic offset table where it has an offset a frame, else a fragment
    a frame where there are as many as frames, else one frame of all of them.

    With a frame list (read(frames=...)): the frames asked, in the order
    asked, repeats included. Native frames in increasing order without
    repeats stay a view; any other order is a copy.
    """
    from ._core import Result
    if not isinstance(result, Result):
        raise TypeError("frames() takes a tagwalk.Result, not %s" % type(result).__name__)
    pixel = result.get(_PIXEL_DATA)
    if pixel is None:
        raise ValueError("no pixel data (7FE0,0010) among the top-level elements")
    arrangement = _arrangement(result)
    if encapsulated(result):
        if pixel.items is not None:
            items = [item.delivered_bytes() for item in pixel.items if item.data is not None]
        else:
            items = _items(pixel.data.reshape(-1)[:pixel.delivered])
        table, fragments = (items[0], items[1:]) if items else (b"", [])
        count = len(to_call(np.asarray(result.frames, dtype=np.float64))) if arrangement is not None else \
            frame_count(result)
        per_frame = _frames_of(table if arrangement is None else b"", fragments, count)
        if arrangement is None:
            return per_frame
        if len(per_frame) != count:
            raise ValueError("the module returned %d fragments for %d frames: frames of several fragments cannot "
                             "be told apart in a frame list's value; read the pixel data whole" % (len(per_frame),
                                                                                                    count))
        return [per_frame[i] for i in arrangement]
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
        if arrangement is not None:
            count = min(count, max(arrangement) + 1)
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
        shaped = _expand_422(flat, count, rows, columns)
    elif planar and samples > 1:
        shaped = flat.reshape(count, samples, rows, columns).transpose(0, 2, 3, 1)
    elif samples > 1:
        shaped = flat.reshape(count, rows, columns, samples)
    else:
        shaped = flat.reshape(count, rows, columns)
    if arrangement is None or arrangement == list(range(count)):
        return shaped
    return shaped[arrangement]
