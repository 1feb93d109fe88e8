"""pydicom's habits: keyword attributes, keys in items, DS and IS as numbers, data and file objects, to_pydicom()."""
import io
import os
import warnings

import pytest

import tagwalk
from conftest import SAMPLE, pydicom_test_files
from dicomfixture import explicit, file_bytes, text

# Files of pydicom's test data where to_pydicom() and pydicom's own reading
# part, and why (docs/python.md lists the same).
DIFFERENT = {
    # Elements behind the pixel data, which the module never reads.
    "CT_small.dcm": "behind pixels", "MR_small.dcm": "behind pixels", "MR_small_RLE.dcm": "behind pixels",
    "MR_small_expb.dcm": "behind pixels", "MR_small_jp2klossless.dcm": "behind pixels",
    "MR_small_jpeg_ls_lossless.dcm": "behind pixels", "MR_small_padded.dcm": "behind pixels",
    # Settled by rule, not by probe: implicit VR under an explicit transfer
    # syntax, no transfer syntax in the meta group, a deflated data set.
    "SC_rgb_jpeg.dcm": "by rule", "meta_missing_tsyntax.dcm": "by rule", "nested_priv_SQ.dcm": "by rule",
    "image_dfl.dcm": "deflated",
    # The items of a UN sequence are read in the file's encoding, pydicom reads them as implicit VR.
    "UN_sequence.dcm": "UN sequence",
}


def _same(ours, theirs):
    """Both datasets hold equal elements, file meta included; the tags that differ otherwise."""
    differ = []
    for tag in sorted(set(ours.keys()) | set(theirs.keys())):
        try:
            if tag not in ours or tag not in theirs or ours[tag] != theirs[tag]:
                differ.append(tag)
        except Exception:  # a value pydicom cannot convert differs too
            differ.append(tag)
    if ours.file_meta != theirs.file_meta:
        differ.append("file meta")
    return differ


def test_to_pydicom_equals_pydicom_on_its_test_files():
    pydicom = pytest.importorskip("pydicom")
    files = pydicom_test_files()
    assert files
    parted, compared = {}, 0
    for path in files:
        for stop in (True, False):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    theirs = pydicom.dcmread(path, stop_before_pixels=stop)
                except Exception:
                    break  # not a file pydicom reads
                try:
                    ours = tagwalk.read(path, pixels=not stop).to_pydicom()
                except tagwalk.TagwalkError:
                    parted.setdefault(os.path.basename(path), "raises")
                    continue
                differ = _same(ours, theirs)
            compared += 1
            if differ:
                parted.setdefault(os.path.basename(path), differ)
    assert compared > 100
    assert set(parted) == set(DIFFERENT), {name: parted.get(name) for name in set(parted) ^ set(DIFFERENT)}


def test_to_pydicom_keeps_sequences_nesting_and_file_meta():
    pydicom = pytest.importorskip("pydicom")
    ours = tagwalk.read(SAMPLE).to_pydicom()
    theirs = pydicom.dcmread(SAMPLE, stop_before_pixels=True)
    assert type(ours) is pydicom.dataset.FileDataset
    assert ours.ReferencedSeriesSequence[0].ReferencedInstanceSequence == \
        theirs.ReferencedSeriesSequence[0].ReferencedInstanceSequence
    assert ours.file_meta.TransferSyntaxUID == theirs.file_meta.TransferSyntaxUID
    assert ours.preamble == theirs.preamble
    assert (ours.is_little_endian, ours.is_implicit_VR) == (theirs.is_little_endian, theirs.is_implicit_VR)
    assert "PixelData" not in ours


def test_keywords_as_attributes_and_keys_in_items():
    result = tagwalk.read(SAMPLE)
    assert result.PatientName == "DOE^JANE" == result["PatientName"].value
    item = result.ReferencedSeriesSequence[0]
    assert item is result["ReferencedSeriesSequence"][0]
    uid = item["SeriesInstanceUID"]
    for key in ("0020,000E", "(0020,000e)", (0x0020, 0x000E), 0x0020000E):
        assert item[key] is uid
        assert result["ReferencedSeriesSequence"][0][key] is uid
    assert item.SeriesInstanceUID == uid.value == "1.2.3.4.5.6.7.8.9"
    assert "SeriesInstanceUID" in item and "PatientName" not in item and item.get("PatientName") is None
    assert result["0010,0010"] is result["PatientName"]
    with pytest.raises(AttributeError):
        item.PatientName
    with pytest.raises(AttributeError):
        result.NoSuchKeyword
    with pytest.raises(KeyError):
        item["PatientName"]
    with pytest.raises(TypeError):
        result["PatientName"]["PatientName"]  # a leaf holds no elements
    with pytest.raises(IndexError):
        result["ReferencedSeriesSequence"][1]
    # Iterating gives what indexing gives: items of a sequence, elements of an item.
    assert list(result["ReferencedSeriesSequence"]) == [item]
    assert list(item) == item.items
    with pytest.raises(TypeError):
        iter(result["PatientName"])


