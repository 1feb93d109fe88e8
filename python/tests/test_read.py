"""read() and call() on the bundled sample: the element model."""
import numpy as np
import pytest

import tagwalk
from conftest import SAMPLE


def test_read_gives_elements_with_their_header_fields_and_bytes():
    result = tagwalk.read(SAMPLE)
    name = result["PatientName"]
    assert name is result[0x0010, 0x0010] is result[(0x0010, 0x0010)] is result[0x00100010]
    assert (name.tag, name.vr, name.length, name.keyword) == ((0x0010, 0x0010), "PN", 8, "PatientName")
    assert name.data.dtype == np.uint8 and name.data.shape == (1, 8)
    assert name.data.tobytes() == b"DOE^JANE"
    assert name.value == "DOE^JANE"
    assert name.is_little_endian is True and name.items is None
    assert result.description == {"Txfr": "1.2.840.10008.1.2.1", "Endian": "L", "VR": "EXPLICIT",
                                  "MachineOrder": tagwalk.MACHINE_ORDER}
    assert "PatientName" in result and (0x0010, 0x0011) not in result and "NoSuchKeyword" not in result
    with pytest.raises(KeyError):
        result["PatientAge"]


def test_walk_gives_every_nested_element_with_its_depth_in_file_order():
    result = tagwalk.read(SAMPLE)
    walked = [(depth, e.tag) for depth, e in result.walk()]
    sequence = result["ReferencedSeriesSequence"]
    index = next(i for i, (d, tag) in enumerate(walked) if tag == sequence.tag)
    assert walked[index:index + 8] == [
        (0, (0x0008, 0x1115)), (1, (0xFFFE, 0xE000)), (2, (0x0020, 0x000E)), (2, (0x0008, 0x114A)),
        (3, (0xFFFE, 0xE000)), (4, (0x0008, 0x1150)), (1, (0xFFFE, 0xE00D)), (1, (0xFFFE, 0xE0DD))]
    locations = [e.location for _, e in result.walk()]
    assert locations == sorted(locations)
    assert sequence.data is None and sequence.value is None and len(sequence.items) == 3


def test_iteration_and_len_agree_on_the_top_level_elements():
    result = tagwalk.read(SAMPLE)
    top = list(result)
    assert len(top) == len(result) == len(result.attributes)
    assert all(a is b for a, b in zip(top, result.attributes))
    assert [e for depth, e in result.walk() if depth == 0] == top
    assert len(top) < sum(1 for _ in result.walk())  # the sample has nested items, which iteration leaves out


def test_call_gives_the_contract_outputs_and_read_the_same_elements():
    import os
    attrs, description = tagwalk.call(SAMPLE, float(os.path.getsize(SAMPLE)), "L", True, tagwalk.DICTIONARY_PATH)
    assert [list(a) for a in attrs] == [["Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location",
                                         "IsLittleEndian"]] * len(attrs)
    assert list(description) == ["Txfr", "Endian", "VR", "MachineOrder"]
    result = tagwalk.read(SAMPLE, pixels=True)
    assert len(attrs) == len(result.attributes)
    for a, e in zip(attrs, result.attributes):
        assert (a["Group"], a["Element"], a["VR"], a["Length"], a["Location"], bool(a["IsLittleEndian"])) == (
            e.group, e.element, e.vr, e.length, e.location, e.is_little_endian)
        if isinstance(a["Data"], list):
            assert len(a["Data"]) == len(e.items)
        else:
            assert a["Data"].shape == e.data.shape and a["Data"].tobytes() == e.data.tobytes()
    # An empty value (the delimiters inside the sequence) is 0x0; a value of
    # bytes 1xN.
    nested, stack = [], [attrs]
    while stack:
        for a in stack.pop():
            if isinstance(a["Data"], list):
                stack.append(a["Data"])
            else:
                nested.append(a)
    empty = [a for a in nested if a["Length"] == 0]
    assert len(empty) == 2 and all(a["Data"].shape == (0, 0) for a in empty)
    assert all(a["Data"].shape == (1, a["Length"]) for a in nested if a["Length"] not in (0, 0xFFFFFFFF))


def test_the_dictionary_gives_keywords_and_tags():
    assert tagwalk.keyword_for((0x0010, 0x0010)) == "PatientName" == tagwalk.keyword_for(0x00100010)
    assert tagwalk.tag_for("PatientName") == (0x0010, 0x0010)
    assert tagwalk.keyword_for((0x0009, 0x0010)) == ""  # private
    # A range line: (60xx,3000) for every even group 6000 to 60FE.
    assert tagwalk.keyword_for((0x6002, 0x3000)) == tagwalk.keyword_for((0x6000, 0x3000)) == "OverlayData"
    assert tagwalk.keyword_for((0x6001, 0x3000)) == ""


def test_a_result_pickles_and_makes_a_table():
    import pickle
    result = tagwalk.read(SAMPLE, pixels=True)
    again = pickle.loads(pickle.dumps(result))
    assert again.attributes == result.attributes and again.description == result.description
    assert type(again["PatientName"]) is tagwalk.Element
    table = result.to_dataframe()
    assert len(table) == sum(1 for _ in result.walk())
    row = table[table.keyword == "PatientName"].iloc[0]
    assert (row.tag, row.vr, row.length, row.depth, row.preview) == ((0x0010, 0x0010), "PN", 8, 0, "DOE^JANE")
    assert table[table.keyword == "ReferencedSOPClassUID"].iloc[0].depth == 4
    sequence = table[table.keyword == "ReferencedSeriesSequence"].iloc[0]
    assert (sequence.length, sequence.preview) == (0xFFFFFFFF, "1 item")
    assert table[table.keyword == "Item"].preview.tolist() == ["2 elements", "1 element"]


def test_dcmread_is_read_by_pydicoms_name():
    assert tagwalk.dcmread(SAMPLE, stop_before_pixels=True).attributes == tagwalk.read(SAMPLE).attributes
    assert (0x7FE0, 0x0010) in tagwalk.dcmread(SAMPLE)


def test_fifty_thousand_levels_of_nesting_convert_walk_compare_and_go(tmp_path):
    import dicomfixture as fx
    depth = 50000
    path = fx.write(tmp_path / "deep.dcm", fx.nested_sequences(depth))
    result = tagwalk.read(path)
    deepest, inner = max(result.walk(), key=lambda pair: pair[0])
    # Sequence and item per level: the name sits at depth 2 * depth.
    assert deepest == 2 * depth and inner.value == "DEEP^ONE"
    assert tagwalk.read(path).attributes == result.attributes
    attrs, _ = tagwalk.call(path, float(tmp_path.joinpath("deep.dcm").stat().st_size), "L", False,
                            tagwalk.DICTIONARY_PATH)
    sequence = attrs[-1]  # behind the file meta group
    assert (sequence["Group"], sequence["Element"], sequence["VR"]) == (0x0008, 0x1115, "SQ")
    assert [item["Group"] for item in sequence["Data"]] == [0xFFFE] * 3
    del result, attrs
