#!/usr/bin/python3
"""Reads the pixel data of pydicom's test files with `tagwalk --pixels`,
whole and as selected frames, and compares it byte for byte with pydicom:

- native pixel data: each requested frame against pydicom's pixel data
  bytes sliced by frame (Rows x Columns x Samples per Pixel x Bits Allocated
  bits, rounded up to whole bytes per frame), in list order;
- encapsulated pixel data: the packed value (an entry for the basic offset
  table, then one per requested fragment, each an 8-byte item header in the
  machine's byte order and the bytes) against the offset table and the
  fragments of pydicom's fragment reader, fragment k standing for frame k;
  and the whole value against the item run rebuilt from them.

Usage: compare_pixels.py TAGWALK
"""

import argparse
import os
import struct
import sys
import warnings

import oracle
from compare_pydicom import HUGE_VALUES, MAX_VALUE_BYTES
from oracle import PIXEL_DATA, UNDEFINED

# Files with pixel data that the module never reaches: each walk ends at a
# value of gigabytes in front of it (see compare_pydicom.py, which explains
# each of these files).
NOT_REACHED = ["image_dfl.dcm", "SC_rgb_jpeg.dcm", "meta_missing_tsyntax.dcm", "nested_priv_SQ.dcm"]

# Files whose frames reach past the end of the file, which ends with the
# pixel data: the bytes past it read as zeros (shortImport).
PAST_END = {
    "MR_truncated.dcm": "the file ends 62 bytes short of the declared pixel data length",
    "SC_ybr_full_422_uncompressed.dcm":
        "YBR_FULL_422 pixel data holds 2 bytes per pixel, but the frame size counts Samples per "
        "Pixel (3) whatever the photometric interpretation: a frame of 30000 bytes in a value "
        "of 20000",
}

# Number of Frames as the module reads it where that is not its plain value.
NUMBER_OF_FRAMES = {
    # The decimal text "1A" is read as atol reads it, up to the first
    # character that is not a digit: 1. Only the last frame number of a
    # list is tested against it, so [15, ..., 1] reads all 15 frames, while
    # any list ending above 1 raises invalidFrameNumber.
    "badVR.dcm": 1,
}

INVALID_FRAME = "ravik::pixfetch::invalidFrameNumber"
MACHINE = "<" if sys.byteorder == "little" else ">"


class Case:
    """One call: a file, the frames asked for (None: whole), and what the
    pixel data must then hold: bytes and length, or an error; and whether
    the read runs past the end of the file (shortImport)."""

    def __init__(self, path, frames, value=None, error=None, short=False):
        self.path = path
        self.frames = frames
        self.value = value
        self.error = error
        self.short = short

    def name(self):
        frames = "whole" if self.frames is None else "frames " + ",".join(map(str, self.frames))
        return "%s, %s" % (self.path, frames)


def item(little, element, value):
    return struct.pack(("<" if little else ">") + "HHI", 0xFFFE, element, len(value)) + value


def entry(value):
    return struct.pack(MACHINE + "HHI", 0xFFFE, 0xE000, len(value)) + value


