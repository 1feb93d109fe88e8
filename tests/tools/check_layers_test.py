#!/usr/bin/python3
"""tools/check-layers on a copy of the module: passes as it is, and fails,
naming the file and the include, on each planted fault."""
import os
import shutil
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]
SOURCE = sys.argv[2]
ORDER = ["base", "dictionary", "stream", "pixels", "parse", "result", "call"]


def header_of(folder):
    return f"{folder}/{folder}.h"


# (what is planted, file it goes into, line added, text the report must hold)
CASES = [
    (f"{low}/ includes {high}/", header_of(low), f'#include "{header_of(high)}"', f"includes {header_of(high)}, above {low}/")
    for low, high in zip(ORDER, ORDER[1:])
] + [
    ("base/ includes call/", "base/attr.cpp", '#include "call/call.h"', "includes call/call.h, above base/"),
    ("a module file includes the host-program API", "parse/loop.cpp", '#include "host/program/program.h"',
     "includes host/program/program.h, which is not for modules"),
    ("a module file includes a front", "result/result.cpp", '#include "cli/json.h"',
     "includes cli/json.h, outside the module"),
    ("an extra host operation outside result/host_extras.cpp", "result/result.cpp",
     "static int n(const hvArray* a) { return hvGetFieldNumber(a, \"Data\"); }",
     "uses hvGetFieldNumber, beyond the host's contract"),
    ("the value storage's extra in the wrong file of the two", "result/host_extras.cpp",
     "static void* b(std::size_t n) { return hstAllocBytes(n); }",
     "uses hstAllocBytes, beyond the host's contract (only base/heap.cpp may)"),
]


def run(root):
    done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def copy_module(target):
    for folder in ORDER:
        shutil.copytree(os.path.join(SOURCE, folder), os.path.join(target, folder))


failures = []
with tempfile.TemporaryDirectory() as scratch:
    clean = os.path.join(scratch, "clean")
    copy_module(clean)
    code, out = run(clean)
    if code != 0:
        failures.append(f"the unchanged copy fails:\n{out}")

    for number, (name, path, line, expected) in enumerate(CASES):
        root = os.path.join(scratch, f"case{number}")
        copy_module(root)
        with open(os.path.join(root, path), "a", encoding="utf-8") as source:
            source.write("\n" + line + "\n")
        code, out = run(root)
        if code == 0 or expected not in out:
            failures.append(f"{name}: exit {code}, expected a report with {expected!r}:\n{out}")

    root = os.path.join(scratch, "two-headers")
    copy_module(root)
    open(os.path.join(root, "stream", "extra.h"), "w").close()
    code, out = run(root)
    if code == 0 or "stream/: 2 headers" not in out:
        failures.append(f"a second header in stream/: exit {code}:\n{out}")

for failure in failures:
    print("FAIL", failure)
print(f"{len(CASES) + 2 - len(failures)} of {len(CASES) + 2} cases as expected")
sys.exit(1 if failures else 0)
