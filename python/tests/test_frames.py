"""tagwalk.frames() against pydicom's pixel_array on every native file of pydicom's test data."""
import os
import warnings

import numpy as np
import pytest

import tagwalk
from conftest import pydicom_test_files

pydicom = pytest.importorskip("pydicom")


def native_pixel_files():
    found = []
    for path in pydicom_test_files():
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = tagwalk.read(path, pixels=True)
        except tagwalk.TagwalkError:
            continue
        if (0x7FE0, 0x0010) in result and not tagwalk._frames.encapsulated(result):
            found.append(path)
    return found


NATIVE = native_pixel_files()


def pydicom_pixels(path):
    """pydicom's pixel_array, or a skip naming why pydicom cannot give one."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            dataset = pydicom.dcmread(path, force=True)
            return dataset, dataset.pixel_array
        except Exception as problem:  # pydicom's reasons are many; any of them means no oracle
            pytest.skip("pydicom cannot decode %s: %s: %s" % (os.path.basename(path), type(problem).__name__,
                                                              str(problem)[:100]))


def as_pydicom_shape(ours, theirs):
    return ours[0] if ours.shape[0] == 1 and ours.ndim == theirs.ndim + 1 else ours


@pytest.mark.skipif(not NATIVE, reason="pydicom's test data is not installed")
@pytest.mark.parametrize("path", NATIVE, ids=os.path.basename)
def test_frames_equal_pydicom_pixel_array(path):
    dataset, theirs = pydicom_pixels(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = tagwalk.read(path, pixels=True)
    ours = tagwalk.frames(result)
    pixel = result[0x7FE0, 0x0010]
    # A view over the value's own bytes, not a copy (1-bit data is unpacked,
    # 4:2:2 data expanded).
    if dataset.BitsAllocated != 1 and dataset.PhotometricInterpretation != "YBR_FULL_422":
        assert np.shares_memory(ours, pixel.data)
    assert ours.dtype.kind == theirs.dtype.kind and ours.dtype.itemsize == theirs.dtype.itemsize
    ours = as_pydicom_shape(ours, theirs)
    assert ours.shape == theirs.shape
    assert np.array_equal(ours, theirs)


def multi_frame(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        frames = tagwalk.read(path).get("NumberOfFrames")
    try:
        return frames is not None and int(frames.value) > 1
    except (TypeError, ValueError):
        return False


MULTI = [p for p in NATIVE if multi_frame(p)]


@pytest.mark.skipif(not MULTI, reason="no native multi-frame file in pydicom's test data")
@pytest.mark.parametrize("path", MULTI, ids=os.path.basename)
def test_selected_frames_are_those_frames_in_that_order(path):
    dataset, theirs = pydicom_pixels(path)
    count = theirs.shape[0]
    chosen = [count, 1, 2, count]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = tagwalk.read(path, pixels=True, frames=chosen)
    ours = tagwalk.frames(result)
    assert np.array_equal(ours, theirs[[f - 1 for f in chosen]])


def test_frames_need_pixel_data_that_was_read():
    from conftest import SAMPLE
    with pytest.raises(ValueError, match="no pixel data"):
        tagwalk.frames(tagwalk.read(SAMPLE, pixels=False))
    assert tagwalk.frames(tagwalk.read(SAMPLE, pixels=True)).shape == (2, 8, 8)


def rgb_file(tmp_path, planar, bits, signed):
    """Two 2x3 RGB frames of known samples, stored pixel by pixel (planar 0) or plane by plane (1)."""
    import dicomfixture as fx
    dtype = np.dtype(("i" if signed else "u") + str(bits // 8)).newbyteorder("<")
    expected = (np.arange(2 * 2 * 3 * 3).reshape(2, 2, 3, 3) * (-7 if signed else 7)).astype(dtype)
    stored = expected.transpose(0, 3, 1, 2) if planar else expected
    body = (fx.us(0x0028, 0x0002, 3) + fx.text(0x0028, 0x0004, "CS", "RGB") + fx.us(0x0028, 0x0006, planar)
            + fx.text(0x0028, 0x0008, "IS", "2") + fx.us(0x0028, 0x0010, 2) + fx.us(0x0028, 0x0011, 3)
            + fx.us(0x0028, 0x0100, bits) + fx.us(0x0028, 0x0101, bits) + fx.us(0x0028, 0x0102, bits - 1)
            + fx.us(0x0028, 0x0103, 1 if signed else 0)
            + fx.explicit(0x7FE0, 0x0010, "OW", np.ascontiguousarray(stored).tobytes()))
    path = fx.write(tmp_path / ("rgb-%d-%d-%d.dcm" % (planar, bits, signed)), fx.file_bytes(body))
    return path, expected


@pytest.mark.parametrize("planar", [0, 1], ids=["by pixel", "by plane"])
@pytest.mark.parametrize("bits,signed", [(8, False), (16, True), (32, False)], ids=["u8", "i16", "u32"])
def test_colour_frames_by_pixel_and_by_plane_are_the_same_samples(tmp_path, planar, bits, signed):
    path, expected = rgb_file(tmp_path, planar, bits, signed)
    result = tagwalk.read(path, pixels=True)
    ours = tagwalk.frames(result)
    assert ours.shape == (2, 2, 3, 3) and ours.dtype == expected.dtype
    assert np.array_equal(ours, expected)
    assert np.shares_memory(ours, result[0x7FE0, 0x0010].data)  # planar data too: a transposed view
    second = tagwalk.frames(tagwalk.read(path, pixels=True, frames=[2]))
    assert np.array_equal(second, expected[1:])


# Frames as asked: the order asked, repeats included, for encapsulated and
# native data alike; a frame the file does not have is an error naming it.
def test_encapsulated_frames_as_asked_equal_pydicoms():
    from pydicom.encaps import generate_pixel_data_frame
    path = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files", "SC_rgb_rle_2frame.dcm")
    if not os.path.exists(path):
        pytest.skip("pydicom has no SC_rgb_rle_2frame.dcm")
    theirs = list(generate_pixel_data_frame(pydicom.dcmread(path).PixelData, 2))
    for asked in ([2, 1, 2], [1], [2, 1], None):
        ours = tagwalk.frames(tagwalk.read(path, pixels=True, frames=asked))
        assert ours == (theirs if asked is None else [theirs[n - 1] for n in asked]), asked
    with pytest.raises(tagwalk.InvalidFrameNumber, match="frame 3 is not in the file, which has 2 frames"):
        tagwalk.read(path, pixels=True, frames=[3])
    # The module's own rule stays in tagwalk.call: numbers taken while each is greater than the last.
    attrs, _ = tagwalk.call(path, os.path.getsize(path), tagwalk.MACHINE_ORDER, True, tagwalk.DICTIONARY_PATH,
                            frames=[2, 1])
    pixel = next(a for a in attrs if (a["Group"], a["Element"]) == (0x7FE0, 0x0010))
    assert pixel["Data"].size == 8 + 8 + 8 + len(theirs[1])  # the offset table and frame 2 only


def test_an_image_without_number_of_frames_has_one_frame():
    # The call gives an empty fragment for frame 2 of a single-frame encapsulated image.
    path = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files", "MR_small_RLE.dcm")
    if not os.path.exists(path):
        pytest.skip("pydicom has no MR_small_RLE.dcm")
    assert "NumberOfFrames" not in pydicom.dcmread(path)
    with pytest.raises(tagwalk.InvalidFrameNumber, match="frame 2 is not in the file, which has 1 frame "):
        tagwalk.read(path, pixels=True, frames=[2])
    from pydicom.encaps import generate_pixel_data_frame
    theirs = list(generate_pixel_data_frame(pydicom.dcmread(path).PixelData, 1))
    assert tagwalk.frames(tagwalk.read(path, pixels=True, frames=[1, 1])) == theirs * 2


def test_native_frames_as_asked(tmp_path):
    import dicomfixture as fx
    path = fx.write(tmp_path / "native.dcm", fx.native_image(2, 2, 3))
    whole = tagwalk.frames(tagwalk.read(path, pixels=True))
    asked = tagwalk.frames(tagwalk.read(path, pixels=True, frames=[3, 1, 3]))
    assert np.array_equal(asked, whole[[2, 0, 2]])
    increasing = tagwalk.read(path, pixels=True, frames=[1, 3])
    assert np.shares_memory(tagwalk.frames(increasing), increasing[0x7FE0, 0x0010].data)
    for bad in ([4], [0], [1.5]):
        with pytest.raises(tagwalk.InvalidFrameNumber):
            tagwalk.read(path, pixels=True, frames=bad)
