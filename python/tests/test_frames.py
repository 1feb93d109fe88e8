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
