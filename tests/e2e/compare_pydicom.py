#!/usr/bin/python3
"""Walks every file of pydicom's test data with `tagwalk --jsonl`, without
and with --pixels, and compares each file's top-level elements with what
pydicom reads: tag, VR (explicit-VR elements), value length, offset of the
tag and value bytes.

Every run of the host must end with status 0, every call must return, and
no sanitizer may report. Every difference from pydicom must be one that
EXPECTED below lists and explains; an entry that no longer occurs fails the
test too, so that the list stays true.

Usage: compare_pydicom.py TAGWALK [--sanitized]
"""

import argparse
import difflib
import os
import struct

import oracle
from oracle import PIXEL_DATA, UNDEFINED

WALK, PIXELS = "walk", "pixels"  # without and with --pixels

# Longer values come as digests; no real value of the test data is this long.
MAX_VALUE_BYTES = 1 << 22

# Files in which the module keeps a declared value length of hundreds of
# megabytes or more that runs past the end of the file (zero-filled, with
# shortImport), each explained by an entry of EXPECTED. The JSON writer
# digests such a value whole: up to 4 seconds a file here, half a minute
# under the sanitizers. So each gets a process of its own, and the --pixels
# run leaves them out: each walk ends at that value, in front of any pixel
# data or top-level sequence, so the pixel flag changes nothing there.
HUGE = 1 << 27
HUGE_VALUES = [
    "README.txt", "dicomdirtests/README.txt", "dicomdirtests/TINY_ALPHA/README", "rtplan.dump",
    "rtstruct.dump", "test1.json", "test_PN.json", "zipMR.gz", "no_meta.dcm", "image_dfl.dcm",
    "SC_rgb_jpeg.dcm", "meta_missing_tsyntax.dcm", "nested_priv_SQ.dcm",
    # Nested: the items of (4453,100C), a UN of undefined length, hold
    # implicit-VR elements, which the module reads in the data set's explicit
    # VR. (0008,1115)'s 'VR' bytes FF FF name no VR, the two bytes FF FF
    # behind them are skipped as reserved, and the item tag that follows
    # becomes a length of 3758161918.
    "UN_sequence.dcm",
]


class Difference:
    def __init__(self, run, path, field, ours, theirs, context):
        self.run = run
        self.path = path
        self.field = field
        self.ours = ours
        self.theirs = theirs
        self.context = context
        self.tag = (ours or theirs).tag

    def describe(self):
        return "%s run, %s %s: %s\n    tagwalk: %s\n    pydicom: %s" % (
            self.run, self.path, oracle.tag_text(self.tag), self.field,
            self.ours.describe() if self.ours else "-",
            self.theirs.describe() if self.theirs else "-")


class Context:
    """One file's comparison: both element lists and the call's record."""

    def __init__(self, record, ours, theirs):
        self.record = record
        self.ours = ours
        self.theirs = theirs

    def encoding(self):
        d = oracle.struct_elements(self.record["description"])[0]
        return d["Endian"], d["VR"]

    def warning(self, identifier, inserts):
        return any(w["id"] == identifier and w["inserts"] == inserts
                   for w in self.record["warnings"])

    def pixel_offset(self):
        """The offset of pydicom's top-level pixel data, or None."""
        return next((e.offset for e in self.theirs if e.tag == PIXEL_DATA), None)


# Checks that pin an entry to the difference it explains.

def zero_filled(d):
    """The value runs past the end of the file: it keeps its declared
    length, the bytes the file lacks are zero, and shortImport reports the
    short read; pydicom keeps the bytes it got."""
    ours, theirs = d.ours, d.theirs
    got = len(theirs.value)
    inserts = [ours.length, theirs.value_at, got]
    return (ours.length == theirs.length and got < ours.length
            and d.context.warning("ravik::tagwalk::shortImport", inserts)
            and oracle.same_bytes(ours.value, theirs.value, ours.length - got))


def whole_item_run(d):
    """Encapsulated pixel data read whole: the value is the item run up to
    and including the sequence delimitation item, and its length is the
    run's size; pydicom's value stops in front of the delimitation item."""
    delimiter = struct.pack("<HHI" if d.theirs.little else ">HHI", 0xFFFE, 0xE0DD, 0)
    run = d.theirs.value + delimiter
    if d.field == "length":
        return d.theirs.length == UNDEFINED and d.ours.length == len(run)
    return oracle.same_bytes(d.ours.value, run)


def behind_pixel_data(d):
    at = d.context.pixel_offset()
    return at is not None and d.theirs.offset > at


