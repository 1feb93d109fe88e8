"""Memory limits: a series of calls under an address-space cap in a child process.

Whatever runs short (the module, the host, the conversion to Python objects),
every call either returns or raises tagwalk.OutOfMemory; the interpreter never
aborts, and once the cap is lifted the same files read as they did before.
"""
import json
import os
import subprocess
import sys

import pytest

import tagwalk
import dicomfixture as fx
from conftest import SAMPLE

# Reads one file again and again, each time under a cap a step higher than the
# last (VmSize at the start plus step, 2 steps, ...), the cap lifted between
# reads; then compares a read without a cap with the first one. Prints a
# JSON report.
CHILD = r"""
import json, resource, sys, warnings
import tagwalk
warnings.simplefilter("ignore")
path, step, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
reference = tagwalk.read(path, pixels=True)
frames = "7FE00010" in [("%04X%04X" % e.tag) for e in reference]
if frames:
    tagwalk.frames(reference)
counts_before = tagwalk._tagwalk.memory_counts()
with open("/proc/self/status") as status:
    base = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
outcomes = [None] * steps  # made before any cap: nothing to allocate for them under it
other = None
for i in range(steps):
    resource.setrlimit(resource.RLIMIT_AS, (base + (i + 1) * step, resource.RLIM_INFINITY))
    try:
        result = tagwalk.read(path, pixels=True)
        if frames:
            tagwalk.frames(result)
        del result
        outcomes[i] = "ok"
    except tagwalk.OutOfMemory as error:
        outcomes[i] = error.identifier if isinstance(error.identifier, str) and error.identifier else "?"
    except BaseException as error:
        other = error
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if other is not None:
        print(json.dumps({"other": "%s: %s" % (type(other).__name__, other)}))
        sys.exit(0)
after = tagwalk.read(path, pixels=True)
counts_after = tagwalk._tagwalk.memory_counts()
print(json.dumps({"outcomes": outcomes, "same": after.attributes == reference.attributes,
                  "call_scoped": counts_after["call_scoped"],
                  "arrays": [counts_before["arrays"], counts_after["arrays"]]}))
"""


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("memory")
    flat = b"".join(fx.text(0x0011, 0x1000 + i % 0x1000, "LO", "VALUE %d" % i) for i in range(40000))
    items = b"".join(
        b"\xfe\xff\x00\xe0" + (len(fx.text(0x0010, 0x0020, "LO", "ID%05d" % i))).to_bytes(4, "little")
        + fx.text(0x0010, 0x0020, "LO", "ID%05d" % i) for i in range(20000))
    sequence = fx.explicit(0x0008, 0x1115, "SQ", items)
    large = b"".join(fx.explicit(0x0009, 0x1010 + i, "OB", bytes([i]) * (64 << 10)) for i in range(8))
    return {"sample": SAMPLE,
            "flat": fx.write(folder / "flat.dcm", fx.file_bytes(flat)),
            "items": fx.write(folder / "items.dcm", fx.file_bytes(sequence)),
            "large": fx.write(folder / "large.dcm", fx.file_bytes(large)),
            "frames": fx.write(folder / "frames.dcm", fx.native_image(64, 64, 40))}


@pytest.mark.parametrize("name", ["sample", "flat", "items", "large", "frames"])
def test_calls_under_a_rising_memory_cap_return_or_raise_out_of_memory(files, name):
    run = subprocess.run([sys.executable, "-c", CHILD, files[name], str(192 << 10), "160"], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    report = json.loads(run.stdout.splitlines()[-1])
    assert "other" not in report, report["other"]
    outcomes = report["outcomes"]
    assert all(outcome == "ok" or outcome.startswith(("hst::", "ravik::")) for outcome in outcomes)
    assert outcomes[-1] == "ok"  # the cap rose far enough for the file to read
    assert report["same"]
    assert report["call_scoped"] == 0 and report["arrays"][1] == report["arrays"][0]
