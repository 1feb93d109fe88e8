"""The index's cells: each element's value decoded as Element.value
decodes it (the view's settled VR and character set) in the table's form
(docs/index.md), on every top-level element of pydicom's test data and on
small files made for the edges."""


import math
import os
import struct
import sys
import warnings

import pytest

import tagwalk
from tagwalk import _tagwalk, values

from tagwalk import _index as ix

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import dicomfixture as fx  # noqa: E402
from conftest import pydicom_test_files  # noqa: E402

ITEM = (0xFFFE, 0xE000)
UNDEFINED_LENGTH = 0xFFFFFFFF


def same(a, b):
    """Equal and of the same type; NaN equals NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def read_quietly(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tagwalk.read(path)


def _one(value):
    return f"({value[0]:04X},{value[1]:04X})" if isinstance(value, tuple) else value


def table_form(element):
    """The documented cell of one element, from its Element.value decoding
    (tagwalk.values.shown: the VR it is decoded by, and the value with
    decimal strings as text): a sequence's item count, an opaque value's
    length, one value as itself (IS and DS as numbers where they read as
    one), several joined by backslashes."""
    vr, _, value = values.shown(element)
    if element.items is not None or vr == "SQ":
        return sum(1 for item in element.items or () if item.tag == ITEM)
    if isinstance(value, bytes):
        return int(element.length) if element.length != UNDEFINED_LENGTH else element.data.size
    if isinstance(value, list):
        if not value:
            return None
        if len(value) > 1:
            return "\\".join(v if isinstance(v, str) else _one(v) if isinstance(v, tuple) else repr(v) for v in value)
        value = value[0]
    value = _one(value)
    if isinstance(value, str) and value and vr in ("IS", "DS"):
        try:
            return int(value) if vr == "IS" else float(value)
        except ValueError:
            return value
    return value


def cells_both_ways(result, pairs):
    """The extension's cells of `pairs` in `result` (their offsets checked),
    and the table form of the same elements from Element.value."""
    maker = _tagwalk.IndexRows([(g << 16) | e for g, e in pairs], True)
    row = maker.row("x", 0, (result.attributes, result.description, [], "", None))
    expected = [None if result.get(p) is None else table_form(result.get(p)) for p in pairs]
    width = len(pairs)
    assert row[len(ix.FILE_COLUMNS) + width:] == [None if result.get(p) is None else result.get(p).location for p in pairs]
    return row[len(ix.FILE_COLUMNS):len(ix.FILE_COLUMNS) + width], expected


TEST_FILES = pydicom_test_files()


@pytest.mark.skipif(not TEST_FILES, reason="needs pydicom's test data")
def test_cells_follow_element_value_on_every_element_of_the_test_data():
    differences, settled, made = [], 0, 0
    for path in TEST_FILES:
        try:
            result = read_quietly(path)
        except tagwalk.TagwalkError:
            continue
        pairs = list(dict.fromkeys(e.tag for e in result.attributes if 0 <= e.group <= 0xFFFF))
        # First with the values still in the call's shared copy, then again
        # once every value's array has been made: both ways to the bytes.
        for attempt in ("shared copy", "arrays"):
            cells, expected = cells_both_ways(result, pairs)
            for pair, cell, want in zip(pairs, cells, expected):
                if not same(cell, want):
                    differences.append((os.path.basename(path), attempt, pair, cell, want))
            made += len(pairs)
        settled += sum(1 for p in pairs if result.get(p).shown_vr != result.get(p).vr)
    assert differences == []
    assert made > 5000 and settled > 0  # the files hold elements whose VR the data set settles


LE, BE = "<", ">"


def element(group, elem, vr, value, order=LE):
    """One explicit-VR element in `order`; the value is not padded. A VR
    the file made up has the long header, as an unknown VR is read."""
    if vr in fx.LONG_VRS or vr == "QQ":
        return struct.pack(order + "HH2sHI", group, elem, vr.encode(), 0, len(value)) + value
    return struct.pack(order + "HH2sH", group, elem, vr.encode(), len(value)) + value


def item(body):
    return struct.pack("<HHI", 0xFFFE, 0xE000, len(body)) + body


TAG = (0x0019, 0x1001)  # a tag no dictionary names, so the file's VR is the only one
F32 = struct.unpack("<f", struct.pack("<f", 0.1))[0]
JAPANESE = b"Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B"

# (name, Specific Character Set or None, VR, value bytes, byte order, cell)
CASES = [
    ("US three values", None, "US", struct.pack("<3H", 1, 2, 65535), LE, "1\\2\\65535"),
    ("US odd length: the partial value is left out", None, "US", b"\x01\x00\x07", LE, 1),
    ("US shorter than one value", None, "US", b"\x07", LE, None),
    ("US empty", None, "US", b"", LE, None),
    ("US two, big endian", None, "US", struct.pack(">2H", 258, 3), BE, "258\\3"),
    ("SS negative", None, "SS", struct.pack("<h", -2), LE, -2),
    ("SL two", None, "SL", struct.pack("<2i", -1, 7), LE, "-1\\7"),
    ("UL largest", None, "UL", struct.pack("<I", 0xFFFFFFFF), LE, 0xFFFFFFFF),
    ("UL big endian", None, "UL", struct.pack(">I", 0x01020304), BE, 0x01020304),
    ("UV largest", None, "UV", struct.pack("<Q", 2 ** 64 - 1), LE, 2 ** 64 - 1),
    ("SV smallest", None, "SV", struct.pack("<q", -2 ** 63), LE, -2 ** 63),
    ("FL two: repr of each", None, "FL", struct.pack("<2f", 0.5, 0.1), LE, "0.5\\" + repr(F32)),
    ("FL big endian", None, "FL", struct.pack(">f", -1.5), BE, -1.5),
    ("FD one is a float", None, "FD", struct.pack("<d", 2.0), LE, 2.0),
    ("FD not a number", None, "FD", struct.pack("<d", math.nan), LE, math.nan),
    ("FD infinite pair", None, "FD", struct.pack("<2d", math.inf, -math.inf), LE, "inf\\-inf"),
    ("AT one", None, "AT", struct.pack("<2H", 0x0028, 0x0010), LE, "(0028,0010)"),
    ("AT two, big endian", None, "AT", struct.pack(">4H", 0x7FE0, 0x0010, 0xABCD, 0x00EF), BE,
     "(7FE0,0010)\\(ABCD,00EF)"),
    ("AT empty", None, "AT", b"", LE, None),
    ("IS with spaces", None, "IS", b" 12 ", LE, 12),
    ("IS with NUL padding", None, "IS", b"12\0\0", LE, 12),
    ("IS empty", None, "IS", b"", LE, ""),
    ("IS only padding", None, "IS", b" \0", LE, ""),
    ("IS two values stay text", None, "IS", b"1\\2 ", LE, "1\\2"),
    ("IS not an integer stays text", None, "IS", b"1.5 ", LE, "1.5"),
    ("IS as Python's int() reads it", None, "IS", b"+1_000", LE, 1000),
    ("DS padded both ends", None, "DS", b"  -0.5\0 ", LE, -0.5),
    ("DS exponent", None, "DS", b"1e3 ", LE, 1000.0),
    ("DS not a number stays text", None, "DS", b"abc ", LE, "abc"),
    ("DS values padded inside", None, "DS", b" 1.5 \\ 2.5\0", LE, "1.5\\2.5"),
    ("CS padding", None, "CS", b" AB \0", LE, "AB"),
    ("CS empty middle value", None, "CS", b"A\\\\B ", LE, "A\\\\B"),
    ("LO empty", None, "LO", b"", LE, ""),
    ("LO only padding", None, "LO", b"  \0\0", LE, ""),
    ("LT keeps leading spaces and backslashes", None, "LT", b"  a\\b \0", LE, "  a\\b"),
    ("UR trailing padding", None, "UR", b"http://x ", LE, "http://x"),
    ("PN Latin-1 under ISO_IR 100", "ISO_IR 100", "PN", "Buc^Jérôme".encode("latin-1"), LE, "Buc^Jérôme"),
    ("PN Latin-1 without a character set", None, "PN", "Jérôme^É".encode("latin-1") + b" ", LE, "Jérôme^É"),
    ("PN UTF-8 without a character set", None, "PN", "Jérôme^É ".encode(), LE, "Jérôme^É"),
    ("LO ASCII under ISO_IR 192", "ISO_IR 192", "LO", b"plain\\text ", LE, "plain\\text"),
    ("LO UTF-8 beyond ASCII", "ISO_IR 192", "LO", "Jérôme ".encode(), LE, "Jérôme"),
    ("SH ISO_IR 144", "ISO_IR 144", "SH", "Люксембург".encode("iso8859_5"), LE, "Люксембург"),
    ("PN code extensions", "\\ISO 2022 IR 87", "PN", JAPANESE, LE, "Yamada^Tarou=山田^太郎"),
    ("UI under code extensions is the default repertoire", "\\ISO 2022 IR 87", "UI", b"1.2.3\0", LE, "1.2.3"),
    ("OB is its length", None, "OB", b"\x01\x02\x03\x04", LE, 4),
    ("UN is its length", None, "UN", b"\x01\x02", LE, 2),
    ("a VR the file made up is its length", None, "QQ", b"abcdef", LE, 6),
    ("SQ two items", None, "SQ", item(element(0x0010, 0x0010, "PN", b"A ")) + item(b""), LE, 2),
    ("SQ empty", None, "SQ", b"", LE, 0),
]


@pytest.mark.parametrize("name, charset, vr, value, order, cell", CASES, ids=[c[0] for c in CASES])
def test_cells_at_the_edges(tmp_path, name, charset, vr, value, order, cell):
    body = b""
    if charset is not None:
        body += element(0x0008, 0x0005, "CS", fx.pad(charset.encode("ascii"), "CS"), order)
    body += element(TAG[0], TAG[1], vr, value, order)
    syntax = fx.EXPLICIT_LE if order == LE else "1.2.840.10008.1.2.2"
    path = fx.write(tmp_path / "case.dcm", fx.file_bytes(body, syntax))

    # What the table holds, through the index's own batch reader.
    (row,) = ix.read_rows([path], "", ((TAG, "value"),))
    assert row[2], row
    assert same(row[len(ix.FILE_COLUMNS)], cell), (row[len(ix.FILE_COLUMNS)], cell)
    # And the same as the table form of Element.value.
    cells, expected = cells_both_ways(read_quietly(path), [TAG])
    assert same(cells[0], expected[0]), (cells[0], expected[0])


PIXEL_REPRESENTATION = (0x0028, 0x0103)
SMALLEST = (0x0028, 0x0106)  # US or SS by Pixel Representation

# (name, syntax, body, tag, cell): values whose VR the data set settles.
SETTLED = [
    ("a public text stored as UN reads by the dictionary's VR", fx.EXPLICIT_LE,
     fx.explicit(0x0010, 0x0020, "UN", b"id11111 "), (0x0010, 0x0020), "id11111"),
    ("a public number stored as UN", fx.EXPLICIT_LE, fx.explicit(0x0028, 0x0010, "UN", struct.pack("<H", 10)),
     (0x0028, 0x0010), 10),
    ("a public decimal string stored as UN", fx.EXPLICIT_LE, fx.explicit(0x0028, 0x0030, "UN", b"0.5\\0.25 "),
     (0x0028, 0x0030), "0.5\\0.25"),
    ("a private element stored as UN stays its length", fx.EXPLICIT_LE,
     fx.explicit(0x0019, 0x1001, "UN", b"abcd"), (0x0019, 0x1001), 4),
    ("implicit US or SS, signed pixels: SS", fx.IMPLICIT_LE,
     fx.implicit(*PIXEL_REPRESENTATION, struct.pack("<H", 1)) + fx.implicit(*SMALLEST, struct.pack("<H", 0xFFFF)),
     SMALLEST, -1),
    ("implicit US or SS, unsigned pixels: US", fx.IMPLICIT_LE,
     fx.implicit(*PIXEL_REPRESENTATION, struct.pack("<H", 0)) + fx.implicit(*SMALLEST, struct.pack("<H", 0xFFFF)),
     SMALLEST, 65535),
]


@pytest.mark.parametrize("name, syntax, body, tag, cell", SETTLED, ids=[c[0] for c in SETTLED])
def test_cells_of_values_the_data_set_settles(tmp_path, name, syntax, body, tag, cell):
    """Only the wanted tag is asked for: the call still notes the data
    set's Pixel Representation for it."""
    path = fx.write(tmp_path / "case.dcm", fx.file_bytes(body, syntax))
    (row,) = ix.read_rows([path], "", ((tag, "value"),))
    assert same(row[len(ix.FILE_COLUMNS)], cell), (row[len(ix.FILE_COLUMNS)], cell)
    assert same(table_form(read_quietly(path).get(tag)), cell)


