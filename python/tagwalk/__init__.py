"""tagwalk for Python: DICOM element offsets, lengths and value bytes, and native frames as NumPy arrays.

    import tagwalk
    result = tagwalk.read("file.dcm", pixels=True)
    result["PatientName"].data.tobytes()
    tagwalk.frames(result)
    tagwalk.index("archive/")   # one table row per file (docs/index.md)
"""
from ._version import __version__
from ._core import Element, Result, call, dcmread, read, MACHINE_ORDER
from ._dictionary import DICTIONARY_PATH, keyword_for, tag_for
from ._errors import (DictionaryOpen, FileNotFound, FormatError, InternalError, InvalidFrameNumber,
                      NotRegularFile, OutOfMemory, ReadError, TagwalkError, TagwalkWarning)
from ._frames import frames
from . import values
from ._index import index, DEFAULT_TAGS as INDEX_TAGS  # the index's code is the package tagwalk._index

__all__ = ["__version__", "call", "read", "dcmread", "Result", "Element", "frames", "values", "keyword_for", "tag_for",
           "TagwalkError", "TagwalkWarning", "FileNotFound", "DictionaryOpen", "ReadError", "NotRegularFile",
           "InvalidFrameNumber", "OutOfMemory", "FormatError", "InternalError", "DICTIONARY_PATH", "MACHINE_ORDER", "index",
           "INDEX_TAGS"]
