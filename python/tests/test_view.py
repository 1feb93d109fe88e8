"""Values, names and verdicts through the extension's view: the same rules as
the command line's tree and DICOM JSON."""
import os
import struct
import warnings

import pytest

import tagwalk
from tagwalk import values
import dicomfixture as fx


def pydicom_file(name):
    pydicom = pytest.importorskip("pydicom")
    path = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files", name)
    if not os.path.exists(path):
        pytest.skip("pydicom has no %s" % name)
    return path


def test_public_elements_stored_as_un_read_by_their_dictionary_vr():
    result = tagwalk.read(pydicom_file("rtdose_rle.dcm"))
    patient = result["PatientID"]
    assert (patient.vr, patient.shown_vr, patient.value) == ("UN", "LO", "id11111")
    assert values.shown(patient) == ("LO", True, "id11111")


def test_settled_vrs_and_values_of_a_small_file(tmp_path):
    body = (fx.text(0x0008, 0x0005, "CS", "ISO_IR 192")
            + fx.explicit(0x0008, 0x0070, "UN", b"Maker ")
            # A byte that does not decode, beside a separator: two values, not three.
            + fx.explicit(0x0010, 0x0010, "PN", b"AB\xffCD\\EF")
            + fx.us(0x0028, 0x0103, 1)
            + fx.explicit(0x0028, 0x0106, "UN", struct.pack("<h", -2))
            + fx.explicit(0x0029, 0x0010, "UN", b"NOBODY")
            + fx.explicit(0x0029, 0x1001, "UN", b"\x01\x02")
            + fx.explicit(0x0041, 0x0010, "OF", struct.pack("<2f", 1.5, -2.0)))
    path = fx.write(tmp_path / "un.dcm", fx.file_bytes(body))
    result = tagwalk.read(path)
    cases = [
        # tag, shown VR, value
        ((0x0008, 0x0070), "LO", "Maker"),
        ((0x0010, 0x0010), "PN", ["AB\ufffdCD", "EF"]),
        ((0x0028, 0x0106), "SS", -2),          # US or SS, by Pixel Representation 1
        ((0x0029, 0x0010), "LO", "NOBODY"),    # a creator element
        ((0x0029, 0x1001), "UN", b"\x01\x02"),  # a creator no dictionary knows: bytes
        ((0x0041, 0x0010), "OF", struct.pack("<2f", 1.5, -2.0)),  # OF is bytes, as in the tree and DICOM JSON
    ]
    for tag, vr, value in cases:
        element = result[tag]
        assert (element.shown_vr, element.value) == (vr, value), tag


def test_keywords_come_from_the_dictionary_of_the_read(tmp_path):
    assert tagwalk.keyword_for((0x0020, 0x3101)) == "SourceImageIDs"  # an odd element of a range line
    assert tagwalk.keyword_for((0x6001, 0x3000)) == ""
    dictionary = tmp_path / "names.dic"
    dictionary.write_text("(0010,0010)\tPN\tWhoItIs\t1\n(0011,10xx)\tLO\tRangeName\t1\n")
    path = fx.write(tmp_path / "f.dcm", fx.file_bytes(fx.text(0x0010, 0x0010, "PN", "DOE^J")))
    result = tagwalk.read(path, dictionary=dictionary)
    assert result["WhoItIs"].keyword == "WhoItIs"
    assert "PatientName" not in result
    assert tagwalk.keyword_for((0x0011, 0x1011), dictionary) == "RangeName"
    assert tagwalk.tag_for("WhoItIs", dictionary) == (0x0010, 0x0010)
    assert tagwalk.read(path)["PatientName"].keyword == "PatientName"


def test_verdicts_and_notes_by_the_command_lines_rule(tmp_path):
    good = fx.write(tmp_path / "good.dcm", fx.file_bytes(fx.text(0x0010, 0x0010, "PN", "DOE^J")))
    result = tagwalk.read(good)
    assert (result.verdict, result.verdict_reason, result.notes) == ("read", "", [])
    text = tmp_path / "notes.txt"
    text.write_bytes(b"This is a text file, not a DICOM file.\n" * 4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = tagwalk.read(text)
    assert result.verdict == "probably not DICOM"
    assert "no DICM marker" in result.verdict_reason
    # A transfer syntax the module takes by its prefix: a doubtful note.
    odd = fx.write(tmp_path / "odd.dcm", fx.file_bytes(fx.implicit(0x0010, 0x0010, b"DOE^J "), "1.2.840.10008.1.2.3"))
    result = tagwalk.read(odd)
    assert result.verdict == "read with warnings"
    assert any("by its prefix" in note for note in result.notes)
    # The same verdict as the command line's on a pydicom file that is not DICOM.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert tagwalk.read(pydicom_file("test1.json")).verdict == "probably not DICOM"


def test_pixels_keep_sequences_in_read_and_in_dicom_json(cli, tmp_path):
    import subprocess
    pydicom = pytest.importorskip("pydicom")
    path = pydicom_file("CT_small.dcm")
    theirs = pydicom.dcmread(path)
    result = tagwalk.read(path, pixels=True)
    sequence = result["OtherPatientIDsSequence"]
    assert [item["PatientID"].value for item in sequence.items if item.tag == (0xFFFE, 0xE000)] == \
        [item.PatientID for item in theirs.OtherPatientIDsSequence]
    assert result["PixelData"].data.tobytes() == theirs.PixelData
    # The module's own output keeps the flag's raw bytes.
    attrs, _ = tagwalk.call(path, os.path.getsize(path), tagwalk.MACHINE_ORDER, True, tagwalk.DICTIONARY_PATH)
    assert next(a for a in attrs if (a["Group"], a["Element"]) == (0x0010, 0x1002))["VR"] == "SQ"
    text = subprocess.run([cli, "--format", "dicom-json", "--pixels", path], capture_output=True, check=True).stdout
    again = pydicom.Dataset.from_json(text.decode("utf-8"))
    assert [item.PatientID for item in again.OtherPatientIDsSequence] == \
        [item.PatientID for item in theirs.OtherPatientIDsSequence]
    assert again.PixelData == theirs.PixelData