def never_reached(d):
    """Nothing that the walk read lies at or behind this element."""
    return all(e.offset < d.theirs.offset for e in d.context.ours)


def little_endian_explicit(d):
    return d.context.encoding() == ("L", "EXPLICIT")


ANY = None


class Expected:
    """Differences of `fields` at `tags` in each of `files` (or in any file),
    in the listed runs, that `check` accepts, explained by `reason`."""

    def __init__(self, files, tags, fields, reason, runs=(WALK, PIXELS), check=None):
        self.files = files
        self.tags = tags
        self.fields = fields
        self.reason = reason
        self.runs = runs
        self.check = check

    def matches(self, d):
        return ((self.files is ANY or d.path in self.files)
                and (self.tags is ANY or d.tag in self.tags)
                and d.field in self.fields and d.run in self.runs
                and (self.check is None or self.check(d)))


TRUNCATED = "The file ends inside this value. The module keeps its declared length and zeros for "\
    "the bytes the file lacks (shortImport); pydicom keeps the bytes it got."

NOT_DICOM = "Not a DICOM file: no 'DICM' marker, and the first group is neither 0008 nor 0800 "\
    "(suspiciousFile). Like pydicom with force=True, the module reads it as implicit VR little "\
    "endian from offset 0: both take its first 8 bytes as a tag and a length that runs past the "\
    "end of the file. " + TRUNCATED

NOT_DICOM_FILES = ["README.txt", "dicomdirtests/README.txt", "dicomdirtests/TINY_ALPHA/README",
                   "rtplan.dump", "rtstruct.dump", "test1.json", "test_PN.json", "zipMR.gz"]

EXPECTED = [
    Expected(["ExplVR_BigEndNoMeta.dcm"], ANY, {"extra", "missing"},
             "No 'DICM' marker and explicit VR: such a file is taken as little endian without a "
             "byte-order probe. So this big-endian data set is misread from its first element "
             "on: (0800,0500) CS of length 2560 runs past the end of the file and ends the walk.",
             check=little_endian_explicit),
    Expected(["image_dfl.dcm"], ANY, {"extra", "missing"},
             "Deflated explicit VR little endian, 1.2.840.10008.1.2.1.99, begins with the "
             "table's 1.2.840.10008.1.2.1 and is read as explicit VR little endian; the module "
             "does not inflate, so the compressed bytes behind the meta group are taken as an "
             "element, (DDED,6ECF), whose length runs past the end of the file. pydicom inflates "
             "the data set (and its offsets count in the inflated stream).",
             check=little_endian_explicit),
    Expected(["SC_rgb_jpeg.dcm"], ANY, {"length", "value", "missing"},
             "The transfer syntax (JPEG baseline) names explicit VR, but the data set is written "
             "in implicit VR. The module decodes what the transfer syntax names: (0008,0008)'s "
             "length bytes 18 00 are taken as VR letters that name no VR, so the two bytes "
             "behind them are skipped as reserved and the value's first four bytes, 'DERI', "
             "become a length of 1230128452 that runs past the end of the file and ends the "
             "walk. pydicom notices the implicit VR and reads the data set in it.",
             check=little_endian_explicit),
    Expected(["meta_missing_tsyntax.dcm"], {0x00010001, PIXEL_DATA}, {"length", "value", "missing"},
             "No (0002,0010): the data set keeps the explicit VR that the probe found behind the "
             "marker. Its first element, (0001,0001) of undefined length in implicit VR, is read "
             "with VR bytes FF FF, which name no VR: the next two bytes are skipped as reserved "
             "and the item tag FE FF 00 E0 becomes a length of 3758161918 that runs past the end "
             "of the file and ends the walk. pydicom notices the implicit VR and parses "
             "(0001,0001) as a sequence.",
             check=little_endian_explicit),
    Expected(["nested_priv_SQ.dcm"], {0x00010001, PIXEL_DATA}, {"length", "value", "missing"},
             "The transfer syntax (implicit VR little endian) is applied at the first element "
             "whose group is above 0002. The data set's first element, (0001,0001), is in group "
             "0001, so it is still read in the meta group's explicit VR: its VR bytes FF FF name "
             "no VR, the next two bytes are skipped as reserved and the item tag FE FF 00 E0 "
             "becomes a length of 3758161918 that runs past the end of the file and ends the "
             "walk. pydicom reads the data set in implicit VR and parses (0001,0001) as a "
             "sequence.",
             check=little_endian_explicit),
    Expected(["UN_sequence.dcm"], {0x4453100C}, {"vr"},
             "The module keeps the VR letters of the file, UN; pydicom reports a UN value of "
             "undefined length as SQ.",
             check=lambda d: d.ours.vr == "UN" and d.theirs.vr == "SQ"),
    Expected(["MR_truncated.dcm"], {PIXEL_DATA}, {"value"}, TRUNCATED,
             runs=(PIXELS,), check=zero_filled),
    Expected(["rtplan_truncated.dcm"], {0x300A00B0}, {"value"},
             TRUNCATED + " This value is a sequence of defined length, which --pixels keeps as raw "
             "bytes; without --pixels it is parsed into items.",
             runs=(PIXELS,), check=zero_filled),
    Expected(NOT_DICOM_FILES, ANY, {"value"}, NOT_DICOM, check=zero_filled),
    Expected(["no_meta.dcm"], {0x08200500}, {"value"},
             "No 'DICM' marker, and a byte 20 in front of an explicit-VR data set, so the first "
             "group, 0820, is neither 0008 nor 0800 (suspiciousFile). Like pydicom with "
             "force=True, the module reads the file as implicit VR little endian from offset 0: "
             "both take its first 8 bytes as the tag (0820,0500) and a length of 173228800 that "
             "runs past the end of the file. " + TRUNCATED,
             check=zero_filled),
    Expected(["CT_small.dcm", "MR_small.dcm", "MR_small_RLE.dcm", "MR_small_expb.dcm",
              "MR_small_jp2klossless.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_padded.dcm"],
             {0xFFFCFFFC}, {"missing"},
             "Trailing padding behind the pixel data. The walk ends at (7FE0,0010), in front of "
             "it without --pixels and behind its value with, so it never reaches (FFFC,FFFC).",
             check=behind_pixel_data),
    # Rules met in many files.
    Expected(ANY, {PIXEL_DATA}, {"missing"},
             "Without --pixels the walk stops in front of (7FE0,0010): neither it nor anything "
             "behind it is read.",
             runs=(WALK,), check=never_reached),
    Expected(ANY, {PIXEL_DATA}, {"length", "value"},
             "Encapsulated pixel data read whole (--pixels, no frames): the value is the whole "
             "item run as in the file, the sequence delimitation item included, and its length "
             "is the run's size instead of the undefined length; pydicom's raw value stops in "
             "front of the delimitation item.",
             runs=(PIXELS,), check=whole_item_run),
]


