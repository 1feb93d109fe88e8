#!/usr/bin/python3
"""Time and peak resident memory of hostile files, on the module call, the
command line (tree and --jsonl) and the peers (dcmdump, gdcmdump).

    bench/hostile.py [--build DIR] [--timeout SECONDS] [--cap GB]

The files are made in a temporary folder and removed afterwards; the large
ones are sparse, so they cost no disk. Each run is a process of its own,
capped in address space (--cap, 8 GB by default) and time (--timeout), and
its peak resident memory is wait4's ru_maxrss. The module call is
tagwalk_bench's child that walks a file's header in a fresh process (the
fronts and the peers stop at the pixel data too, except where the row says
--pixels). Prints a Markdown table.
"""
import argparse
import os
import resource
import shutil
import struct
import subprocess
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
    return files


def measure(command, cap, timeout):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=limit)
    deadline = start + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.perf_counter() > deadline:
            process.kill()
            pid, status, usage = os.wait4(process.pid, 0)
            return "timed out after %d s" % timeout
        time.sleep(0.005)
    seconds = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    what = "signal %d" % -code if code < 0 else "status %d" % code
    return "%.2f s, %.0f MB, %s" % (seconds, usage.ru_maxrss / 1024, what)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--cap", type=float, default=8, help="address-space cap of each run, in GB")
    options = parser.parse_args()
    build = options.build
    tagwalk = os.path.join(build, "tagwalk")
    bench = os.path.join(build, "bench", "tagwalk_bench")
    module = os.path.join(build, "tagwalk.so")
    bundled = os.path.join(build, "share", "tagwalk", "dicom.dic")
    cap = int(options.cap * GIB)
    peers = [(name, shutil.which(name)) for name in ("dcmdump", "gdcmdump")]
    with tempfile.TemporaryDirectory() as folder:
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
            rows.append((name + (" (%s)" % " ".join(a for a in extra if a != dictionary) if extra else ""), runs))
    print("| File | module call | tagwalk | tagwalk --jsonl | dcmdump | gdcmdump |")
    print("|---|---|---|---|---|---|")
    for name, runs in rows:
        print("| %s | %s |" % (name, " | ".join(runs)))


if __name__ == "__main__":
    main()
