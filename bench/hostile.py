#!/usr/bin/python3
"""Time and peak resident memory of hostile files on every front: the module
call, the command line (tree and --jsonl), the Python package (read, every
Element.value, to_dataframe, frames, to_pydicom, to_json), the index (in
process and `python -m tagwalk index --out` .csv and .sqlite), the Octave
package, and the peers (dcmdump, gdcmdump, pydicom's dcmread).

    bench/hostile.py [--build DIR] [--timeout SECONDS] [--cap GB]

The files are made in a temporary folder and removed afterwards; the large
ones are sparse, so they cost no disk. Each run is a process of its own,
capped in address space (--cap, 4 GB by default) and time (--timeout), and
its peak resident memory is wait4's ru_maxrss. The module call is
tagwalk_bench's child that walks a file's header in a fresh process (the
fronts and the peers stop at the pixel data too, except where the row says
--pixels). The Python fronts run in forks of one interpreter that imported
the package, pandas and pydicom first, so their figures include those
imports (about 60 MB). Prints two Markdown tables.
"""
import argparse
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30


def element(group, element_, vr, value, length=None):
    length = len(value) if length is None else length
    if vr in (b"OB", b"OW", b"SQ", b"UN", b"UT"):
        return struct.pack("<HH2sHI", group, element_, vr, 0, length) + value
    return struct.pack("<HH2sH", group, element_, vr, length) + value


def part_ten(uid, body):
    uid = uid.encode() + (b"\0" if len(uid) % 2 else b"")
    meta = element(0x0002, 0x0010, b"UI", uid)
    return b"\0" * 128 + b"DICM" + element(0x0002, 0x0000, b"UL", struct.pack("<I", len(meta))) + meta + body


def sparse(path, head, size):
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def make_files(folder):
    files = []
    explicit = "1.2.840.10008.1.2.1"
    path = os.path.join(folder, "zeros-256MB.dcm")
    sparse(path, b"", 256 << 20)
    files.append(("a sparse file of 256 MB of zeros", path, []))

    path = os.path.join(folder, "huge-ob.dcm")
    with open(path, "wb") as f:
        f.write(part_ten(explicit, element(0x0010, 0x0010, b"PN", b"DOE^JO") +
                         element(0x0009, 0x0010, b"OB", b"\1\2\3\4", length=0xFFFFFFF0)))
    files.append(("%d B declaring a 4 GB OB value" % os.path.getsize(path), path, []))

    path = os.path.join(folder, "flood-1M.dcm")
    with open(path, "wb") as f:
        f.write(struct.pack("<HHI", 0x0008, 0x0016, 4) + b"1.2\0")
        f.write(b"".join(struct.pack("<HHI", 0x0009, 0x1000 + i % 0xE000, 2) + b"AB" for i in range(1000000)))
    files.append(("a flood of a million elements (10 MB, implicit VR)", path, []))

    path = os.path.join(folder, "empty-run.dcm")
    sparse(path, part_ten(explicit, element(0x0010, 0x0010, b"PN", b"DOE^JO")), 64 << 20)
    files.append(("a data set, then 64 MB of zeros (empty elements)", path, []))

    rle = "1.2.840.10008.1.2.5"
    body = element(0x0028, 0x0010, b"US", struct.pack("<H", 64)) + element(0x0028, 0x0011, b"US", struct.pack("<H", 64))
    body += struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OB", 0, 0xFFFFFFFF)
    body += struct.pack("<HHI", 0xFFFE, 0xE000, 0) + struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFF0) + b"\0" * 64
    path = os.path.join(folder, "rle-huge-fragment.dcm")
    with open(path, "wb") as f:
        f.write(part_ten(rle, body))
    files.append(("%d B of RLE declaring a 4 GB fragment" % os.path.getsize(path), path, ["--pixels"]))
    files.append(("the same, frame 1 selected", path, ["--pixels", "--frames", "1"]))

    dictionary = os.path.join(folder, "huge.dic")
    sparse(dictionary, b"(0010,0010)\tPN\tPatientName\t1\n", 100 << 20)
    path = os.path.join(folder, "implicit.dcm")
    with open(path, "wb") as f:
        f.write(struct.pack("<HHI", 0x0008, 0x0016, 4) + b"1.2\0" + struct.pack("<HHI", 0x0010, 0x0010, 6) + b"DOE^JO")
    files.append(("an implicit file with a 100 MB dictionary", path, ["--dict", dictionary]))

    path = os.path.join(folder, "nested-100k.dcm")
    level = struct.pack("<HH2sHI", 0x0040, 0xA730, b"SQ", 0, 0xFFFFFFFF) + struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(part_ten(explicit, level * 100000))
    files.append(("sequences nested 100,000 deep, never closed (2 MB)", path, []))

    path = os.path.join(folder, "frames-2G.dcm")
    body = b"".join(element(0x0028, e, b"US", struct.pack("<H", v)) for e, v in
                    ((0x0002, 1), (0x0010, 64), (0x0011, 64), (0x0100, 8), (0x0101, 8), (0x0102, 7), (0x0103, 0)))
    body = element(0x0028, 0x0008, b"IS", b"2147483647") + body
    body += element(0x7FE0, 0x0010, b"OB", b"\0" * 4096)
    with open(path, "wb") as f:
        f.write(part_ten(explicit, body))
    files.append(("a small native image declaring 2,147,483,647 frames", path, ["--pixels"]))

    path = os.path.join(folder, "un-open.dcm")
    item = struct.pack("<HHI", 0xFFFE, 0xE000, 0xFFFFFFFF) + struct.pack("<HHI", 0x0010, 0x0010, 6) + b"DOE^JO"
    with open(path, "wb") as f:
        f.write(part_ten(explicit, element(0x0009, 0x0010, b"LO", b"PRIVATE ") +
                         struct.pack("<HH2sHI", 0x0009, 0x1010, b"UN", 0, 0xFFFFFFFF) + item * 1000))
    files.append(("a UN sequence of undefined length, never closed", path, []))

    path = os.path.join(folder, "empty.dcm")
    open(path, "wb").close()
    files.append(("a file of 0 bytes", path, []))

    path = os.path.join(folder, "text.dcm")
    with open(path, "w") as f:
        f.write("Not an image at all.\n" * 1000)
    files.append(("a text file (21 kB)", path, []))

    path = os.path.join(folder, "fifo.dcm")
    os.mkfifo(path)
    files.append(("a FIFO with no writer", path, []))
    return files


