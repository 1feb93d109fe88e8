#!/usr/bin/python3
"""`tagwalk --format dicom-json` on every file of pydicom's test data that
pydicom reads, read back with pydicom's Dataset.from_json and written again
with to_json_dict, compared with pydicom's own to_json_dict of the file;
then the pixel data alone (--pixels --tag 7FE0,0010), compared the same way.

Every difference must fall under a rule of RULES, which says why it
remains (docs/dicom-json.md has the same table); a rule that no longer
matches anything fails the test too, so that the table stays true.

Usage: compare_dicom_json.py TAGWALK
"""

import json
import os
import subprocess
import sys
import warnings

import oracle

PIXEL_DATA = "7FE00010"


def rule_pixels(d):
    return d["kind"] == "only pydicom" and d["tag"] == PIXEL_DATA and not d["pixels"]


def rule_after_pixels(d):
    return d["kind"] == "only pydicom" and d["tag"] == "FFFCFFFC" and not d["pixels"]


def rule_spaces(d):
    if d["kind"] != "value" or d["vr"] not in ("CS", "AE", "SH", "LO", "DA", "TM", "DT", "AS", "UI"):
        return False
    ours, theirs = d["ours"].get("Value", []), d["theirs"].get("Value", [])
    strip = lambda vs: [v.strip() if isinstance(v, str) else v for v in vs]
    return len(ours) == len(theirs) and strip(ours) == strip(theirs)


def rule_file(*names):
    return lambda d: d["file"] in names


RULES = [
    ("pixel data", rule_pixels,
     "Without --pixels the module does not read the pixel data (7FE0,0010), so the model has none."),
    ("after the pixel data", rule_after_pixels,
     "Without --pixels the walk ends at the pixel data; Data Set Trailing Padding behind it is not read."),
    ("spaces inside multiple values", rule_spaces,
     "Each value of a multi-valued text is trimmed of its padding spaces; pydicom trims only the end of "
     "the whole value ('DERIVED ' in 'DERIVED \\PRIMARY')."),
    ("deflated data set", rule_file("image_dfl.dcm"),
     "The module reads a deflated data set as stored, without inflating it: the elements are not the file's."),
    ("UN sequence of undefined length", rule_file("UN_sequence.dcm", "nested_priv_SQ.dcm", "meta_missing_tsyntax.dcm"),
     "The module does not parse a UN value of undefined length as a sequence (pydicom does), and the walk "
     "of nested_priv_SQ.dcm ends inside it, in front of the pixel data."),
    ("big-endian words", lambda d: d["kind"] == "value" and d["tag"] == PIXEL_DATA and d["file"] in
     ("MR_small_bigendian.dcm", "MR_small_expb.dcm", "rtdose_expb.dcm", "rtdose_expb_1frame.dcm"),
     "InlineBinary holds the words of OW (OF, OL, OD, OV) in little-endian order as the model has it; pydicom "
     "writes a big-endian file's bytes as stored."),
    ("explicit UN of a known tag", rule_file("rtdose_rle.dcm", "rtdose_rle_1frame.dcm"),
     "A value the file stores as UN is written as UN with its bytes; pydicom gives it the dictionary's VR "
     "(AT for Frame Increment Pointer) and then cannot read its own UN InlineBinary back as AT."),
    ("value running past the file", rule_file("SC_rgb_jpeg.dcm"),
     "(0008,0008) declares a length that runs over the following elements; the module keeps the declared "
     "length, pydicom reads the file another way."),
]


def differences(ours, theirs, where, found):
    for tag in sorted(set(ours) | set(theirs)):
        if tag not in ours or tag not in theirs:
            side = ours if tag in ours else theirs
            found.append(dict(where, kind="only tagwalk" if tag in ours else "only pydicom", tag=tag,
                              vr=side[tag].get("vr"), ours=ours.get(tag), theirs=theirs.get(tag)))
            continue
        a, b = ours[tag], theirs[tag]
        if a.get("vr") != b.get("vr"):
            found.append(dict(where, kind="vr", tag=tag, vr=b.get("vr"), ours=a, theirs=b))
        elif a.get("vr") == "SQ" and len(a.get("Value", [])) == len(b.get("Value", [])):
            for p, q in zip(a.get("Value", []), b.get("Value", [])):
                differences(p, q, where, found)
        elif a != b:
            found.append(dict(where, kind="value", tag=tag, vr=a.get("vr"), ours=a, theirs=b))


def main(argv):
    pydicom = oracle.require_pydicom()
    from pydicom.dataset import Dataset
    warnings.simplefilter("ignore")
    tagwalk = argv[1]
    root = oracle.data_dir()
    failures = oracle.Failures()
    found, compared, unread = [], 0, 0
    for name in oracle.data_files():
        path = os.path.join(root, name)
        try:
            theirs = pydicom.dcmread(path).to_json_dict()
        except Exception:
            unread += 1  # not DICOM to pydicom either: nothing to compare
            continue
        for pixels in (False, True):
            args = [tagwalk, "--format", "dicom-json"] + (["--pixels", "--tag", "7FE0,0010"] if pixels else []) + [path]
            run = subprocess.run(args, capture_output=True)
            err = run.stderr.decode("utf-8", errors="replace")
            if run.returncode not in (0, 1) or any(mark in err for mark in oracle.SANITIZER_MARKS):
                failures.add(f"{name}: exit status {run.returncode}: {err[:500]}")
                continue
            lines = run.stdout.decode("utf-8").splitlines()
            if len(lines) != 1:
                failures.add(f"{name}: {len(lines)} lines of DICOM JSON (exit status {run.returncode})")
                continue
            try:
                ours = Dataset.from_json(json.loads(lines[0])).to_json_dict()
                bad = None
            except Exception as error:
                ours, bad = None, error
            where = dict(file=name, pixels=pixels)
            if bad is not None:
                found.append(dict(where, kind="from_json", tag="", vr="", ours=str(bad)[:120], theirs=None))
                continue
            if pixels:
                theirs_now = {PIXEL_DATA: theirs[PIXEL_DATA]} if PIXEL_DATA in theirs else {}
            else:
                theirs_now = theirs
            differences(ours, theirs_now, where, found)
            compared += 1
    hits = {title: 0 for title, _, _ in RULES}
    for d in found:
        rule = next((title for title, match, _ in RULES if match(d)), None)
        if rule is None:
            failures.add(f"{d['file']}{' --pixels' if d['pixels'] else ''}: {d['kind']} {d['tag']} {d['vr']}: "
                         f"tagwalk {str(d['ours'])[:200]}, pydicom {str(d['theirs'])[:200]}")
        else:
            hits[rule] += 1
    print(f"{compared} runs compared, {unread} files pydicom does not read")
    print(f"{'differences':>11}  rule")
    for title, _, why in RULES:
        print(f"{hits[title]:>11}  {title}: {why}")
        if hits[title] == 0:
            failures.add(f"rule '{title}' matches nothing any more: take it out of RULES and the docs")
    failures.finish("every difference from pydicom is one the table explains")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