def native_cases(path, ds, pixels, failures):
    rows, columns = ds.Rows, ds.Columns
    samples = ds.get("SamplesPerPixel", 1)
    bits = ds.BitsAllocated
    frame = (rows * columns * samples * bits + 7) // 8
    value = pixels.value
    if len(value) != pixels.length and path not in PAST_END:
        failures.add("%s: pydicom read %d of %d pixel data bytes" % (
            path, len(value), pixels.length))
        return []
    frames = max(1, pixels.length // frame)
    delivered = len(value)
    whole = value + bytes(pixels.length - delivered)
    if path in PAST_END:
        size = os.path.getsize(os.path.join(oracle.data_dir(), path))
        if pixels.value_at + len(value) != size or frames * frame <= len(value):
            failures.add("%s: listed in PAST_END, but its frames lie inside the file" % path)
        value += bytes(frames * frame - len(value))
    if path in NUMBER_OF_FRAMES:
        allowed = NUMBER_OF_FRAMES[path]
    else:
        allowed = int(ds.NumberOfFrames) if "NumberOfFrames" in ds else 1

    def case(numbers):
        if numbers[-1] > allowed:
            return Case(path, numbers, error=INVALID_FRAME)
        return Case(path, numbers, b"".join(value[frame * (k - 1):frame * k] for k in numbers),
                    short=max(numbers) * frame > delivered)

    lists = [[1]]
    if frames > 1:
        lists = [list(range(1, frames + 1)), list(range(frames, 0, -1)), [2, 2]]
    return [Case(path, None, whole, short=delivered < pixels.length)] + \
        [case(numbers) for numbers in lists]


def encapsulated_cases(path, pixels):
    from pydicom import encaps
    from pydicom.filebase import DicomBytesIO
    fp = DicomBytesIO(pixels.value)
    fp.is_little_endian = pixels.little
    # Its first result tells whether the table has a value (its docstring
    # says the opposite); an empty table comes with the offset list [0].
    has_values, offsets = encaps.get_frame_offsets(fp)
    table = struct.pack("<%dI" % len(offsets), *offsets) if has_values else b""
    fragments = list(encaps.generate_pixel_data_fragment(fp))

    items = [item(pixels.little, 0xE000, v) for v in [table] + fragments]
    run = b"".join(items) + item(pixels.little, 0xE0DD, b"")
    count = len(fragments)
    lists = [list(range(1, count + 1)), [count]] + ([[1, count]] if count > 1 else [])
    cases = [Case(path, None, run)]
    for numbers in lists:
        packed = entry(table) + b"".join(entry(fragments[k - 1]) for k in numbers)
        cases.append(Case(path, numbers, packed))
    return cases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tagwalk")
    args = parser.parse_args()
    pydicom = oracle.require_pydicom()
    failures = oracle.Failures()

    cases = []
    offsets = {}
    for path in oracle.data_files():
        full = os.path.join(oracle.data_dir(), path)
        elements, _ = oracle.pydicom_elements(full)
        pixels = next((e for e in elements if e.tag == PIXEL_DATA), None)
        if pixels is None or path in HUGE_VALUES:
            if pixels is not None and path not in NOT_REACHED:
                failures.add("%s: pixel data left out but not listed in NOT_REACHED" % path)
            continue
        offsets[path] = pixels.offset
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds = pydicom.dcmread(full, force=True, stop_before_pixels=True)
        if pixels.length == UNDEFINED:
            cases += encapsulated_cases(path, pixels)
        else:
            cases += native_cases(path, ds, pixels, failures)
    for path in NOT_REACHED + list(PAST_END) + list(NUMBER_OF_FRAMES):
        if not os.path.exists(os.path.join(oracle.data_dir(), path)):
            failures.add("%s is listed but not in the test data" % path)

    # One process per frame list, over every file that asks for it.
    by_frames = {}
    for c in cases:
        by_frames.setdefault(None if c.frames is None else tuple(c.frames), []).append(c)
    jobs = []
    for frames, group in by_frames.items():
        options = ["--jsonl", "--max-value-bytes", str(MAX_VALUE_BYTES), "--pixels"]
        if frames is not None:
            options += ["--frames", ",".join(map(str, frames))]
        jobs.append((options, [c.path for c in group]))
    runs = oracle.run_host(args.tagwalk, jobs)

    for (frames, group), run in zip(by_frames.items(), runs):
        for problem in run.problems():
            # An expected error makes the batch's exit status 1; the calls
            # themselves are checked below.
            if not (problem.startswith("exit status 1:") and any(c.error for c in group)):
                failures.add(problem)
        records = run.records()
        for c in group:
            record = records.get(c.path)
            if record is None:
                failures.add("%s: no record" % c.name())
                continue
            if c.error:
                got = record["error"]["id"] if not record["ok"] else "no error"
                if got != c.error:
                    failures.add("%s: %s instead of %s" % (c.name(), got, c.error))
                continue
            if not record["ok"]:
                failures.add("%s: error %s %s" % (c.name(), record["error"]["id"],
                                                  record["error"]["inserts"]))
                continue
            last = oracle.tagwalk_elements(record)[-1]
            if last.tag != PIXEL_DATA or last.offset != offsets[c.path]:
                failures.add("%s: the last element is %s, not the pixel data @%d" % (
                    c.name(), last.describe(), offsets[c.path]))
                continue
            warned = [w["id"] for w in record["warnings"]]
            if warned != (["ravik::tagwalk::shortImport"] if c.short else []):
                failures.add("%s: warnings %s" % (c.name(), record["warnings"]))
            if last.length != len(c.value) or not isinstance(last.value, bytes) or \
                    last.value != c.value:
                failures.add("%s: pixel data differs\n    tagwalk: %s\n    pydicom: %d bytes %s" % (
                    c.name(), last.describe(), len(c.value), c.value[:16].hex()))

    failures.finish("%d pixel data reads of %d files match pydicom" % (len(cases), len(offsets)))


if __name__ == "__main__":
    main()
