"""What the end-to-end tests share: pydicom's test data, runs of the tagwalk
command-line host over it, and pydicom's own reading of the same files."""

import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys

# CTest's SKIP_RETURN_CODE for these tests.
SKIP = 77

UNDEFINED = 0xFFFFFFFF
PIXEL_DATA = 0x7FE00010

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "SUMMARY: UndefinedBehaviorSanitizer")


def require_pydicom():
    """Imports pydicom, or ends the test as skipped when it is absent."""
    try:
        import pydicom
    except ImportError:
        print("SKIP: pydicom is not installed for " + sys.executable +
              " (Debian's python3-pydicom provides it)")
        sys.exit(SKIP)
    return pydicom


def data_dir():
    pydicom = require_pydicom()
    return os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")


def data_files():
    """Every file below the test data directory, as sorted relative paths."""
    root = data_dir()
    found = []
    for here, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            found.append(os.path.relpath(os.path.join(here, name), root))
    return found


def tag_text(tag):
    return "(%04X,%04X)" % (tag >> 16, tag & 0xFFFF)


class Failures:
    """Collects failures, so that one run reports all of them."""

    def __init__(self):
        self.lines = []

    def add(self, text):
        self.lines.append(text)

    def finish(self, passed_text):
        if self.lines:
            for line in self.lines:
                print("FAIL: " + line)
            print("%d failure(s)" % len(self.lines))
            sys.exit(1)
        print(passed_text)
        sys.exit(0)


class Run:
    """One process of the host over some files."""

    def __init__(self, command, status, stdout, stderr):
        self.command = command
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def describe(self):
        split = self.command.index("--")
        paths = [os.path.relpath(p, data_dir()) for p in self.command[split + 1:]]
        shown = " ".join(paths) if len(paths) <= 3 else "%d files" % len(paths)
        return "tagwalk %s %s" % (" ".join(self.command[1:split]), shown)

    def problems(self):
        """What makes this process fail, whatever its output: an exit status
        other than 0 or a sanitizer report."""
        found = []
        if self.status != 0:
            found.append("exit status %d: %s" % (self.status, self.describe()))
        if any(mark in self.stderr for mark in SANITIZER_MARKS):
            found.append("sanitizer report from %s:\n%s" % (self.describe(), self.stderr))
        return found

    def records(self):
        """{relative path: JSON record} of a --jsonl run."""
        found = {}
        for line in self.stdout.splitlines():
            record = json.loads(line)
            found[os.path.relpath(record["file"], data_dir())] = record
        return found


def run_host(tagwalk, jobs):
    """Runs the host once per job, several at a time. A job is (options,
    relative paths); returns the Runs in job order."""
    root = data_dir()

    def one(job):
        options, relpaths = job
        command = [tagwalk] + list(options) + ["--"] + [os.path.join(root, p) for p in relpaths]
        process = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return Run(command, process.returncode, process.stdout.decode("utf-8"),
                   process.stderr.decode("utf-8", "replace"))

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return list(pool.map(one, jobs))


class Digest:
    """A value that the JSON gives as its SHA-256 digest (--max-value-bytes):
    the digest of its first length - zero_tail bytes, which zero_tail zeros
    follow."""

    def __init__(self, hexdigest, length, zero_tail=0):
        self.hexdigest = hexdigest
        self.length = length
        self.zero_tail = zero_tail


def value_bytes(data):
    """The bytes of a uint8 value (or its Digest), None for anything else
    (a nested struct)."""
    if isinstance(data, dict) and data.get("class") == "uint8":
        tail = data.get("zeroTail", 0)
        if "sha256" in data:
            return Digest(data["sha256"], data["rows"] * data["cols"], tail)
        return bytes.fromhex(data["hex"]) + bytes(tail)
    return None


def same_bytes(ours, expected, zeros=0):
    """Whether our value (bytes or Digest) is `expected` followed by `zeros`
    zero bytes."""
    if isinstance(ours, bytes):
        return ours == expected + bytes(zeros)
    if ours.length != len(expected) + zeros:
        return False
    delivered = ours.length - ours.zero_tail
    if delivered <= len(expected):
        # The rest of `expected` must be zeros, like the run behind it.
        if expected[delivered:].count(0) != len(expected) - delivered:
            return False
        expected, zeros = expected[:delivered], 0
    else:
        zeros = delivered - len(expected)
    digest = hashlib.sha256(expected)
    block = memoryview(bytes(1 << 24))
    while zeros:
        n = min(zeros, len(block))
        digest.update(block[:n])
        zeros -= n
    return digest.hexdigest() == ours.hexdigest


