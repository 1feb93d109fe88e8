"""The command-line host's --json output as the Python objects tagwalk.call gives."""
import json
import subprocess

import numpy as np


def value(node):
    """One JSON host value as tagwalk.call shows it."""
    if isinstance(node, dict):
        kind = node.get("class")
        if kind == "struct":
            fields = node["fields"]
            return [{f: value(element[f]) for f in fields} for element in node["elements"]]
        shape = (node["rows"], node["cols"])
        if kind == "uint8":
            if "hex" not in node:
                raise ValueError("a digest instead of bytes: run the host without --max-value-bytes")
            delivered = np.frombuffer(bytes.fromhex(node["hex"]), dtype=np.uint8)
            return Bytes(delivered, node.get("zeroTail", 0), shape)
        if kind == "char":
            return node["text"]
        if kind == "double":
            return np.array(node["values"], dtype=np.float64).reshape(shape, order="F")
        if kind == "logical":
            return np.array(node["values"], dtype=bool).reshape(shape, order="F")
        raise ValueError("unknown class %r" % kind)
    return node


class Bytes:
    """A uint8 value as the JSON gives it: the bytes delivered, then a run of
    zeros (a value the file could not fill may be gigabytes of them)."""

    def __init__(self, delivered, zero_tail, shape):
        self.delivered, self.zero_tail, self.shape = delivered, zero_tail, shape

    def differs_from(self, array):
        """None when `array` holds this value, else how it differs."""
        if not isinstance(array, np.ndarray) or array.dtype != np.uint8 or array.shape != self.shape:
            return "%s %s against uint8 %s" % (type(array).__name__, getattr(array, "shape", ""), self.shape)
        flat = array.reshape(-1, order="F")
        count = self.delivered.size
        if not np.array_equal(flat[:count], self.delivered):
            return "the delivered bytes differ"
        tail = flat[count:]
        # Every byte of a tail up to 16 MiB; beyond, one a page and the last
        # 64 KiB, so that gigabytes of untouched zero pages are not read.
        if tail.size > 16 << 20:
            tail = np.concatenate([tail[::4096], tail[-65536:]])
        if tail.any():
            return "the zero tail holds other bytes"
        return None


def outputs(record):
    """(attrs, description) of one --json record; description as a dict when 1x1."""
    attrs = value(record["attributes"])
    description = value(record["description"])
    if isinstance(description, list) and len(description) == 1:
        description = description[0]
    return attrs, description


def messages(items):
    return [(m["id"], tuple(m["inserts"]), m["text"]) for m in items]


def run(cli, files, *options):
    """One --json record per file, in order, from one run of the command-line host."""
    done = subprocess.run([cli, "--json", *options, "--", *files], capture_output=True)
    records = [json.loads(line) for line in done.stdout.decode("ascii").splitlines() if line.strip()]
    if len(records) != len(files):
        raise AssertionError("%d records for %d files; stderr: %s" % (len(records), len(files),
                                                                    done.stderr.decode(errors="replace")[-2000:]))
    return records


def same(a, b, where="value"):
    """None when a and b are the same host value, else where and how they differ."""
    if isinstance(b, Bytes):
        problem = b.differs_from(a)
        return "%s: %s" % (where, problem) if problem else None
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return "%s: %r against %r" % (where, type(a).__name__, type(b).__name__)
        if a.dtype != b.dtype or a.shape != b.shape or not np.array_equal(a, b):
            return "%s: %s %s against %s %s" % (where, a.dtype, a.shape, b.dtype, b.shape)
        return None
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            return "%s: fields %s against %s" % (where, list(a), list(b))
        for key in a:
            problem = same(a[key], b[key], "%s.%s" % (where, key))
            if problem:
                return problem
        return None
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return "%s: %d elements against %d" % (where, len(a), len(b))
        # Deep nesting is walked without recursion over its depth.
        stack = [(a, b, where)]
        while stack:
            x, y, at = stack.pop()
            if len(x) != len(y):
                return "%s: %d elements against %d" % (at, len(x), len(y))
            for i, (p, q) in enumerate(zip(x, y)):
                if isinstance(p, dict) and isinstance(q, dict) and list(p) == list(q):
                    for key in p:
                        if isinstance(p[key], list) and isinstance(q[key], list):
                            stack.append((p[key], q[key], "%s[%d].%s" % (at, i, key)))
                        else:
                            problem = same(p[key], q[key], "%s[%d].%s" % (at, i, key))
                            if problem:
                                return problem
                else:
                    problem = same(p, q, "%s[%d]" % (at, i))
                    if problem:
                        return problem
        return None
    if type(a) is not type(b) or a != b:
        return "%s: %r against %r" % (where, a, b)
    return None