def test_first_element_of_a_tag_and_missing_ones(tmp_path):
    """Two top-level elements of one tag: the first is the cell. A tag the
    file does not hold: None, offset too. A tag asked for twice: both columns."""
    body = (element(0x0008, 0x0060, "CS", b"CT") + element(0x0010, 0x0010, "PN", b"FIRST ")
            + element(0x0010, 0x0010, "PN", b"SECOND"))
    path = fx.write(tmp_path / "twice.dcm", fx.file_bytes(body))
    result = read_quietly(path)
    pairs = [(0x0010, 0x0010), (0x0028, 0x0010), (0x0008, 0x0060), (0x0010, 0x0010)]
    cells, expected = cells_both_ways(result, pairs)
    assert cells == expected == ["FIRST", None, "CT", "FIRST"]


def test_file_columns_of_a_row(tmp_path):
    """The row's file columns from the call's outputs: warnings counted, their
    identifiers once each in order; the description's fields."""
    maker = _tagwalk.IndexRows([0x00100010], False)
    raised = [("a::one", (), "x"), ("a::two", (), "y"), ("a::one", (), "z")]
    verdict = ("read with warnings", "", [])
    row = maker.row("p", 7, ([], {"Txfr": "1.2", "Endian": "B", "VR": "IMPLICIT"}, raised, "", None, verdict))
    assert row == ["p", 7, True, None, None, 3, "a::one;a::two", "1.2", "B", "IMPLICIT", "read with warnings", None]
    row = maker.row("p", None, ([], {}, [], "", None))  # a call without a verdict: none in the row
    assert row == ["p", None, True, None, None, 0, None, None, None, None, None, None]
    with pytest.raises(TypeError):
        maker.row("p", 7, ([object()], {}, [], "", None))


