#!/usr/bin/python3
"""`tagwalk --out` over pydicom's test data, read back and compared with
pydicom: every native image as .npy against `pixel_array`, its first frame
as PNG (read back with PIL) against pydicom's own windowing, colour
conversion and palette lookup, and the first frame of every encapsulated
image as the fragment bytes pydicom's encapsulation reader gives.

Usage: compare_pictures.py TAGWALK. Exits 77 (skipped) without pydicom,
NumPy or PIL, 1 on any difference."""

import os
import subprocess
import sys
import tempfile
import warnings

warnings.simplefilter("ignore")  # pydicom's remarks on its odd test files

try:
    import numpy as np
    import pydicom
    from pydicom.encaps import generate_pixel_data_frame
    from pydicom.pixel_data_handlers import util
    from PIL import Image
except ImportError as missing:
    print("skipped:", missing)
    sys.exit(77)

NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}
# Files the module reads differently from pydicom, and why.
KNOWN = {
    # Its meta group says explicit VR and its data set is implicit: pydicom
    # notices and switches, the module reads on in explicit VR and meets
    # no pixel data.
    "SC_rgb_jpeg.dcm": "no pixel data (7FE0,0010)",
}
DRAWN = {"MONOCHROME1", "MONOCHROME2", "RGB", "YBR_FULL", "PALETTE COLOR"}


def run(tagwalk, target, path):
    return subprocess.run([tagwalk, "--out", target, path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=60)


def stored_range(ds):
    bits = ds.BitsStored
    if ds.PixelRepresentation == 1:
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


def expected_png(ds, frame):
    """The picture tagwalk should draw, from pydicom's own operations."""
    kind = ds.PhotometricInterpretation
    if kind in ("MONOCHROME1", "MONOCHROME2"):
        low, high = stored_range(ds)
        if "WindowCenter" in ds and "WindowWidth" in ds and float(
                pydicom.multival.MultiValue(float, [ds.WindowWidth])[0]
                if not isinstance(ds.WindowWidth, pydicom.multival.MultiValue) else ds.WindowWidth[0]) >= 1:
            slope = float(ds.get("RescaleSlope", 1))
            intercept = float(ds.get("RescaleIntercept", 0))
            modality = frame.astype(np.float64) * slope + intercept
            windowed = util.apply_windowing(modality, ds)
            y_min, y_max = low * slope + intercept, high * slope + intercept
            if y_min > y_max:
                y_min, y_max = y_max, y_min
            picture = (windowed - y_min) / (y_max - y_min) * 255
            top = 255
        else:
            top = 255 if ds.BitsStored <= 8 else 65535
            picture = (frame.astype(np.float64) - low) * top / (high - low)
        if kind == "MONOCHROME1":
            picture = top - picture
        return np.rint(picture)
    if kind == "YBR_FULL":
        return util.convert_color_space(frame, "YBR_FULL", "RGB").astype(np.float64)
    if kind == "PALETTE COLOR":
        rgb = util.apply_color_lut(frame, ds).astype(np.float64)
        bits = ds.RedPaletteColorLookupTableDescriptor[2]
        return np.floor(rgb / (1 << (bits - 8))) if bits > 8 else rgb
    if ds.BitsStored > 8:
        return np.rint(frame.astype(np.float64) * 65535 / ((1 << ds.BitsStored) - 1))
    return frame.astype(np.float64)


def main():
    tagwalk = sys.argv[1]
    data = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    failures, checked = [], {"npy": 0, "png": 0, "fragments": 0}
    with tempfile.TemporaryDirectory() as scratch:
        for name in sorted(os.listdir(data)):
            path = os.path.join(data, name)
            try:
                ds = pydicom.dcmread(path)
                syntax = str(ds.file_meta.TransferSyntaxUID)
                ds.PixelData  # noqa: B018, the file has pixels
            except Exception:
                continue
            if name in KNOWN:
                done = run(tagwalk, os.path.join(scratch, name + ".jpg"), path)
                if KNOWN[name].encode() not in done.stderr:
                    failures.append("%s: expected the refusal '%s', got: %s" % (
                        name, KNOWN[name], done.stderr.decode().strip()))
                continue
            if syntax in NATIVE and str(ds.get("PhotometricInterpretation", "")).startswith("YBR_FULL_422"):
                done = run(tagwalk, os.path.join(scratch, name + ".png"), path)
                if b"subsampled colour" not in done.stderr:
                    failures.append("%s: subsampled colour not refused: %s" % (name, done.stderr.decode()))
                continue
            if syntax in NATIVE:
                try:
                    pixels = ds.pixel_array
                except Exception:
                    continue
                if ds.BitsAllocated not in (8, 16, 32):
                    continue
                target = os.path.join(scratch, name + ".npy")
                done = run(tagwalk, target, path)
                if done.returncode != 0:
                    failures.append("%s: --out .npy failed: %s" % (name, done.stderr.decode().strip()))
                    continue
                ours = np.load(target)
                if ours.shape != pixels.shape or ours.dtype.kind != pixels.dtype.kind or \
                        ours.dtype.itemsize != pixels.dtype.itemsize or not np.array_equal(ours, pixels):
                    failures.append("%s: .npy %s %s, pydicom %s %s" % (
                        name, ours.dtype, ours.shape, pixels.dtype, pixels.shape))
                checked["npy"] += 1
                if ds.PhotometricInterpretation not in DRAWN:
                    continue
                frames = int(ds.get("NumberOfFrames", 1) or 1)
                frame = pixels[0] if frames > 1 else pixels
                target = os.path.join(scratch, name + ".png")
                done = run(tagwalk, target, path)
                if done.returncode != 0:
                    failures.append("%s: --out .png failed: %s" % (name, done.stderr.decode().strip()))
                    continue
                drawn = np.asarray(Image.open(target)).astype(np.float64)
                expected = expected_png(ds, frame)
                tolerance = 2 if ds.PhotometricInterpretation == "YBR_FULL" else 1
                if drawn.shape != expected.shape or np.abs(drawn - expected).max() > tolerance:
                    worst = np.abs(drawn - expected).max() if drawn.shape == expected.shape else "-"
                    failures.append("%s: PNG %s, expected %s, largest difference %s" % (
                        name, drawn.shape, expected.shape, worst))
                checked["png"] += 1
            elif syntax.startswith("1.2.840.10008.1.2.4") or syntax == "1.2.840.10008.1.2.5":
                frames = int(ds.get("NumberOfFrames", 1) or 1)
                try:
                    first = next(generate_pixel_data_frame(ds.PixelData, frames))
                except Exception:
                    continue
                target = os.path.join(scratch, name + ".jpg")
                done = run(tagwalk, target, path)
                if done.returncode != 0:
                    # One case the command line refuses on purpose: more
                    # fragments than frames and no offset table.
                    if b"pick fragments with --frames" not in done.stderr:
                        failures.append("%s: --out .jpg failed: %s" % (name, done.stderr.decode().strip()))
                    continue
                with open(target, "rb") as f:
                    ours = f.read()
                if ours != first:
                    failures.append("%s: fragments of frame 1: %d bytes, pydicom %d" % (
                        name, len(ours), len(first)))
                checked["fragments"] += 1
    for failure in failures:
        print("FAIL:", failure)
    print("checked: %(npy)d .npy, %(png)d PNG, %(fragments)d fragment runs" % checked)
    if min(checked.values()) == 0:
        print("FAIL: a kind of picture was never checked")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
