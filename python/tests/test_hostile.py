"""The hostile files of bench/hostile.py through every Python front: one child
per file imports the package once and forks a grandchild per front, capped at
4 GB of address space. Each front returns or raises one of the package's
errors within the memory docs/behaviour.md promises; reaching the cap is a
breach too. The time it promises is measured by the bench (bench/hostile.py,
beside the peers), not here: a loaded machine would make it a coin toss, so
this test only stops a front that hangs."""
import functools
import json
import os
import sys

import pytest

from conftest import SOURCE

sys.path.insert(0, os.path.join(SOURCE, "bench"))
import hostile  # noqa: E402  (the bench's files and children, one definition of each)

# The promise in docs/behaviour.md (files of up to a million elements).
PEAK_MB = 1536
# Not the promised 30 s: only a guard against a front that never ends.
HANG_SECONDS = 240
CAP = 4 << 30

NAMES = ["huge-ob.dcm", "flood-1M.dcm", "empty-run.dcm", "rle-huge-fragment.dcm", "implicit.dcm", "nested-100k.dcm",
         "frames-2G.dcm", "un-open.dcm", "empty.dcm", "text.dcm", "fifo.dcm"]

# Breaches known today, each expected to fail until its fix lands (strict: a
# fixed one fails here until it is taken off this table).
DECLARED = "the module reserves a value's declared length (4 GB), past the cap, though it is never delivered"
KNOWN = {
    ("huge-ob.dcm", front): DECLARED for front in ("read", "value", "dataframe", "frames", "pydicom", "json")
}
KNOWN.update({("rle-huge-fragment.dcm#1", front): "frame 1 of a fragment declared 4 GB is reserved whole"
              for front in ("read", "value", "dataframe", "frames", "pydicom", "json")})
# to_json() reserves a value's declared length (1.6, 1.8 GB) on its second
# read while the first result still holds its own: whether the two reach the
# cap depends on how much address space the interpreter's libraries took
# for their threads, one set a processor (seen failing on 15 processors,
# passing on 2), so these may pass.
MAY_PASS = {
    ("un-open.dcm", "json"): "to_json() reserves a value's declared length (1.6 GB) on its second read",
    ("text.dcm", "json"): "to_json() reserves a value's declared length (1.8 GB) on its second read",
}
KNOWN.update(MAY_PASS)

if os.environ.get("TAGWALK_CONTRACT_ONLY") == "1":
    # Without the host's extra operations a value read short keeps the room
    # its declared length asked for.
    # (Below the cap as well, as the two above, with fewer processors.)
    MAY_PASS.update({(name, front): "a value read short keeps its declared length (1.6-1.8 GB) on the host's contract"
                     for name in ("un-open.dcm", "text.dcm")
                     for front in ("read", "value", "dataframe", "frames", "pydicom")})
    KNOWN.update(MAY_PASS)

CASES = NAMES + ["rle-huge-fragment.dcm#1"]  # "#1": frame 1 selected


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    build = os.environ.get("TAGWALK_BUILD")
    if not build:
        pytest.skip("no build tree (run through tests/run.py)")
    folder = str(tmp_path_factory.mktemp("hostile"))
    files = {}
    for _, path, extra in hostile.make_files(folder):
        name = os.path.basename(path)
        files[name + "#1" if "--frames" in extra else name] = (path, extra)

    @functools.lru_cache(maxsize=None)
    def run(case):
        path, extra = files[case]
        command, env = hostile.python_child(hostile.PYTHON_FRONTS, path, extra, build, CAP, HANG_SECONDS)
        seconds, _, code, stdout = hostile.run_capped(command, CAP, (len(hostile.PYTHON_FRONTS) + 1) * HANG_SECONDS, env)
        assert code == 0, "%s: the child ended with %s after %.1f s:\n%s" % (case, code, seconds, stdout)
        return {run["front"]: run for run in map(json.loads, stdout.splitlines())}
    return run


@pytest.mark.parametrize("case,front", [
    pytest.param(case, front, marks=[pytest.mark.xfail(reason=KNOWN[case, front], strict=(case, front) not in MAY_PASS)]
                 if (case, front) in KNOWN else [])
    for case in CASES for front in hostile.PYTHON_FRONTS])
def test_every_python_front_stays_within_its_bounds(runs, case, front):
    run = runs(case).get(front)
    assert run is not None, "%s: %s reported nothing" % (case, front)
    outcome = run["outcome"]
    assert outcome == "ok" or outcome.startswith("error "), (case, run)
    assert outcome not in ("error OutOfMemory", "error MemoryError"), ("the 4 GB cap was reached", case, run)
    assert run["peak_mb"] <= PEAK_MB, (case, run)