def test_a_path_the_module_cannot_take_is_a_row():
    (row,) = ix.read_rows(["bad\0name.dcm"], "", ix.columns_for()[0])
    assert row[:5] == ["bad\0name.dcm", None, False, "ValueError", "path has an embedded null byte"]


def test_a_batch_is_its_rows_as_columns():
    """add and add_error append to the batch's columns in order; a row that
    fails leaves no cell behind; take gives the columns and the errors and
    starts again; the batch crosses processes as one object."""
    import pickle

    from tagwalk._index.batch import Batch

    maker = _tagwalk.IndexRows([0x00100010], True)
    outputs = ([], {"Txfr": "1.2", "Endian": "L", "VR": "EXPLICIT"}, [("a::one", (), "x")], "", None)
    maker.add("a", 1, outputs)
    maker.add_error("b", None, "a::bad", "no")
    with pytest.raises(TypeError):
        maker.add("c", 2, ([object()], {}, [], "", None))
    maker.add("d", 4, outputs)
    columns, errors = maker.take()
    assert len(columns) == len(ix.FILE_COLUMNS) + 2 and errors == 1
    rows = [list(row) for row in zip(*columns)]
    assert all(len(column) == 3 for column in columns)
    assert rows[0] == maker.row("a", 1, outputs) and rows[2] == maker.row("d", 4, outputs)
    assert rows[1] == ["b", None, False, "a::bad", "no", 0, None, None, None, None, "error", None, None]
    assert maker.take() == (tuple([] for _ in columns), 0)

    batch = pickle.loads(pickle.dumps(Batch(columns, errors)))
    assert batch.columns == columns and batch.errors == 1 and len(batch) == 3
