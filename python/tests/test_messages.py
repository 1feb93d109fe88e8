"""Errors, warnings and console text of the module in Python's terms, on small fixtures."""
import errno
import logging
import os
import warnings

import numpy as np
import pytest

import tagwalk
import dicomfixture as fx
from conftest import SAMPLE


def test_a_missing_file_is_a_file_not_found_error_with_its_identifier(tmp_path):
    missing = str(tmp_path / "nothing.dcm")
    for attempt in (lambda: tagwalk.read(missing),
                    lambda: tagwalk.call(missing, 0.0, "L", False, tagwalk.DICTIONARY_PATH)):
        with pytest.raises(tagwalk.FileNotFound) as raised:
            attempt()
        error = raised.value
        assert isinstance(error, FileNotFoundError) and isinstance(error, tagwalk.TagwalkError)
        assert error.identifier == "ravik::tagwalk::fileNotFound"
        assert error.inserts[0] == missing
        assert error.errno == errno.ENOENT and error.filename == missing
        assert missing in error.text and error.text in str(error)


def test_a_directory_is_not_a_regular_file(tmp_path):
    with pytest.raises(tagwalk.NotRegularFile) as raised:
        tagwalk.read(tmp_path)
    assert raised.value.identifier == "ravik::tagwalk::notRegularFile"
    assert raised.value.inserts[0] == str(tmp_path) and raised.value.filename == str(tmp_path)
    assert isinstance(raised.value, OSError)


def test_a_dictionary_that_cannot_be_opened(tmp_path):
    # Implicit VR: the VRs come from the dictionary, so it is needed.
    path = fx.write(tmp_path / "implicit.dcm", fx.file_bytes(fx.implicit(0x0010, 0x0010, b"DOE^JOHN"), fx.IMPLICIT_LE))
    absent = str(tmp_path / "no.dic")
    with pytest.raises(tagwalk.DictionaryOpen) as raised:
        tagwalk.read(path, dictionary=absent)
    assert raised.value.identifier == "ravik::lexload::dictionaryOpen"
    assert raised.value.inserts[0] == absent
    assert isinstance(raised.value, OSError)
    # The next call with the bundled dictionary reads normally.
    assert tagwalk.read(path)["PatientName"].vr == "PN"


def test_a_dictionary_too_large_to_load_is_a_dictionary_error(tmp_path):
    path = fx.write(tmp_path / "implicit.dcm", fx.file_bytes(fx.implicit(0x0010, 0x0010, b"DOE^JOHN"), fx.IMPLICIT_LE))
    huge = tmp_path / "huge.dic"
    with open(huge, "wb") as sparse:
        sparse.truncate(65 << 20)  # a hole: no disk, but past the loader's 64 MiB bound
    with pytest.raises(tagwalk.DictionaryOpen) as raised:
        tagwalk.read(path, dictionary=str(huge))
    assert raised.value.identifier == "ravik::lexload::dictionaryTooLarge"
    assert raised.value.inserts[0] == str(huge)
    assert tagwalk.read(path)["PatientName"].vr == "PN"


@pytest.mark.parametrize("frames", [[0], [3], [1, 3], [-1], [float("nan")], [float("inf")]],
                         ids=str)
def test_frame_numbers_that_name_no_frame(frames):
    with pytest.raises(tagwalk.InvalidFrameNumber) as raised:
        tagwalk.read(SAMPLE, pixels=True, frames=frames)
    assert raised.value.identifier == "ravik::pixfetch::invalidFrameNumber"
    assert isinstance(raised.value, ValueError)


def test_a_suspicious_first_group_warns_and_prints_it(tmp_path, caplog):
    # No preamble, and a first group that no data set starts with.
    path = fx.write(tmp_path / "odd.dcm", fx.implicit(0x0A7B, 0x0010, b"ABCD"))
    caplog.set_level(logging.INFO, logger="tagwalk")
    with pytest.warns(tagwalk.TagwalkWarning) as caught:
        result = tagwalk.read(path)
    raised = [w.message for w in caught if isinstance(w.message, tagwalk.TagwalkWarning)]
    assert [(w.identifier, w.inserts) for w in raised] == [("ravik::tagwalk::suspiciousFile", ())]
    assert result.warnings == raised
    assert result.console == "Group = 0A7B (2683)\n"
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("tagwalk", logging.INFO, "Group = 0A7B (2683)")]