SHORT, SUSPICIOUS = "ravik::tagwalk::shortImport", "ravik::tagwalk::suspiciousFile"


def both(*ids):
    return {WALK: list(ids), PIXELS: list(ids)}


# The warnings of the calls that give any, in order; EXPECTED explains each
# of these files. (UN_sequence.dcm's short read is inside the UN sequence,
# see HUGE_VALUES; rtplan_truncated.dcm's is inside (300A,00B0) without
# --pixels and of (300A,00B0) itself with.)
WARNINGS = {
    "ExplVR_BigEndNoMeta.dcm": both(SHORT),
    "MR_truncated.dcm": {PIXELS: [SHORT]},
    "rtplan_truncated.dcm": both(SHORT),
    "SC_rgb_jpeg.dcm": both(SHORT),
    "UN_sequence.dcm": both(SHORT),
    "image_dfl.dcm": both(SHORT),
    "meta_missing_tsyntax.dcm": both(SHORT),
    "nested_priv_SQ.dcm": both(SHORT),
    "no_meta.dcm": both(SUSPICIOUS, SHORT),
}
WARNINGS.update((path, both(SUSPICIOUS, SHORT)) for path in NOT_DICOM_FILES)


def parsed_here(run, e):
    """Whether the module parses this top-level value into items rather than
    returning its bytes: any value of undefined length but pixel data, and,
    without the pixel flag, a sequence of defined length."""
    if e.tag == PIXEL_DATA or e.length == 0:
        return False
    return e.length == UNDEFINED or (run == WALK and e.vr.startswith("SQ"))


