#!/usr/bin/python3
"""Two builds of the command-line host give the same bytes on pydicom's test
data: the JSON of every file, walked and with pixel data. Run with the
default build and the one on the host's contract alone, it shows that the
host's extra operations change no result.
  compare_builds.py TAGWALK_A TAGWALK_B"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle  # noqa: E402

# Values longer than this are compared through their SHA-256 digests, which
# keeps the output of gigabyte values small.
MAX_VALUE_BYTES = 4096


def output(tagwalk, options, files, root):
    done = subprocess.run([tagwalk, "--jsonl", "--max-value-bytes", str(MAX_VALUE_BYTES)] + options + files,
                          cwd=root, capture_output=True)
    return done.returncode, done.stdout.splitlines(), done.stderr.decode(errors="replace")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    first, second = (os.path.abspath(p) for p in sys.argv[1:])
    oracle.require_pydicom()
    root = oracle.data_dir()
    files = oracle.data_files()
    failures = []
    for options in ([], ["--pixels"]):
        a = output(first, options, files, root)
        b = output(second, options, files, root)
        run = " ".join(["tagwalk"] + options)
        if a[0] != b[0]:
            failures.append("%s: exit status %d and %d" % (run, a[0], b[0]))
        if a[2] != b[2]:
            failures.append("%s: standard error differs:\n%s\n--\n%s" % (run, a[2][:2000], b[2][:2000]))
        if len(a[1]) != len(b[1]):
            failures.append("%s: %d and %d lines" % (run, len(a[1]), len(b[1])))
        for number, (x, y) in enumerate(zip(a[1], b[1]), 1):
            if x != y:
                failures.append("%s: line %d (of %d files) differs:\n%s\n%s" % (
                    run, number, len(files), x[:400].decode(errors="replace"), y[:400].decode(errors="replace")))
        if len(a[1]) < len(files):
            failures.append("%s: %d lines for %d files" % (run, len(a[1]), len(files)))
    for failure in failures:
        print("FAIL", failure)
    if failures:
        return 1
    print("the same output for %d files, walked and with pixel data" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