def test_a_value_longer_than_the_file_warns_with_the_bytes_read(tmp_path):
    body = fx.text(0x0010, 0x0010, "PN", "DOE^JANE") + fx.explicit(0x0010, 0x1000, "UT", b"SHORT!", length=100)
    path = fx.write(tmp_path / "short.dcm", fx.file_bytes(body))
    with pytest.warns(tagwalk.TagwalkWarning) as caught:
        result = tagwalk.read(path)
    warning, = [w.message for w in caught]
    location = os.path.getsize(path) - 6
    assert warning.identifier == "ravik::tagwalk::shortImport"
    assert warning.inserts == (100, location, 6)
    assert str(warning).endswith("[ravik::tagwalk::shortImport]")
    last = result[0x0010, 0x1000]
    # The bytes the file has, then zeros up to the declared length.
    assert last.data.shape == (1, 100) and last.data[0, :6].tobytes() == b"SHORT!" and not last.data[0, 6:].any()


def test_warnings_can_be_turned_into_errors_by_the_warnings_filter(tmp_path):
    path = fx.write(tmp_path / "odd.dcm", fx.implicit(0x0A7B, 0x0010, b"ABCD"))
    with warnings.catch_warnings():
        warnings.simplefilter("error", tagwalk.TagwalkWarning)
        with pytest.raises(tagwalk.TagwalkWarning):
            tagwalk.read(path)


def test_errors_and_warnings_survive_pickling():
    import pickle
    error = tagwalk._errors.error_for("ravik::tagwalk::fileNotFound", ("/x",), "File not found: /x")
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is tagwalk.FileNotFound and (again.identifier, again.inserts, again.text) == (
        error.identifier, error.inserts, error.text)
    warning = tagwalk.TagwalkWarning("ravik::tagwalk::oddLength", ("0010", "0010", 3), "odd")
    assert pickle.loads(pickle.dumps(warning)) == warning
    unknown = tagwalk._errors.error_for("some::other", (1,), "t")
    assert type(unknown) is tagwalk.TagwalkError


# Every error class, an identifier the module raises it for, and the built-in
# classes an `except` clause may name to catch it.
ERROR_CLASSES = [
    (tagwalk.TagwalkError, "some::other", (Exception,)),
    (tagwalk.FileNotFound, "ravik::tagwalk::fileNotFound", (FileNotFoundError, OSError)),
    (tagwalk.NotRegularFile, "ravik::tagwalk::notRegularFile", (OSError,)),
    (tagwalk.DictionaryOpen, "ravik::lexload::dictionaryRead", (OSError,)),
    (tagwalk.ReadError, "ravik::tagwalk::readFailed", (OSError,)),
    (tagwalk.InvalidFrameNumber, "ravik::pixfetch::invalidFrameNumber", (ValueError,)),
    (tagwalk.OutOfMemory, "ravik::tagwalk::memoryAllocation", (MemoryError,)),
    (tagwalk.OutOfMemory, "hst::outOfMemory", (MemoryError,)),
    (tagwalk.FormatError, "ravik::tagwalk::suspiciousFile", (ValueError,)),
    (tagwalk.InternalError, "hst::internalError", (RuntimeError,)),
]


def test_the_table_names_every_error_class_of_the_package():
    exported = {c for c in vars(tagwalk).values() if isinstance(c, type) and issubclass(c, tagwalk.TagwalkError)}
    assert exported == {row[0] for row in ERROR_CLASSES}


@pytest.mark.parametrize("cls,identifier,builtins", ERROR_CLASSES, ids=[r[1] for r in ERROR_CLASSES])
def test_every_error_class_is_made_raised_and_caught_by_each_of_its_names(cls, identifier, builtins):
    import pickle
    inserts, text = ("readSubsetOfRawPixels", 7), "Out of something."
    made = [cls(identifier, inserts, text), tagwalk._errors.error_for(identifier, inserts, text)]
    for error in made:
        assert type(error) is cls
        for name in (cls, tagwalk.TagwalkError) + builtins:
            try:
                raise error
            except name as caught:
                assert caught is error
        assert (error.identifier, error.inserts, error.text) == (identifier, inserts, text)
        assert text in str(error) and identifier in str(error)
        again = pickle.loads(pickle.dumps(error))
        assert type(again) is cls and (again.identifier, again.inserts, again.text) == (identifier, inserts, text)
    # With the identifier alone, as a user might raise one.
    alone = cls(identifier)
    assert (alone.identifier, alone.inserts, alone.text, str(alone)) == (identifier, (), "", identifier)
    with pytest.raises(builtins[0]):
        raise alone


