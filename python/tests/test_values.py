"""values.decode: what element bytes mean, by VR, byte order and character set."""
import struct

import numpy as np
import pytest

import tagwalk
from tagwalk import values


def element(vr, raw, little=True):
    return tagwalk.Element(0x0011, 0x1010, vr, len(raw), "", "", np.frombuffer(raw, np.uint8).reshape(1, -1),
                           0, little)


CASES = [
    ("text padded", "LO", b"Hello ", True, "Hello"),
    ("UID padded with NUL", "UI", b"1.2.3\0", True, "1.2.3"),
    ("multi-valued", "CS", b"ORIGINAL\\PRIMARY ", True, ["ORIGINAL", "PRIMARY"]),
    ("numbers as text stay text", "DS", b"1.5\\-2 ", True, ["1.5", "-2"]),
    ("LT keeps backslashes", "LT", b"a\\b  ", True, "a\\b"),
    ("US little", "US", struct.pack("<H", 513), True, 513),
    ("US big", "US", struct.pack(">H", 513), False, 513),
    ("SS several", "SS", struct.pack("<3h", -1, 2, -3), True, [-1, 2, -3]),
    ("UL", "UL", struct.pack("<I", 4000000000), True, 4000000000),
    ("FD big", "FD", struct.pack(">d", 2.5), False, 2.5),
    ("FL", "FL", struct.pack("<2f", 0.5, -1.0), True, [0.5, -1.0]),
    ("AT", "AT", struct.pack("<2H", 0x0010, 0x0020), True, (0x0010, 0x0020)),
    ("AT big, two", "AT", struct.pack(">4H", 0x0028, 0x0010, 0x7FE0, 0x0010), False,
     [(0x0028, 0x0010), (0x7FE0, 0x0010)]),
    ("OB stays bytes", "OB", b"\x00\x01\x02\x03", True, b"\x00\x01\x02\x03"),
    ("UN stays bytes", "UN", b"ab", True, b"ab"),
    ("empty text", "SH", b"", True, ""),
]


@pytest.mark.parametrize("what,vr,raw,little,expected", CASES, ids=[c[0] for c in CASES])
def test_decode_by_vr_and_byte_order(what, vr, raw, little, expected):
    assert values.decode(element(vr, raw, little)) == expected


CHARSETS = [
    ("latin-1", "ISO_IR 100", b"Buc^J\xe9r\xf4me", "Buc^Jérôme"),
    ("utf-8", "ISO_IR 192", "Wang^XiaoDong=王^小東".encode("utf-8"), "Wang^XiaoDong=王^小東"),
    ("cyrillic", "ISO_IR 144", "Люксембург".encode("iso8859_5"), "Люксембург"),
    ("japanese with escapes", ["", "ISO 2022 IR 87"],
     b"Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B", "Yamada^Tarou=山田^太郎"),
    ("korean with escapes", ["", "ISO 2022 IR 149"], b"Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7",
     "Hong^Gildong=洪^吉洞"),
]


@pytest.mark.parametrize("what,charset,raw,expected", CHARSETS, ids=[c[0] for c in CHARSETS])
def test_decode_by_character_set(what, charset, raw, expected):
    assert values.decode(element("PN", raw), charset=charset) == expected


def test_character_sets_of_pydicoms_charset_files_agree_with_pydicom():
    pydicom = pytest.importorskip("pydicom")
    import glob
    import os
    import warnings
    folder = os.path.join(os.path.dirname(pydicom.__file__), "data", "charset_files")
    checked = 0
    for path in sorted(glob.glob(os.path.join(folder, "*.dcm"))):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = pydicom.dcmread(path)
            result = tagwalk.read(path)
        if "PatientName" not in result or "PatientName" not in theirs:
            continue
        ours = values.decode(result["PatientName"], charset=result.charset)
        # pydicom leaves out empty trailing name groups ("A=B=" reads "A=B").
        assert ours.rstrip("=") == str(theirs.PatientName), os.path.basename(path)
        checked += 1
    if checked == 0:
        pytest.skip("no charset files with a patient name")