def struct_elements(value):
    """The elements of a struct array in the JSON, as dicts by field name."""
    if not isinstance(value, dict) or value.get("class") != "struct":
        return []
    return value["elements"]


class Element:
    """One top-level element: its tag, VR, value length, the file offset of
    its tag, its value bytes (None for a value parsed into items) and its
    byte order. For pydicom's elements also whether its header is explicit
    VR and the offset of its value."""

    def __init__(self, tag, vr, length, offset, value, explicit=None, little=None, value_at=None):
        self.tag = tag
        self.vr = vr
        self.length = length
        self.offset = offset
        self.value = value
        self.explicit = explicit
        self.little = little
        self.value_at = value_at

    def describe(self):
        if self.value is None:
            shown = "items"
        elif isinstance(self.value, Digest):
            shown = "%d bytes, sha256 %s" % (self.value.length, self.value.hexdigest[:16])
        else:
            shown = "%d bytes %s%s" % (len(self.value), self.value[:16].hex(),
                                       "..." if len(self.value) > 16 else "")
        order = {True: ", little endian", False: ", big endian", None: ""}[self.little]
        return "%s %r length %d @%d (%s%s)" % (tag_text(self.tag), self.vr, self.length,
                                              self.offset, shown, order)


def tagwalk_elements(record):
    """The top-level elements of one call's JSON record."""
    return [Element(e["Group"] << 16 | e["Element"], e["VR"], e["Length"], e["Location"],
                    value_bytes(e["Data"]), little=e["IsLittleEndian"] == 1)
            for e in struct_elements(record["attributes"])]


def pydicom_elements(path):
    """The top-level elements that pydicom's dcmread(force=True) reads, in
    file order: the file meta group, any command group and the data set.

    dcmread turns some raw elements (the meta group's) into values before it
    returns, which drops their raw bytes and positions; so each top-level
    data set is taken as read_dataset returns it, while it still holds raw
    elements. Returns (elements, whether a data set came from an inflated
    stream rather than from the file)."""
    import warnings
    pydicom = require_pydicom()
    from pydicom import filereader
    from pydicom.dataelem import RawDataElement
    from pydicom.valuerep import EXPLICIT_VR_LENGTH_32

    reads = {}
    original = filereader.read_dataset

    def recording(fp, *args, **kwargs):
        start = fp.tell()
        ds = original(fp, *args, **kwargs)
        if kwargs.get("at_top_level", True):
            # The meta group is read again from the same start when its
            # first reading fails; the later reading is the one dcmread keeps.
            reads[(id(fp), start)] = (fp, ds.read_implicit_vr, ds.read_little_endian,
                                      list(ds._dict.values()))
        return ds

    filereader.read_dataset = recording
    try:
        with open(path, "rb") as f, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pydicom.dcmread(f, force=True)
            inflated = any(fp is not f for fp, _, _, _ in reads.values())
    finally:
        filereader.read_dataset = original

    def letters(vr):
        return None if vr is None else getattr(vr, "value", vr)

    elements = []
    for fp, implicit, little, raws in reads.values():
        for e in raws:
            if isinstance(e, RawDataElement):
                explicit = not e.is_implicit_VR
                header = 12 if explicit and e.VR in EXPLICIT_VR_LENGTH_32 else 8
                value = e.value if isinstance(e.value, bytes) else b""
                elements.append(Element(int(e.tag), letters(e.VR), e.length,
                                        e.value_tell - header, value, explicit,
                                        e.is_little_endian, e.value_tell))
            else:
                # A sequence of undefined length, parsed as it was read.
                header = 8 if implicit else 12
                elements.append(Element(int(e.tag), letters(e.VR), UNDEFINED,
                                        e.file_tell - header, None, not implicit, little,
                                        e.file_tell))
    return elements, inflated