def test_a_frame_larger_than_a_value_can_hold_is_out_of_memory_with_its_identifier(tmp_path):
    # 65535 x 65535 16-bit pixels: a frame of 8 GB, which no value of the file can hold.
    body = (fx.us(0x0028, 0x0002, 1) + fx.text(0x0028, 0x0004, "CS", "MONOCHROME2")
            + fx.text(0x0028, 0x0008, "IS", "2") + fx.us(0x0028, 0x0010, 65535) + fx.us(0x0028, 0x0011, 65535)
            + fx.us(0x0028, 0x0100, 16) + fx.us(0x0028, 0x0101, 16) + fx.us(0x0028, 0x0102, 15)
            + fx.us(0x0028, 0x0103, 0) + fx.explicit(0x7FE0, 0x0010, "OW", bytes(16)))
    path = fx.write(tmp_path / "geometry.dcm", fx.file_bytes(body))
    try:
        tagwalk.read(path, pixels=True, frames=[1])
    except MemoryError as error:
        caught = error
    assert isinstance(caught, tagwalk.OutOfMemory)
    assert (caught.identifier, caught.inserts) == ("ravik::tagwalk::memoryAllocation", ("readSubsetOfRawPixels",))


BAD_CALLS = [
    ("path of a number", dict(path=123), TypeError),
    ("path with a null byte", dict(path="a\0b"), ValueError),
    ("size as text", dict(size="big"), TypeError),
    ("size as a bool", dict(size=True), TypeError),
    ("machine order as a number", dict(machine_order=5), TypeError),
    ("pixels as text", dict(pixels="yes"), TypeError),
    ("pixels as a number", dict(pixels=1), TypeError),
    ("no dictionary", dict(dictionary=None), TypeError),
    ("frames as text", dict(frames="1,2"), TypeError),
    ("frames of strings", dict(frames=["a", "b"]), TypeError),
    ("frames with None", dict(frames=[1, None]), TypeError),
    ("frames as a number", dict(frames=5), TypeError),
    ("frames as an array of text", dict(frames=np.array(["1"])), TypeError),
    ("frames as a matrix", dict(frames=[[1, 2], [3, 4]]), ValueError),
]


@pytest.mark.parametrize("what,change,error", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_are_python_exceptions(what, change, error):
    arguments = dict(path=SAMPLE, size=float(os.path.getsize(SAMPLE)), machine_order="L", pixels=True,
                     dictionary=tagwalk.DICTIONARY_PATH, frames=None)
    arguments.update(change)
    with pytest.raises(error):
        tagwalk.call(**arguments)


def test_frames_in_every_numeric_form_are_the_host_row():
    expected = tagwalk.read(SAMPLE, pixels=True, frames=[2, 1])
    for frames in ([2, 1], (2.0, 1.0), np.array([2, 1], dtype=np.int16), np.array([[2.0, 1.0]]),
                   np.array([[2], [1]]), range(2, 0, -1)):
        got = tagwalk.read(SAMPLE, pixels=True, frames=frames)
        assert got.attributes == expected.attributes, frames
    assert np.array_equal(tagwalk.frames(expected)[0], tagwalk.frames(tagwalk.read(SAMPLE, pixels=True))[1])


def test_bad_arguments_to_read_and_the_rest():
    with pytest.raises(TypeError):
        tagwalk.read(None)
    with pytest.raises(TypeError):
        tagwalk.read(SAMPLE, pixels="no")
    with pytest.raises(TypeError):
        tagwalk.read(SAMPLE, frames=[object()])
    with pytest.raises(TypeError):
        tagwalk.read(SAMPLE, machine_order=b"L")
    with pytest.raises(TypeError):
        tagwalk.frames(None)
    with pytest.raises(TypeError):
        tagwalk.keyword_for("PatientName")
    with pytest.raises(TypeError):
        tagwalk.tag_for(0x00100010)
    with pytest.raises(KeyError):
        tagwalk.tag_for("NoSuchKeyword")
    # The extension itself checks what reaches it.
    with pytest.raises(TypeError):
        tagwalk._tagwalk.call(b"x", b"y", "size", b"L", True, b"d", None, None)
    with pytest.raises(TypeError):
        tagwalk._tagwalk.call(b"x", b"y", 1.0, b"L", True, b"d", [1.0], None)
    with pytest.raises(TypeError):
        tagwalk._tagwalk.call(b"x", b"y", 1.0, b"L", True, b"d", None, int)


def test_a_module_that_cannot_be_loaded_is_an_os_error(tmp_path):
    with pytest.raises(OSError, match="cannot call the tagwalk module"):
        tagwalk._tagwalk.call(os.fsencode(tmp_path / "none.so"), os.fsencode(SAMPLE), 10.0, b"L", False,
                              os.fsencode(tagwalk.DICTIONARY_PATH), None, None)
    assert tagwalk.read(SAMPLE)["PatientName"].value == "DOE^JANE"
