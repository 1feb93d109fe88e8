"""Values the file delivered only in part: what it never held is described, not materialised."""
import pickle
import struct
import subprocess
import sys

import pytest

import tagwalk
import dicomfixture as fx

GIGS = 0xFFFFFFFE  # a 4 GB value declared in a file of two hundred bytes


def _item(data, length=None):
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(data) if length is None else length) + data


def huge_ob(tmp_path):
    body = fx.text(0x0010, 0x0010, "PN", "DOE^JANE") + fx.explicit(0x0009, 0x1010, "OB", b"ABCD", length=GIGS)
    return fx.write(tmp_path / "huge_ob.dcm", fx.file_bytes(body))


def rle_fragment_past_the_end(tmp_path):
    # Defined-length encapsulated pixel data, read whole: its last fragment
    # declares 2 GB, and the value 4 GB.
    inner = _item(b"") + _item(b"\x01\x02\x03\x04") + _item(b"RLEDATA", 0x7FFFFFF0)
    pixel = struct.pack("<HH2sHI", 0x7FE0, 0x0010, b"OB", 0, 0xFFFFFFF0) + inner
    body = (fx.us(0x0028, 0x0002, 1) + fx.us(0x0028, 0x0010, 4) + fx.us(0x0028, 0x0011, 4)
            + fx.us(0x0028, 0x0100, 8) + pixel)
    return fx.write(tmp_path / "rle.dcm", fx.file_bytes(body, "1.2.840.10008.1.2.5"))


# (name, last element of the file, its tag, declared length, value as delivered)
SHORT = [
    ("4 GB of OB", fx.explicit(0x0009, 0x1010, "OB", b"ABCD", length=GIGS), (0x0009, 0x1010), GIGS, b"ABCD"),
    ("text", fx.explicit(0x0010, 0x4000, "LT", b"SHORT!", length=100), (0x0010, 0x4000), 100, "SHORT!"),
    ("two numbers, one delivered", fx.explicit(0x0018, 0x9089, "FD", struct.pack("<d", 1.5) + b"\x00\x40", length=16),
     (0x0018, 0x9089), 16, 1.5),
    ("nothing at all", fx.explicit(0x0009, 0x1010, "UN", b"", length=1 << 20), (0x0009, 0x1010), 1 << 20, b""),
]


@pytest.mark.parametrize("name,last,tag,declared,value", SHORT, ids=[s[0] for s in SHORT])
def test_a_short_value_is_its_delivered_bytes_and_says_how_many_are_missing(tmp_path, name, last, tag, declared,
                                                                          value):
    path = fx.write(tmp_path / "short.dcm", fx.file_bytes(fx.text(0x0010, 0x0010, "PN", "DOE^JANE") + last))
    with pytest.warns(tagwalk.TagwalkWarning):
        result = tagwalk.read(path)
    element = result[tag]
    delivered = len(last) - (12 if element.vr in fx.LONG_VRS else 8)
    assert element.data.shape == (1, declared)  # the module's output as it stands
    assert (element.delivered, element.missing) == (delivered, declared - delivered)
    assert element.value == value
    assert element.delivered_bytes() == (last[-delivered:] if delivered else b"")
    note = "[%d of %d bytes delivered]" % (delivered, declared)
    assert tagwalk.values.preview(element).endswith(note)
    assert result.to_dataframe().set_index("tag").loc[[tag], "preview"].iloc[0].endswith(note)
    # Pickled, the zeros are made again on arrival and the element is the same.
    again = pickle.loads(pickle.dumps(element))
    assert again == element and again.missing == element.missing and again.data.shape == element.data.shape
    assert again.value == value
    # An element read whole has nothing missing.
    assert result["PatientName"].missing == 0 and result["PatientName"].delivered == 8


def test_call_keeps_the_declared_value_and_frames_stop_at_the_delivered_bytes(tmp_path):
    path = rle_fragment_past_the_end(tmp_path)
    with pytest.warns(tagwalk.TagwalkWarning):
        result = tagwalk.read(path, pixels=True)
    # One frame (no Number of Frames) of two fragments, the second as far as the file held it.
    assert tagwalk.frames(result) == [b"\x01\x02\x03\x04" + b"RLEDATA"]
    with pytest.warns(tagwalk.TagwalkWarning):
        attrs, _ = tagwalk.call(path, 0.0 + len(open(path, "rb").read()), "L", True, tagwalk.DICTIONARY_PATH)
    assert attrs[-1]["Data"].shape == (1, 0xFFFFFFF0) and "missing" not in attrs[-1]


# Peak resident memory of a child that reads the two files and uses every
# front a table or a person would; printed in MB above the peak before.
CHILD = r"""
import pickle, resource, sys, warnings
import tagwalk
warnings.simplefilter("ignore")
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
tagwalk.read(sys.argv[1]).to_dataframe()
before = peak()
result = tagwalk.read(sys.argv[1])
result[0x0009, 0x1010].value
result.to_dataframe()
pickle.loads(pickle.dumps(result))
pixels = tagwalk.read(sys.argv[2], pixels=True)
tagwalk.frames(pixels)
pixels.to_dataframe()
print(peak() - before)
"""


def test_declared_gigabytes_cost_no_memory_in_values_tables_pickles_or_frames(tmp_path):
    run = subprocess.run([sys.executable, "-c", CHILD, huge_ob(tmp_path), rle_fragment_past_the_end(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert float(run.stdout.split()[-1]) < 64  # MB; a value made whole would be 4096
