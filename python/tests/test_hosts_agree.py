"""Both hosts agree: tagwalk.call gives what the command-line host's --json gives, file by file."""
import os
import warnings

import pytest

import tagwalk
import hostjson
from conftest import pydicom_test_files

FILES = pydicom_test_files()
pytestmark = pytest.mark.skipif(not FILES, reason="pydicom's test data is not installed")


def ident(path):
    return os.path.join(os.path.basename(os.path.dirname(path)), os.path.basename(path))


def call_recorded(path, pixels, frames=None):
    """What tagwalk.call returns, warns, logs or raises, as the JSON records it."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            attrs, description = tagwalk.call(path, float(os.path.getsize(path)), tagwalk.MACHINE_ORDER, pixels,
                                              tagwalk.DICTIONARY_PATH, frames)
            error = None
        except tagwalk.TagwalkError as raised:
            attrs = description = None
            error = (raised.identifier, raised.inserts, raised.text)
    raised_warnings = [(w.message.identifier, w.message.inserts, w.message.text) for w in caught
                       if issubclass(w.category, tagwalk.TagwalkWarning)]
    return attrs, description, raised_warnings, error


def check(record, path, pixels, frames=None):
    attrs, description, raised, error = call_recorded(path, pixels, frames)
    if record["ok"]:
        assert error is None, error
        want_attrs, want_description = hostjson.outputs(record)
        assert hostjson.same(attrs, want_attrs, "attrs") is None, hostjson.same(attrs, want_attrs, "attrs")
        assert description == want_description
    else:
        assert error == hostjson.messages([record["error"]])[0]
    assert raised == hostjson.messages(record["warnings"])


@pytest.fixture(scope="module")
def records(cli):
    dictionary = ["--dict", tagwalk.DICTIONARY_PATH]
    return {pixels: dict(zip(FILES, hostjson.run(cli, FILES, *dictionary, *(["--pixels"] if pixels else []))))
            for pixels in (False, True)}


@pytest.mark.parametrize("pixels", [False, True], ids=["header", "pixels"])
@pytest.mark.parametrize("path", FILES, ids=ident)
def test_call_equals_the_command_line_json(records, path, pixels):
    check(records[pixels][path], path, pixels)


def multi_frame_files():
    found = []
    for path in FILES:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = tagwalk.read(path, pixels=True)
        except tagwalk.TagwalkError:
            continue
        frames = result.get("NumberOfFrames")
        try:
            count = int(str(frames.value).strip()) if frames is not None else 1
        except ValueError:
            continue
        if count > 1 and (0x7FE0, 0x0010) in result:
            found.append((path, count))
    return found


@pytest.mark.parametrize("path,count", multi_frame_files(), ids=lambda v: ident(v) if isinstance(v, str) else str(v))
def test_frame_lists_agree_on_multi_frame_files(cli, path, count):
    # The last frame, the first, and the last again: any order, repeats kept.
    frames = [count, 1, count]
    record, = hostjson.run(cli, [path], "--dict", tagwalk.DICTIONARY_PATH, "--pixels",
                           "--frames", ",".join(str(f) for f in frames))
    check(record, path, True, frames)
