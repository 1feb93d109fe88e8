"""A read's elements are made when first asked for: the same elements, lists and pickles as made at once."""
import gc
import os
import pickle
import warnings

import pytest

import tagwalk
import dicomfixture as fx
from conftest import SAMPLE, pydicom_test_files


def _same_as_call(elements, attrs, where="attrs"):
    """The elements hold what tagwalk.call's dicts hold, items and all; the first difference, or None."""
    pending = [(elements, attrs, where)]
    while pending:
        got, want, at = pending.pop()
        if len(got) != len(want):
            return "%s: %d elements, not %d" % (at, len(got), len(want))
        for i, (e, a) in enumerate(zip(got, want)):
            here = "%s[%d]" % (at, i)
            fields = (e.group, e.element, e.vr, e.length, e.vm, e.name, e.location, e.is_little_endian)
            wanted = (a["Group"], a["Element"], a["VR"], a["Length"], a["VM"], a["Name"], a["Location"],
                      bool(a["IsLittleEndian"]))
            if fields != wanted:
                return "%s: %r, not %r" % (here, fields, wanted)
            if isinstance(a["Data"], list):
                if e.items is None or e.data is not None:
                    return "%s: no items" % here
                pending.append((e.items, a["Data"], here))
            elif e.items is not None or e.data.shape != a["Data"].shape:
                return "%s: data differs" % here
            # A value declared longer than its file: the delivered bytes (the
            # rest are zeros on both sides, never made).
            elif e.delivered_bytes() != a["Data"].reshape(-1)[:e.delivered].tobytes():
                return "%s: data differs" % here
    return None


def _files():
    return [SAMPLE] + pydicom_test_files()


@pytest.mark.parametrize("path", _files(), ids=os.path.basename)
def test_elements_made_on_demand_hold_the_module_output(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            attrs, _ = tagwalk.call(path, float(os.path.getsize(path)), tagwalk.MACHINE_ORDER, False,
                                    tagwalk.DICTIONARY_PATH)
        except tagwalk.TagwalkError:
            return
        result = tagwalk.read(path)
        # Keeping a result and dropping another between reads: the records of
        # one read are never those of another.
        kept = tagwalk.read(SAMPLE)
        again = tagwalk.read(path)
        del kept
        third = tagwalk.read(path)
    for r in (result, again, third):
        assert _same_as_call(r.attributes, attrs) is None, _same_as_call(r.attributes, attrs)


def test_the_lists_behave_as_lists_of_the_same_objects():
    result = tagwalk.read(SAMPLE)
    elements = result.attributes
    count = len(elements)
    assert count == len(result) > 3
    listed = list(elements)
    assert all(a is b for a, b in zip(listed, elements)) and [e for e in result] == listed
    assert elements[0] is listed[0] and elements[-1] is listed[-1] and elements[count - 1] is elements[-1]
    assert elements[1:3] == listed[1:3] and all(a is b for a, b in zip(elements[1:3], listed[1:3]))
    assert elements == listed and listed == elements and elements != listed[:-1]
    assert repr(elements) == repr(listed)
    for index in (count, -count - 1):
        with pytest.raises(IndexError):
            elements[index]
    with pytest.raises(TypeError):
        elements["PatientName"]
    name = result["PatientName"]
    assert name is elements.find(0x0010, 0x0010) is next(e for e in listed if e.tag == (0x0010, 0x0010))
    assert elements.find(0x0010, 0x0011) is None
    sequence = result["ReferencedSeriesSequence"]
    assert sequence.items is sequence.items and sequence.items[0] is sequence.items[0]
    assert [d for d, _ in result.walk()].count(0) == count


def test_the_first_of_two_elements_of_one_tag_is_the_one_found(tmp_path):
    body = fx.text(0x0010, 0x0010, "PN", "FIRST^ONE") + fx.text(0x0010, 0x0010, "PN", "SECOND^ONE")
    result = tagwalk.read(fx.write(tmp_path / "twice.dcm", fx.file_bytes(body)))
    assert result["PatientName"].value == "FIRST^ONE" and result.attributes[-1].value == "SECOND^ONE"


def test_pickles_and_elements_outlive_their_result():
    result = tagwalk.read(SAMPLE)
    again = pickle.loads(pickle.dumps(result))
    assert type(again.attributes) is list and again.attributes == result.attributes
    assert pickle.loads(pickle.dumps(result.attributes)) == list(result.attributes)
    sequence = result["ReferencedSeriesSequence"]
    name = result["PatientName"]
    del result, again
    gc.collect()
    assert name.value == "DOE^JANE"
    inner = [e for item in sequence.items if item.items is not None for e in item.items]
    assert any(e.tag == (0x0020, 0x000E) for e in inner)


def _kept_by_call(path, tags):
    """The top-level elements of `tags` (0xGGGGEEEE), from a call asked to keep only those."""
    from tagwalk import _core
    encoded = os.fsencode(path)
    attrs = _core._raw(encoded, os.path.getsize(path), tagwalk.MACHINE_ORDER, False, tagwalk.DICTIONARY_PATH,
                       None, tagwalk.Element, sorted(tags))[0]
    return list(attrs)


@pytest.mark.parametrize("path", _files(), ids=os.path.basename)
def test_a_call_keeping_a_few_tags_gives_them_as_a_full_read_does(path):
    # What the index asks for: its elements, items, values and data set
    # contexts (character set, creators noted from elements it left out)
    # are those of a full read.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            full = list(tagwalk.read(path).attributes)
        except tagwalk.TagwalkError:
            return
        tags = {(e.group << 16) | e.element for e in full[1::3]}
        kept = _kept_by_call(path, tags)
    wanted = [e for e in full if (e.group << 16) | e.element in tags]
    assert len(kept) == len(wanted)
    for got, want in zip(kept, wanted):
        assert _whole(got) == _whole(want), got
        assert _whole(pickle.loads(pickle.dumps(got))) == _whole(want), got


def _whole(element):
    """All an element holds, its items' too, and its value as decoded in its data set's context."""
    try:
        value = repr(element.value)
    except Exception as error:  # a value that does not decode fails the same way on both sides
        value = type(error)
    data = None if element.data is None else element.delivered_bytes()
    items = None if element.items is None else [_whole(e) for e in element.items]
    return (element.group, element.element, element.vr, element.length, element.vm, element.name, element.location,
            element.is_little_endian, element.missing, data, repr(element._context), value, items)
