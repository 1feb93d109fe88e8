#!/usr/bin/python3
"""tools/check-views on a copy of the fronts: passes as they are, and fails,
naming the file, on each planted second copy of what view/ keeps."""
import os
import shutil
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]
SOURCE = sys.argv[2]
FRONTS = ["cli", "python", "octave"]

# (what is planted, file it goes into, text added, text the report must hold)
CASES = [
    ("a VR set in Python", "python/tagwalk/values.py", '_TEXT = {"AE", "CS", "LO", "SH", "PN"}\n', "a VR list"),
    ("a VR table over lines", "cli/tree.cpp",
     'static const char* const vrs[] = {\n    "US", "SS",\n    "UL", "SL",\n};\n', "a VR list"),
    ("character pairs of a switch", "cli/tree.cpp",
     "static int k(int v) { switch (v) { case 'U' << 8 | 'S': case 'S' << 8 | 'S': case 'F' << 8 | 'L': "
     "case 'F' << 8 | 'D': return 1; } return 0; }\n", "a VR list"),
    ("transfer syntaxes", "python/tagwalk/_frames.py",
     'NATIVE = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}\n', "a transfer-syntax table"),
    ("a dictionary reader", "python/tagwalk/_dictionary.py", 'RANGE = text[2:] == "xx"\n', "range lines"),
    ("a VR cell in Octave", "octave/inst/tagwalk_show.m", 'kinds = {"US", "SS", "UL", "SL"};\n', "a VR list"),
    ("transfer syntaxes in Octave", "octave/inst/tagwalk_frames.m",
     'native = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"};\n', "a transfer-syntax table"),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def copy_fronts(target):
    for folder in FRONTS:
        shutil.copytree(os.path.join(SOURCE, folder), os.path.join(target, folder),
                        ignore=shutil.ignore_patterns("__pycache__"))


failures = []
with tempfile.TemporaryDirectory() as scratch:
    clean = os.path.join(scratch, "clean")
    copy_fronts(clean)
    code, out = run(clean)
    if code != 0:
        failures.append(f"the unchanged copy fails:\n{out}")
    for number, (name, path, text, expected) in enumerate(CASES):
        root = os.path.join(scratch, f"case{number}")
        copy_fronts(root)
        with open(os.path.join(root, path), "a", encoding="utf-8") as source:
            source.write("\n" + text)
        code, out = run(root)
        if code == 0 or expected not in out or path not in out:
            failures.append(f"{name}: exit {code}, expected a report on {path} with {expected!r}:\n{out}")

for failure in failures:
    print(failure)
print(f"check-views planted: {len(CASES)} cases, {len(failures)} failing")
sys.exit(1 if failures else 0)