# One child imports what the fronts need once, then forks a grandchild per
# front, capped in address space and time, and prints a line of JSON for each:
# its outcome, seconds and peak resident memory (wait4's, so the imports made
# before the fork count in every figure, about the same in each).
CHILD = r"""
import json, os, resource, signal, sys, time
fronts, path, options = sys.argv[1].split(","), sys.argv[2], json.loads(sys.argv[3])
cap, timeout = int(sys.argv[4]), int(sys.argv[5])
sys.path = [p for p in sys.path if p]  # the package from PYTHONPATH, not whatever the working folder holds
if any(front != "dcmread" for front in fronts):
    import tagwalk, pandas
if "dcmread" in fronts or "pydicom" in fronts:
    import pydicom

def run(front):
    if front == "dcmread":
        for e in pydicom.dcmread(path, force=True).iterall():
            e.value
        return
    if front == "index":
        tagwalk.index([path], workers=0)
        return
    result = tagwalk.read(path, pixels=front == "frames" or options.get("pixels", False),
                          frames=options.get("frames"), dictionary=options.get("dictionary"))
    if front == "value":
        for _, e in result.walk():
            e.value
    elif front == "dataframe":
        result.to_dataframe()
    elif front == "frames":
        tagwalk.frames(result)
    elif front == "pydicom":
        result.to_pydicom()
    elif front == "json":
        result.to_json()

def outcome(front):
    try:
        run(front)
        return "ok"
    except Exception as e:
        package = sys.modules.get("tagwalk")
        known = (front == "dcmread" or isinstance(e, OSError) or (package and isinstance(e, package.TagwalkError))
                 or (front == "frames" and isinstance(e, ValueError)))  # frames() of a file without pixels
        return ("error " if known else "raised ") + type(e).__name__

for front in fronts:
    read, write = os.pipe()
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        signal.alarm(timeout)
        os.write(write, outcome(front).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as r:
        said = r.read().decode()
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code == -signal.SIGALRM:
        said = "timed out after %d s" % timeout
    elif code:
        said = "signal %d" % -code if code < 0 else "status %d" % code
    print(json.dumps({"front": front, "outcome": said, "seconds": seconds, "peak_mb": usage.ru_maxrss / 1024}),
          flush=True)
"""

PYTHON_FRONTS = ("read", "value", "dataframe", "frames", "pydicom", "json", "index")


def python_options(extra):
    """The keyword arguments of tagwalk.read that match a row's command-line options."""
    options = {}
    if "--pixels" in extra:
        options["pixels"] = True
    if "--frames" in extra:
        options["frames"] = [int(extra[extra.index("--frames") + 1])]
    if "--dict" in extra:
        options["dictionary"] = extra[extra.index("--dict") + 1]
    return options


def python_child(fronts, path, extra, build, cap, timeout):
    """The command and environment of a child running `fronts` on `path` against a build tree."""
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"), PYTHONDONTWRITEBYTECODE="1")
    return [sys.executable, "-c", CHILD, ",".join(fronts), path, json.dumps(python_options(extra)), str(cap),
            str(int(timeout))], env


OCTAVE = ["octave-cli", "--norc", "--no-history", "--no-window-system", "--silent", "--eval"]


def install_octave_package(build, folder):
    """A HOME under `folder` with the build's Octave package installed, or None without Octave or the package."""
    import glob
    tarballs = glob.glob(os.path.join(build, "octave", "tagwalk-*.tar.gz"))
    if not shutil.which(OCTAVE[0]) or not tarballs:
        return None
    home = os.path.join(folder, "octave-home")
    os.mkdir(home)
    subprocess.run(OCTAVE + ["pkg install -local '%s'" % os.path.abspath(tarballs[0])], env=dict(os.environ, HOME=home),
                   stdout=subprocess.DEVNULL, check=True)
    return home


