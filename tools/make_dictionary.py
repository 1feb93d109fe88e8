#!/usr/bin/python3
"""Write tagwalk's bundled data dictionary from the DICOM data element registry.

Run by hand, not at build time, with the Debian interpreter that has
python3-pydicom installed:

    /usr/bin/python3 tools/make_dictionary.py [output]   # default: data/dicom.dic

pydicom carries the registry as data: DicomDictionary (one entry per tag) and
RepeatersDictionary (tags with masked digits).  Each becomes one line:

    (gggg,eeee) <TAB> VR <TAB> Keyword <TAB> VM

A mask whose group ends in "xx" (with a plain element) or whose element ends
in "xx" (with a plain group) is written as a range line, which the loader
expands itself.  Any other mask is expanded here into plain lines when that
gives at most MAX_EXPANSION of them, and left out otherwise.  Everything left
out is printed on standard error.
"""

import re
import sys
from pathlib import Path

import pydicom
from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary

# A mask such as 1000xxx0 would give 4096 lines, 1010xxxx 65536: far more
# than the tags real files use, so only small masks are expanded.
MAX_EXPANSION = 256

# Fields longer than these are cut by the loader (VR 8, VM 5 characters);
# a keyword of at most 127 leaves room for a range suffix such as "_FE"
# inside the 130-character name.
MAX_VR, MAX_KEYWORD, MAX_VM = 8, 127, 5

# Everything on one line must fit the loader's 149-character line buffer.
MAX_LINE = 148

HEX4 = re.compile(r"^[0-9A-F]{4}$")
RANGE = re.compile(r"^[0-9A-F]{2}xx$")


def choose_vr(vr):
    """One VR for a registry VR that may list several ("US or SS")."""
    if vr == "NONE":
        # Items and delimitation items have no VR in the registry.
        return "na"
    choices = [v.strip() for v in vr.split(" or ")]
    return "OW" if "OW" in choices else choices[0]


def sort_key(group, element):
    """Range lines sort after every plain tag they cover ("xx" as FF), so that
    a plain line, which the registry makes more specific, wins a lookup."""
    return (int(group.replace("xx", "FF"), 16), int(element.replace("xx", "FF"), 16))


def main(argv):
    root = Path(__file__).resolve().parent.parent
    out_path = Path(argv[1]) if len(argv) > 1 else root / "data" / "dicom.dic"

    lines = {}  # (group text, element text) -> (vr, keyword, vm)
    left_out = []

    def add(group, element, vr, keyword, vm, origin):
        if not keyword:
            left_out.append(f"{origin}: the registry gives no keyword")
            return
        if re.search(r"\s", keyword):
            left_out.append(f"{origin}: keyword {keyword!r} holds white space")
            return
        vr = choose_vr(vr)
        problems = []
        if len(vr) > MAX_VR:
            problems.append(f"VR {vr!r} longer than {MAX_VR}")
        if len(keyword) > MAX_KEYWORD:
            problems.append(f"keyword longer than {MAX_KEYWORD}")
        if len(vm) > MAX_VM:
            problems.append(f"VM {vm!r} longer than {MAX_VM}")
        if problems:
            left_out.append(f"{origin}: " + ", ".join(problems))
            return
        if (group, element) in lines:
            left_out.append(f"{origin}: ({group},{element}) already written")
            return
        lines[(group, element)] = (vr, keyword, vm)

    for tag, (vr, vm, _name, _retired, keyword) in DicomDictionary.items():
        add(f"{tag >> 16:04X}", f"{tag & 0xFFFF:04X}", vr, keyword, vm, f"{tag:08X}")

    expanded = []
    for mask, (vr, vm, _name, _retired, keyword) in RepeatersDictionary.items():
        mask = mask.upper().replace("X", "x")
        group, element = mask[:4], mask[4:]
        if RANGE.match(group) and HEX4.match(element):
            add(group, element, vr, keyword, vm, mask)
            continue
        if HEX4.match(group) and RANGE.match(element):
            add(group, element, vr, keyword, vm, mask)
            continue
        count = 16 ** mask.count("x")
        if count > MAX_EXPANSION:
            left_out.append(f"{mask}: mask of {count} tags, not expanded")
            continue
        expanded.append((mask, vr, vm, keyword))

    # Expansions go last so that a tag the registry also lists on its own
    # keeps that entry.
    for mask, vr, vm, keyword in expanded:
        positions = [i for i, c in enumerate(mask) if c == "x"]
        for n in range(16 ** len(positions)):
            digits = list(mask)
            for k, pos in enumerate(reversed(positions)):
                digits[pos] = f"{(n >> (4 * k)) & 0xF:X}"
            tag = "".join(digits)
            add(tag[:4], tag[4:], vr, keyword, vm, f"{mask} as {tag}")

    header = [
        "# tagwalk data dictionary: the DICOM data element registry, one tag per line.",
        f"# Made by tools/make_dictionary.py from pydicom {pydicom.__version__}"
        f" (DICOM standard {pydicom.__dicom_version__}).",
        "# Line: (gggg,eeee) TAB VR TAB Keyword TAB VM. In a group, ggxx stands for",
        "# the 128 even groups gg00 to ggFE; in an element, eexx for ee00 to eeFE.",
        "# Where the registry allows several VRs the line holds OW if listed, else",
        "# the first; na marks items and delimitation items, which have no VR.",
        "# Range lines follow the plain tags they cover, so a plain line wins.",
    ]
    body = []
    for (group, element) in sorted(lines, key=lambda ge: sort_key(*ge)):
        vr, keyword, vm = lines[(group, element)]
        line = f"({group},{element})\t{vr}\t{keyword}\t{vm}"
        if len(line) > MAX_LINE:
            left_out.append(f"({group},{element}): line longer than {MAX_LINE}")
            continue
        body.append(line)

    out_path.write_text("\n".join(header + body) + "\n", encoding="ascii")

    ranges = sum(1 for ge in lines if "xx" in ge[0] or "xx" in ge[1])
    print(f"{out_path.name}: {len(body)} lines, {ranges} of them ranges", file=sys.stderr)
    for item in left_out:
        print(f"left out: {item}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
