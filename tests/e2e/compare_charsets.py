#!/usr/bin/python3
"""Prints the tree of every file of pydicom's charset_files with tagwalk and
compares each text element whose characters follow the Specific Character
Set (SH, LO, ST, LT, UC, UT, PN) with the value pydicom decodes, nested
items included. Prints the table of files, elements compared and texts.

Usage: compare_charsets.py TAGWALK
"""

import os
import re
import subprocess
import sys

import oracle

TEXT_VRS = {"SH", "LO", "ST", "LT", "UC", "UT", "PN"}

# (gggg,eeee) VR name length @offset VM n  value
LINE = re.compile(r"^\s*(?:\[\d+\] )?\(([0-9A-F]{4}),([0-9A-F]{4})\) (\S+) .*? @\d+\s+VM (\d+)(?:  (.*))?$")


def shown(value):
    """pydicom's decoded value as the tree writes it: values joined by ' | ',
    trailing spaces gone."""
    if value is None or value == "":
        return []
    values = list(value) if isinstance(value, (list, tuple)) or type(value).__name__ == "MultiValue" else [value]
    return [str(v).rstrip(" ") for v in values]


def main(argv):
    pydicom = oracle.require_pydicom()
    tagwalk = argv[1]
    root = os.path.join(os.path.dirname(pydicom.__file__), "data", "charset_files")
    names = sorted(n for n in os.listdir(root) if n.endswith(".dcm"))
    failures = oracle.Failures()
    rows = []
    for name in names:
        path = os.path.join(root, name)
        run = subprocess.run([tagwalk, "--width", "0", path], capture_output=True)
        if run.returncode != 0 or any(mark in run.stderr.decode(errors="replace") for mark in oracle.SANITIZER_MARKS):
            failures.add(f"{name}: exit status {run.returncode}: {run.stderr.decode(errors='replace')}")
            continue
        lines = {}
        for text in run.stdout.decode("utf-8").splitlines():
            m = LINE.match(text)
            if m and m.group(3) in TEXT_VRS:
                tag = int(m.group(1) + m.group(2), 16)
                lines.setdefault(tag, []).append((int(m.group(4)), m.group(5) or ""))
        ds = pydicom.dcmread(path)
        compared, texts = 0, []
        for element in ds.iterall():
            if element.VR not in TEXT_VRS:
                continue
            want = shown(element.value)
            got = lines.get(element.tag, [])
            if not got:
                failures.add(f"{name}: {oracle.tag_text(element.tag)} not in the tree")
                continue
            vm, text = got.pop(0)
            want_text = " | ".join('""' if v == "" and len(want) > 1 else v for v in want)
            if text != want_text:
                failures.add(f"{name}: {oracle.tag_text(element.tag)}: tagwalk {text!r}, pydicom {want_text!r}")
            if vm != len(want):
                failures.add(f"{name}: {oracle.tag_text(element.tag)}: VM {vm}, pydicom {len(want)}")
            compared += 1
            if any(ord(c) > 127 for c in want_text):
                texts.append(want_text)
        charset = ds.get("SpecificCharacterSet", "")
        rows.append((name, "\\".join(charset) if isinstance(charset, list) or type(charset).__name__ == "MultiValue"
                     else str(charset), compared, "; ".join(texts)))
    width = max(len(r[0]) for r in rows) if rows else 10
    print(f"{'file':{width}}  {'(0008,0005)':32}  compared  non-ASCII texts (same in both)")
    for name, charset, compared, texts in rows:
        print(f"{name:{width}}  {charset:32}  {compared:8}  {texts}")
    if not rows:
        failures.add("no charset files found")
    failures.finish(f"{len(rows)} files: every text element as pydicom decodes it")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