def run_capped(command, cap, timeout, env=None, cwd=None):
    """(seconds, peak resident MB, exit code or None when timed out, stdout) of one capped child."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                                   preexec_fn=limit, env=env, cwd=cwd)
        deadline = start + timeout
        code = None
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                code = os.waitstatus_to_exitcode(status)
                break
            if time.perf_counter() > deadline:
                process.kill()
                pid, status, usage = os.wait4(process.pid, 0)
                break
            time.sleep(0.005)
        seconds = time.perf_counter() - start
        process.returncode = 0  # reaped by wait4 already
        out.seek(0)
        return seconds, usage.ru_maxrss / 1024, code, out.read().decode(errors="replace")


def measure(command, cap, timeout, env=None, cwd=None):
    seconds, peak, code, stdout = run_capped(command, cap, timeout, env, cwd)
    if code is None:
        return "timed out after %d s" % timeout
    what = "signal %d" % -code if code < 0 else "status %d" % code
    if env is not None and stdout.startswith("{"):
        what = json.loads(stdout.splitlines()[-1])["outcome"]
    return "%.2f s, %.0f MB, %s" % (seconds, peak, what)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--cap", type=float, default=4, help="address-space cap of each run, in GB")
    options = parser.parse_args()
    build = options.build
    tagwalk = os.path.join(build, "tagwalk")
    bench = os.path.join(build, "bench", "tagwalk_bench")
    module = os.path.join(build, "tagwalk.so")
    bundled = os.path.join(build, "share", "tagwalk", "dicom.dic")
    cap = int(options.cap * GIB)
    peers = [(name, shutil.which(name)) for name in ("dcmdump", "gdcmdump")]
    with tempfile.TemporaryDirectory() as folder:
        octave_home = install_octave_package(build, folder)
        rows = []
        for name, path, extra in make_files(folder):
            runs = []
            dictionary = extra[extra.index("--dict") + 1] if "--dict" in extra else bundled
            if "--pixels" in extra or not os.path.exists(bench):
                runs.append("-")
            else:
                runs.append(measure([bench, "--child", "peak", "tagwalk", module, dictionary, path], cap, options.timeout))
            runs.append(measure([tagwalk] + extra + [path], cap, options.timeout))
            runs.append(measure([tagwalk, "--jsonl"] + extra + [path], cap, options.timeout))
            for _, peer in peers:
                if not peer or "--dict" in extra or "--frames" in extra:
                    runs.append("-")
                else:
                    runs.append(measure([peer, path], cap, options.timeout))
            chosen = [front for front in PYTHON_FRONTS + ("dcmread",)
                      if not (front in ("index", "dcmread") and ("--dict" in extra or "--frames" in extra))]
            command, env = python_child(chosen, path, extra, build, cap, options.timeout)
            _, _, _, stdout = run_capped(command, cap, options.timeout * (len(chosen) + 1), env)
            said = {}
            for line in stdout.splitlines():
                run = json.loads(line)
                said[run["front"]] = "%.2f s, %.0f MB, %s" % (run["seconds"], run["peak_mb"], run["outcome"])
            fronts = [said.get(front, "-") for front in PYTHON_FRONTS + ("dcmread",)]
            for suffix in ("csv", "sqlite"):
                if "--dict" in extra or "--frames" in extra:
                    fronts.append("-")
                    continue
                out = os.path.join(folder, "index." + suffix)
                command, env = python_child([], path, extra, build, cap, options.timeout)
                command = [command[0], "-m", "tagwalk", "index", "--no-progress", "--out", out, path]
                fronts.append(measure(command, cap, options.timeout, env))
                if os.path.exists(out):
                    os.remove(out)
            if not octave_home or "--dict" in extra:
                fronts.append("-")
            else:
                args = "".join(", 'pixels', true" for a in extra if a == "--pixels")
                if "--frames" in extra:
                    args = ", 'frames', %s" % extra[extra.index("--frames") + 1]
                script = "pkg load tagwalk; try; tagwalk_read('%s'%s); catch; exit(1); end" % (path, args)
                fronts.append(measure(OCTAVE + [script], cap, options.timeout, dict(os.environ, HOME=octave_home)))
            label = name + (" (%s)" % " ".join(a for a in extra if a != dictionary) if extra else "")
            rows.append((label, runs, fronts))
    print("| File | module call | tagwalk | tagwalk --jsonl | dcmdump | gdcmdump |")
    print("|---|---|---|---|---|---|")
    for name, runs, _ in rows:
        print("| %s | %s |" % (name, " | ".join(runs)))
    print()
    names = ["read", "every Element.value", "to_dataframe()", "frames()", "to_pydicom()", "to_json()",
             "index (in-process)", "pydicom dcmread, every value", "index --out .csv", "index --out .sqlite",
             "Octave tagwalk_read"]
    print("| File | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for name, _, fronts in rows:
        print("| %s | %s |" % (name, " | ".join(fronts)))


if __name__ == "__main__":
    main()