def differences(run, path, context):
    found = []
    ours, theirs = context.ours, context.theirs

    def add(field, a, b):
        found.append(Difference(run, path, field, a, b, context))

    matcher = difflib.SequenceMatcher(None, [e.tag for e in ours], [e.tag for e in theirs],
                                      autojunk=False)
    for op, i1, i2, j1, j2 in matcher.get_opcodes():
        if op != "equal":
            for a in ours[i1:i2]:
                add("extra", a, None)
            for b in theirs[j1:j2]:
                add("missing", None, b)
            continue
        for a, b in zip(ours[i1:i2], theirs[j1:j2]):
            if b.explicit and a.vr != b.vr:
                add("vr", a, b)
            if a.length != b.length:
                add("length", a, b)
            if a.offset != b.offset:
                add("offset", a, b)
            if a.little != b.little:
                add("byte order", a, b)
            if parsed_here(run, a):
                # Items on both sides, or pydicom's raw bytes of a sequence of
                # defined length that the module parses: the top level holds
                # no bytes to compare.
                same = a.value is None and (b.value is None or run == WALK)
            else:
                same = a.value is not None and b.value is not None and \
                    oracle.same_bytes(a.value, b.value)
            if not same:
                add("value", a, b)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tagwalk")
    # The sanitized build says so; it compares the same files, since the
    # digests take the processor's SHA instructions there too.
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()
    oracle.require_pydicom()
    failures = oracle.Failures()

    files = oracle.data_files()
    missing_huge = [f for f in HUGE_VALUES if f not in files]
    if missing_huge:
        failures.add("HUGE_VALUES names files that the test data lacks: %s" % missing_huge)
    huge = [f for f in files if f in HUGE_VALUES]
    plain = [f for f in files if f not in HUGE_VALUES]
    json_options = ["--jsonl", "--max-value-bytes", str(MAX_VALUE_BYTES)]

    # One process for the plain files (a batch, as users run it) and one per
    # huge file, which costs seconds each.
    jobs = [(json_options, plain), (json_options + ["--pixels"], plain)]
    jobs += [(json_options, [f]) for f in huge]
    runs = oracle.run_host(args.tagwalk, jobs)

    records = {WALK: {}, PIXELS: {}}
    for job, run in zip(jobs, runs):
        for problem in run.problems():
            failures.add(problem)
        if "--jsonl" in job[0]:
            got = run.records()
            if sorted(got) != sorted(job[1]):
                failures.add("%s: records for %s" % (run.describe(), sorted(got)))
            records[PIXELS if "--pixels" in job[0] else WALK].update(got)

    for which in (WALK, PIXELS):
        for path, record in sorted(records[which].items()):
            if not record["ok"]:
                failures.add("%s run, %s: error %s %s" % (which, path, record["error"]["id"],
                                                          record["error"]["inserts"]))
            # A value this long anywhere in the tree makes the file a huge one.
            longest = 0
            stack = [record.get("attributes")]
            while stack:
                for e in oracle.struct_elements(stack.pop()):
                    longest = max(longest, e["Length"] if e["Length"] != UNDEFINED else 0)
                    stack.append(e["Data"])
            if (longest >= HUGE) != (path in HUGE_VALUES):
                failures.add("%s run, %s: longest value %d bytes, %s HUGE_VALUES" % (
                    which, path, longest, "but not in" if longest >= HUGE else "yet in"))

    # The comparison.
    compared = {WALK: set(), PIXELS: set()}
    seen = [set() for _ in EXPECTED]  # files (or "") in which each entry occurred
    unexplained = []
    pydicom_reads = {}
    for which in (WALK, PIXELS):
        for path, record in sorted(records[which].items()):
            if not record["ok"]:
                continue
            if path not in pydicom_reads:
                full = os.path.join(oracle.data_dir(), path)
                pydicom_reads[path] = oracle.pydicom_elements(full)[0]
            context = Context(record, oracle.tagwalk_elements(record), pydicom_reads[path])
            compared[which].add(path)
            warned = [w["id"] for w in record["warnings"]]
            if warned != WARNINGS.get(path, {}).get(which, []):
                failures.add("%s run, %s: warnings %s" % (which, path, record["warnings"]))
            for d in differences(which, path, context):
                for i, entry in enumerate(EXPECTED):
                    if entry.matches(d):
                        seen[i].add(path if entry.files is not ANY else "")
                        break
                else:
                    unexplained.append(d)

    for d in unexplained:
        failures.add("unexplained difference: " + d.describe())
    for i, entry in enumerate(EXPECTED):
        if entry.files is ANY:
            if not seen[i]:
                failures.add("expected difference never occurred: %s" % entry.reason)
            continue
        for path in entry.files:
            ran = any(path in compared[r] for r in entry.runs)
            if ran and path not in seen[i]:
                failures.add("expected difference did not occur in %s: %s" % (path, entry.reason))

    failures.finish("%d files walked; compared with pydicom: %d without --pixels, %d with; "
                    "all differences as listed" % (len(files), len(compared[WALK]),
                                                   len(compared[PIXELS])))


if __name__ == "__main__":
    main()
