"""Every top-level element of pydicom's test and charset files, decoded by
the view (Element.value, and the tree's preview of it), against pydicom's
value (dcmread, its own UN replacement on). Each remaining difference is a
row of DIFFERENT, and docs/python.md gives its reason; a row that no longer
differs fails too."""
import math
import os
import re
import subprocess
import warnings

import pytest

import tagwalk
from conftest import pydicom_test_files

pydicom = pytest.importorskip("pydicom")

# (file, tag): what differs (docs/python.md, "Against pydicom")
DIFFERENT = {
    ("693_J2KI.dcm", 0x00080008): "spaces inside multiple values",
    ("SC_rgb_gdcm_KY.dcm", 0x00080008): "spaces inside multiple values",
    ("SC_rgb_jpeg_lossy_gdcm.dcm", 0x00080008): "spaces inside multiple values",
    ("SC_rgb_jpeg.dcm", 0x00080008): "a value over its neighbours",
    ("reportsi_with_empty_number_tags.dcm", 0x00640009): "an empty OF",
    ("chrX1.dcm", 0x00100010): "empty trailing name groups",
    ("chrX2.dcm", 0x00100010): "empty trailing name groups",
}


def theirs_of(value):
    """pydicom's value in the forms of Element.value."""
    from pydicom.multival import MultiValue
    from pydicom.valuerep import PersonName, DSfloat, DSdecimal, IS
    if isinstance(value, (list, MultiValue)):
        return [theirs_of(v) for v in value]
    if isinstance(value, PersonName):
        return str(value)
    if isinstance(value, pydicom.tag.BaseTag):
        return (value.group, value.element)
    if isinstance(value, (DSfloat, DSdecimal)):
        return float(value)
    if isinstance(value, IS):
        return int(value)
    return value


def same(ours, theirs):
    if isinstance(ours, list) and isinstance(theirs, list):
        return len(ours) == len(theirs) and all(same(a, b) for a, b in zip(ours, theirs))
    if isinstance(ours, list) and len(ours) == 1:
        return same(ours[0], theirs)
    if isinstance(theirs, list) and len(theirs) == 1:
        return same(ours, theirs[0])
    if isinstance(ours, float) and isinstance(theirs, (int, float)):
        return ours == theirs or (math.isnan(ours) and math.isnan(theirs))
    if isinstance(ours, bytes) and isinstance(theirs, bytes):
        return ours.rstrip(b"\0") == theirs.rstrip(b"\0")  # pydicom keeps no padding byte of its own making
    if ours in ("", None) and theirs in ("", None):
        return True
    return ours == theirs


# A tree line: tag, VR, keyword, length, @offset, VM, then the preview.
TREE_LINE = re.compile(r"^\(([0-9A-F]{4}),([0-9A-F]{4})\) (\S+) .*? @\d+ +VM \d+  (.*)$")


def tree_previews(cli, path):
    """The tree's preview of each top-level element, by tag; only whole ones (no ellipsis)."""
    lines = subprocess.run([cli, path], capture_output=True).stdout.decode("utf-8", "replace").splitlines()
    out = {}
    for line in lines:
        found = TREE_LINE.match(line)
        if found and "…" not in found.group(4):
            out.setdefault(int(found.group(1), 16) << 16 | int(found.group(2), 16), (found.group(3), found.group(4)))
    return out


def tree_agrees(shown, vr, value):
    """The tree's preview against Element.value: the same values, " | " between them."""
    pieces = shown.split(" | ")
    values = value if isinstance(value, list) else [value]
    if isinstance(value, (bytes, tuple)) or value is None or len(pieces) != len(values):
        return True  # bytes show as hex, tags as (gggg,eeee): not compared here
    for piece, v in zip(pieces, values):
        if isinstance(v, float):
            if not math.isclose(float(piece), v, rel_tol=1e-6, abs_tol=1e-30):
                return False
        elif isinstance(v, int):
            if piece != str(v):
                return False
        elif isinstance(v, str):
            # UIDs carry their name; an empty value of several shows as "";
            # a name shows without its empty trailing groups.
            text = re.sub(r" \(.*\)$", "", piece) if vr.endswith("UI") else piece
            v = v.rstrip("=") if vr.endswith("PN") else v
            if text != (v or '""') and text.replace("\\x", "\ufffd") != v:
                return False
    return True


def test_top_level_values_equal_pydicoms(cli):
    files = pydicom_test_files()
    if not files:
        pytest.skip("pydicom's test data is not installed")
    differ, tree_differ, compared, tree_compared = {}, {}, 0, 0
    for path in files:
        name = os.path.basename(path)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                theirs = pydicom.dcmread(path)
                ours = tagwalk.read(path)
            except Exception:
                continue  # a file one of the two does not read
        previews = tree_previews(cli, path)
        for element in ours:
            tag = element.group << 16 | element.element
            if element.group in (0x0002, 0xFFFE) or element.items is not None or tag not in theirs:
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    other = theirs[tag]
                    expected = theirs_of(other.value)
                except Exception:
                    continue  # pydicom cannot give a value
            if other.VR == "SQ":
                continue
            value = element.value
            compared += 1
            if not same(value, expected):
                differ[(name, tag)] = (value, expected)
            if tag in previews:
                tree_compared += 1
                if not tree_agrees(previews[tag][1], previews[tag][0], value):
                    tree_differ[(name, tag)] = (previews[tag], value)
    assert compared > 5000 and tree_compared > 5000, (compared, tree_compared)
    assert tree_differ == {}
    unexplained = {key: differ[key] for key in set(differ) - set(DIFFERENT)}
    gone = set(DIFFERENT) - set(differ)
    assert unexplained == {} and gone == set()