@pytest.mark.parametrize("vr,raw,value", [
    ("DS", b"1.5\\-2e3 ", [1.5, -2000.0]),
    ("DS", b" .25", 0.25),
    ("DS", b"12", 12.0),
    ("DS", b"abc", "abc"),
    ("DS", b"nan ", "nan"),
    ("DS", b"", ""),
    ("DS", b"3\\\\4 ", [3.0, "", 4.0]),
    ("IS", b" +12", 12),
    ("IS", b"-7\\8 ", [-7, 8]),
    ("IS", b"1.0 ", "1.0"),
])
def test_ds_and_is_values_are_numbers(vr, raw, value):
    data = file_bytes(text(0x0018, 0x0050, vr, raw) if raw else explicit(0x0018, 0x0050, vr, b""))
    got = tagwalk.read(data)[0x00180050].value
    assert got == value and type(got) is type(value)
    if isinstance(value, list):
        assert [type(v) for v in got] == [type(v) for v in value]


def _elements(result):
    return [(depth, e.tag, e.vr, e.length, e.location,
             None if e.data is None else e.data.tobytes()) for depth, e in result.walk()]


def test_data_and_file_objects_read_as_the_path_does(tmp_path):
    with open(SAMPLE, "rb") as source:
        data = source.read()
    by_path = tagwalk.read(SAMPLE, pixels=True)
    shifted = tmp_path / "shifted.bin"
    shifted.write_bytes(b"xyz" + data)
    inputs = {"bytes": data, "bytearray": bytearray(data), "memoryview": memoryview(data),
              "BytesIO": io.BytesIO(data), "file": open(SAMPLE, "rb")}
    with open(shifted, "rb") as at_offset:
        at_offset.read(3)  # read from where it stands, as pydicom does
        inputs["file at an offset"] = at_offset
        for name, source in inputs.items():
            result = tagwalk.read(source, pixels=True)
            assert _elements(result) == _elements(by_path), name
            assert result.description == by_path.description, name
            assert (tagwalk.frames(result) == tagwalk.frames(by_path)).all(), name
    inputs["file"].close()
    assert tagwalk.read(open(SAMPLE, "rb")).path == SAMPLE
    assert tagwalk.read(data).path is None


def test_data_input_leaves_no_file_and_refuses_text(tmp_path, monkeypatch):
    before = set(os.listdir(tmp_path))
    monkeypatch.chdir(tmp_path)
    with pytest.warns(tagwalk.TagwalkWarning):
        tagwalk.read(b"not DICOM at all")
    assert set(os.listdir(tmp_path)) == before
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        tagwalk.read(file_bytes(b""))
    assert len(os.listdir("/proc/self/fd")) == fds
    with open(SAMPLE, "r", encoding="latin-1") as text_file:
        with pytest.raises(TypeError):
            tagwalk.read(text_file)
        text_file.seek(0)
        with pytest.raises(TypeError):
            tagwalk.read(io.StringIO(text_file.read()))
    with pytest.raises(TypeError):
        tagwalk.read(12)


def test_data_and_file_input_give_the_same_pydicom_dataset():
    pydicom = pytest.importorskip("pydicom")
    with open(SAMPLE, "rb") as source:
        data = source.read()
    assert tagwalk.read(io.BytesIO(data)).to_pydicom() == tagwalk.read(SAMPLE).to_pydicom() == \
        pydicom.dcmread(SAMPLE, stop_before_pixels=True)


def test_to_json_is_what_the_command_line_writes(cli):
    import json
    import subprocess
    files = [SAMPLE] + [p for p in pydicom_test_files()
                        if os.path.basename(p) in ("CT_small.dcm", "MR_small_RLE.dcm", "ExplVR_BigEnd.dcm",
                                                   "chrH31.dcm", "nested_priv_SQ.dcm", "rtplan_truncated.dcm")]
    assert len(files) >= 4
    for path in files:
        for pixels in (False, True):
            written = subprocess.run([cli, "--format", "dicom-json"] + (["--pixels"] if pixels else []) + [path],
                                     capture_output=True, text=True)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ours = tagwalk.read(path, pixels=pixels).to_json()
            assert ours + "\n" == written.stdout, (path, pixels)
            assert isinstance(json.loads(ours), dict)


def test_to_json_reads_data_and_file_objects_again():
    with open(SAMPLE, "rb") as source:
        data = source.read()
    expected = tagwalk.read(SAMPLE, pixels=True).to_json()
    assert '"00100010":{"vr":"PN","Value":[{"Alphabetic":"DOE^JANE"}]}' in expected
    with open(SAMPLE, "rb") as in_place:
        from_file = tagwalk.read(in_place, pixels=True)
    for result in (tagwalk.read(data, pixels=True), tagwalk.read(io.BytesIO(data), pixels=True), from_file):
        assert result.to_json() == expected
    with pytest.raises(ValueError):
        tagwalk.Result(None, [], None, [], "").to_json()
