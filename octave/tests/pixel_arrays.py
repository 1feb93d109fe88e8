"""Writes pydicom's pixel_array of each file given, for the Octave tests:
per file, one header line "dtype frames rows columns samples" and then the
samples in C order (frames, rows, columns, samples), little endian.
    pixel_arrays.py OUT FILE..."""
import sys

import numpy as np
import pydicom

with open(sys.argv[1], "wb") as out:
    for path in sys.argv[2:]:
        ds = pydicom.dcmread(path)
        array = ds.pixel_array
        frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
        samples = int(getattr(ds, "SamplesPerPixel", 1))
        array = array.reshape(frames, int(ds.Rows), int(ds.Columns), samples)
        array = array.astype(array.dtype.newbyteorder("<"))
        out.write(("%s %d %d %d %d\n" % ((array.dtype.name,) + array.shape)).encode())
        out.write(np.ascontiguousarray(array).tobytes())
