"""Native pixel data as NumPy frames; encapsulated pixel data as fragment bytes."""
import numpy as np

_PIXEL_DATA = (0x7FE0, 0x0010)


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


def frames(result):
    """The pixel data of a Result read with pixels=True.

    Native: an ndarray shaped (frames, rows, columns) or (frames, rows,
    columns, samples), dtype from Bits Allocated and Pixel Representation, in
    the file's byte order, over the value's own bytes (no copy); planar data
    (Planar Configuration 1) is a transposed view. When the Result was read
    with a frame list, the frames are those, in that order. 1-bit data is
    unpacked to one uint8 per pixel (a copy).

    Encapsulated: a list of the fragments' bytes, in file order, after the
    basic offset table (not decoded).
    """
    pixel = result.get(_PIXEL_DATA)
    if pixel is None:
        raise ValueError("no pixel data (7FE0,0010) among the top-level elements")
    if pixel.items is not None:
        return [item.data.tobytes() for item in pixel.items[1:] if item.data is not None]
    rows = _number(result, (0x0028, 0x0010))
    columns = _number(result, (0x0028, 0x0011))
    samples = _number(result, (0x0028, 0x0002), 1)
    bits = _number(result, (0x0028, 0x0100))
    signed = _number(result, (0x0028, 0x0103), 0) == 1
    planar = _number(result, (0x0028, 0x0006), 0) == 1
    data = pixel.data.reshape(-1)
    if data.size == 0 and pixel.length not in (0, 0xFFFFFFFF):
        raise ValueError("the pixel data was not read: read the file with pixels=True")
    pixels_per_frame = rows * columns * samples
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
    if planar and samples > 1:
        return flat.reshape(count, samples, rows, columns).transpose(0, 2, 3, 1)
    if samples > 1:
        return flat.reshape(count, rows, columns, samples)
    return flat.reshape(count, rows, columns)
