"""Calls of the module: the contract's own entry (call) and the everyday one (read)."""
import logging
import numbers
import os
import re
import sys
import warnings
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _tagwalk
from ._dictionary import DICTIONARY_PATH, as_tag, keyword_for, tag_for
from ._errors import CONVERSION_OUT_OF_MEMORY, OutOfMemory, TagwalkWarning, error_for
from ._source import opened

Tag = Tuple[int, int]
# A key of result[...] and item[...]: a keyword, "GGGG,EEEE", a pair or 0xGGGGEEEE.
Key = Union[str, Tag, int]
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, Any]

_HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_PATH = os.path.join(_HERE, "tagwalk.so")
_MODULE_BYTES = os.fsencode(MODULE_PATH)
_DICTIONARY_BYTES = os.fsencode(DICTIONARY_PATH)
MACHINE_ORDER = "L" if sys.byteorder == "little" else "B"

log = logging.getLogger("tagwalk")

# A child of os.fork gets a host state no call is changing.
os.register_at_fork(before=_tagwalk._fork_before, after_in_parent=_tagwalk._fork_after,
                    after_in_child=_tagwalk._fork_after)


def _path_bytes(path, what):
    if isinstance(path, (str, bytes, os.PathLike)):
        encoded = os.fsencode(path)
        if not isinstance(encoded, bytes):
            raise TypeError("%s must be a path, not %s" % (what, type(path).__name__))
        if b"\0" in encoded:
            raise ValueError("%s has an embedded null byte" % what)
        return encoded
    raise TypeError("%s must be a str, bytes or os.PathLike path, not %s" % (what, type(path).__name__))


def _frames_array(frames):
    """None, or the frame numbers as a contiguous float64 row."""
    if frames is None:
        return None
    if isinstance(frames, (str, bytes)):
        raise TypeError("frames must be a sequence of numbers, not %s" % type(frames).__name__)
    if isinstance(frames, np.ndarray):
        array = frames
    else:
        try:
            items = list(frames)
        except TypeError:
            raise TypeError("frames must be a sequence of numbers, not %s" % type(frames).__name__) from None
        try:
            array = np.asarray(items)
        except ValueError:
            raise TypeError("frames must be a flat sequence of numbers") from None
        if array.dtype.kind not in "biuf":
            for i, item in enumerate(items):
                if not isinstance(item, (numbers.Real, np.ndarray, list, tuple)):
                    raise TypeError("frames must hold numbers; item %d is %r" % (i, item))
    if array.dtype.kind not in "biuf":
        raise TypeError("frames must hold numbers, not %s" % array.dtype)
    if array.ndim == 0:
        raise TypeError("frames must be a sequence of numbers, not a single number")
    if array.ndim > 1 and sum(n != 1 for n in array.shape) > 1:
        raise ValueError("frames must be a row of numbers, not an array of shape %s" % (array.shape,))
    return np.ascontiguousarray(array, dtype=np.float64).reshape(-1)


def _raw(path, size, machine_order, pixels, dictionary, frames, element_type, only=None, dicom_json=False):
    path_b = path if type(path) is bytes and b"\0" not in path else _path_bytes(path, "path")
    if type(size) not in (int, float) and (not isinstance(size, numbers.Real) or isinstance(size, bool)):
        raise TypeError("size must be a number, not %s" % type(size).__name__)
    if not isinstance(machine_order, str):
        raise TypeError("machine_order must be a str ('L' or 'B'), not %s" % type(machine_order).__name__)
    if not isinstance(pixels, (bool, np.bool_)):
        raise TypeError("pixels must be a bool, not %s" % type(pixels).__name__)
    dictionary_b = _DICTIONARY_BYTES if dictionary is DICTIONARY_PATH else _path_bytes(dictionary, "dictionary")
    frames_a = _frames_array(frames)
    try:
        return _tagwalk.call(_MODULE_BYTES, path_b, float(size), machine_order.encode("utf-8"),
                             bool(pixels), dictionary_b, frames_a, element_type, only, dicom_json)
    except MemoryError as error:
        if isinstance(error, OutOfMemory):
            raise
        raise OutOfMemory(*CONVERSION_OUT_OF_MEMORY) from None


def _report(warning_list, console, error):
    """Console lines to the logger, warnings to the warnings module, the error raised."""
    if console:
        for line in console.splitlines():
            log.info("%s", line)
    for w in warning_list:
        warnings.warn(w, stacklevel=3)
    if error is not None:
        raise error_for(*error)


def call(path: Union[str, bytes, "os.PathLike[str]"], size: float, machine_order: str, pixels: bool,
         dictionary: Union[str, bytes, "os.PathLike[str]"], frames: Optional[Sequence[float]] = None
         ) -> Tuple[Any, Optional[Dict[str, Any]]]:
    """Calls the module with exactly the host's arguments; returns its two outputs.

    The attribute struct array comes back as a list of dicts with the nine
    fields in order (Data a uint8 array of the host's shape, or a list of
    dicts for sequences and items), the file description as a dict of its
    four fields. Numbers the host holds as doubles are ints when integral.
    """
    attrs, description, raised, console, error, _ = _raw(path, size, machine_order, pixels, dictionary, frames,
                                                         None)
    _report([TagwalkWarning(*w) for w in raised], console, error)
    return attrs, description


_DS = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
_IS = re.compile(r"[+-]?[0-9]+\Z")


def _as_number(vr, text):
    if not isinstance(text, str):
        return text
    if vr == "IS":
        return int(text) if _IS.match(text) else text
    return float(text) if _DS.match(text) else text


def numbers_of(vr, value):
    """DS and IS values as numbers (float, int); a value that is not a number stays text, empty stays ""."""
    if vr not in ("DS", "IS"):
        return value
    if isinstance(value, list):
        return [_as_number(vr, v) for v in value]
    return _as_number(vr, value)


def _is_item(element):
    return element.group == 0xFFFE and element.element == 0xE000


def _child(elements, tag):
    for element in elements:
        if (element.group, element.element) == tag:
            return element
    return None


def _attribute(element):
    """What result.Keyword and item.Keyword give: a sequence's items, or the value."""
    if element.items is not None and not _is_item(element):
        return [c for c in element.items if _is_item(c)]
    return element.value


class Element(_tagwalk.ElementBase):
    """One data element: header fields, value bytes or children, keyword and decoded value.

    An item (FFFE,E000) is looked up as a result is: item["Keyword"],
    item["GGGG,EEEE"], item.Keyword; a sequence gives its items by number
    (sequence[0]), delimiters left out.
    """

    __slots__ = ()

    @property
    def tag(self) -> Tag:
        return (self.group, self.element)

    @property
    def keyword(self) -> str:
        """The keyword of the dictionary the element was read with (the bundled one for elements made by hand)."""
        context = self._context
        dictionary = context[4] if context is not None else None
        return keyword_for((self.group & 0xFFFF, self.element & 0xFFFF), dictionary)

    @property
    def VR(self) -> str:
        return self.vr

    @property
    def value(self) -> Any:
        """The value as the tree shows it: text decoded by the data set's character set, numbers, tag pairs,
        bytes for opaque VRs; a public element stored as UN by its dictionary VR (see shown_vr)."""
        vr, _, value = _tagwalk.value(self)
        return numbers_of(vr, value)

    @property
    def shown_vr(self) -> str:
        """The VR the value is decoded by: vr, settled from the data set where the file leaves it open (US or SS
        by Pixel Representation in implicit VR, a private element by its creator's dictionary, a public element
        stored as UN by the dictionary's VR)."""
        return _tagwalk.value(self)[0]

    @property
    def is_sequence(self) -> bool:
        return self.items is not None

    def _find(self, key):
        if self.items is None or not _is_item(self):
            raise TypeError("only an item is looked up by tag or keyword; %r is not one" % (self,))
        try:
            tag = _key(key)
        except (KeyError, TypeError, ValueError):
            return None
        return _child(self.items, tag)

    def __getitem__(self, key: Key) -> "Element":
        if isinstance(key, int) and not isinstance(key, bool) and self.items is not None and not _is_item(self):
            return [c for c in self.items if _is_item(c)][key]
        found = self._find(key)
        if found is None:
            raise KeyError(key)
        return found

    def __contains__(self, key: Key) -> bool:
        return self.items is not None and _is_item(self) and self._find(key) is not None

    def __iter__(self) -> Iterator["Element"]:
        """A sequence's items (delimiters left out), an item's elements; a leaf holds none."""
        if self.items is None:
            raise TypeError("%r holds no elements" % (self,))
        if _is_item(self):
            return iter(self.items)
        return (c for c in self.items if _is_item(c))

    def get(self, key: Key, default: Any = None) -> Any:
        found = self._find(key)
        return default if found is None else found

    def __getattr__(self, name: str) -> Any:
        # Only keywords of the dictionary reach here, on items: item.SeriesInstanceUID.
        if name[:1].isupper() and self.items is not None and _is_item(self):
            try:
                found = _child(self.items, tag_for(name))
            except KeyError:
                found = None
            if found is not None:
                return _attribute(found)
        raise AttributeError("%s has no attribute %r" % (type(self).__name__, name))

    @property
    def delivered(self) -> Optional[int]:
        """How many bytes of the value the file delivered; the rest of data (missing bytes) are zeros it never held."""
        if self.data is None:
            return None
        return self.data.size - self.missing

    def delivered_bytes(self) -> Optional[bytes]:
        """The value's bytes as the file delivered them, without the zeros of a read that came short."""
        if self.data is None:
            return None
        if not self.missing:
            return self.data.tobytes()
        return self.data.reshape(-1)[:self.data.size - self.missing].tobytes()

    def __repr__(self):
        keyword = self.keyword
        what = "%d children" % len(self.items) if self.items is not None else "%d bytes" % self.data.size
        return "<Element (%04X,%04X)%s %s %s at %d>" % (self.group, self.element, " " + keyword if keyword else "",
                                                       self.vr or "--", what, self.location)

    def __reduce__(self):
        made, args = super().__reduce__()
        if not self.missing:
            return made, args
        # The delivered bytes travel; the zeros behind them are made again
        # where they arrive, as pages that cost nothing until touched.
        shape = self.data.shape
        return _short_element, (made, args[:6] + (None,) + args[7:], self.delivered_bytes(), shape)

    def __eq__(self, other):
        if not isinstance(other, _tagwalk.ElementBase):
            return NotImplemented
        return _same_elements([self], [other])

    __hash__ = None


def _short_element(made, args, delivered, shape):
    data = np.zeros(shape, dtype=np.uint8, order="F")
    data.reshape(-1, order="F")[:len(delivered)] = np.frombuffer(delivered, dtype=np.uint8)
    return made(*(args[:6] + (data,) + args[7:]))


def _header(e):
    return (e.group, e.element, e.vr, e.length, e.vm, e.name, e.location, e.is_little_endian, e.missing)


def _same_elements(a, b):
    """Two lists of elements hold the same, compared without recursion over their nesting."""
    pending = [(a, b)]
    while pending:
        x, y = pending.pop()
        if len(x) != len(y):
            return False
        for p, q in zip(x, y):
            if _header(p) != _header(q) or (p.items is None) != (q.items is None):
                return False
            if p.items is not None:
                pending.append((p.items, q.items))
            elif p.data.shape != q.data.shape:
                return False
            elif p.missing:  # the same zeros behind the same delivered bytes
                size = p.data.size - p.missing
                if not np.array_equal(p.data.reshape(-1)[:size], q.data.reshape(-1)[:size]):
                    return False
            elif not np.array_equal(p.data, q.data):
                return False
    return True


_TAG_TEXT = re.compile(r"\(?([0-9A-Fa-f]{4}),([0-9A-Fa-f]{4})\)?\Z")


def _key(key, dictionary=None):
    if isinstance(key, str):
        pair = _TAG_TEXT.match(key.strip())
        if pair:
            return (int(pair.group(1), 16), int(pair.group(2), 16))
        return tag_for(key, dictionary)
    return as_tag(key)


class Result:
    """What a read gives: the elements, the file description, the warnings and console text.

    result["PatientName"] is the element, result.PatientName its value (a
    sequence's items for a sequence), as pydicom's Dataset has them.
    """

    path: Any
    attributes: List[Element]
    description: Optional[Dict[str, str]]
    warnings: List[TagwalkWarning]
    console: str
    frames: Optional[List[float]]
    dictionary: Any

    def __init__(self, path: Any, attributes: List[Element], description: Optional[Dict[str, str]],
                 warnings: List[TagwalkWarning], console: str, frames: Optional[List[float]] = None,
                 verdict: Optional[Tuple[str, str, List[str]]] = None, dictionary: Any = None) -> None:
        self.path = path
        self.attributes = attributes
        self.description = description
        self.warnings = warnings
        self.console = console
        self.frames = frames
        # ("read" | "read with warnings" | "probably not DICOM" | "error", reason, notes), by the command line's rule.
        self._verdict = verdict or ("read", "", [])
        self.dictionary = dictionary
        self._index = None

    @property
    def verdict(self) -> str:
        """What the file came to, by the command line's rule: "read", "read with warnings", "probably not DICOM"
        (verdict_reason says why) or "error"."""
        return self._verdict[0]

    @property
    def verdict_reason(self) -> str:
        """Why the file is probably not DICOM; "" otherwise."""
        return self._verdict[1]

    @property
    def notes(self) -> List[str]:
        """Plain-word notes on paths the module took by rule (docs/verdicts.md)."""
        return list(self._verdict[2])

    def walk(self) -> Iterator[Tuple[int, Element]]:
        """(depth, element) for every element, items and their contents included, in file order."""
        stack = [iter(self.attributes)]
        while stack:
            for element in stack[-1]:
                yield len(stack) - 1, element
                if element.items is not None:
                    stack.append(iter(element.items))
                    break
            else:
                stack.pop()

    def __iter__(self) -> Iterator[Element]:
        """The top-level elements in file order, as many as len() counts; walk() goes into items."""
        return iter(self.attributes)

    def __len__(self) -> int:
        return len(self.attributes)

    def _lookup(self, key):
        try:
            tag = _key(key, self.dictionary)
        except (KeyError, TypeError, ValueError):
            return None
        find = getattr(self.attributes, "find", None)
        if find is not None:
            # Elements made when first asked for: only the one looked up is made.
            if self._index is None:
                self._index = {}
            if tag not in self._index:
                self._index[tag] = find(*tag) if isinstance(tag, tuple) and len(tag) == 2 else None
            return self._index[tag]
        if self._index is None:
            index = {}
            for element in self.attributes:
                index.setdefault((element.group, element.element), element)
            self._index = index
        return self._index.get(tag)

    def __getitem__(self, key: Key) -> Element:
        found = self._lookup(key)
        if found is None:
            raise KeyError(key)
        return found

    def __contains__(self, key: Key) -> bool:
        return self._lookup(key) is not None

    def get(self, key: Key, default: Any = None) -> Any:
        found = self._lookup(key)
        return default if found is None else found

    def __getattr__(self, name: str) -> Any:
        # Reached only for names the class lacks: keywords of top-level elements.
        if name[:1].isupper() and "attributes" in self.__dict__:
            found = self._lookup(name)
            if found is not None:
                return _attribute(found)
        raise AttributeError("%s has no attribute %r" % (type(self).__name__, name))

    def to_json(self) -> str:
        """The data set in the DICOM JSON model, as `tagwalk --format dicom-json` writes it (one object).

        Written by the command line's own writer from a second read of the
        same source (path, data, or the bytes a file object gave) with the
        same options; ValueError when that source is gone.
        """
        again = self.__dict__.get("_again")
        if again is None or again[0] is None:
            raise ValueError("this result keeps nothing to read again (a file object read in place whose name "
                             "is not its file, or a result made by hand)")
        source, pixels, frames, dictionary, machine_order = again
        with opened(source) as (where, size, _, _):
            if size is None:
                size = os.stat(where).st_size
            text, _, raised, console, error, _ = _raw(
                where, size, machine_order, pixels, dictionary, frames, None, None, True)
        if error is not None:
            raise error_for(*error)
        return text

    def to_pydicom(self) -> Any:
        """The elements as a pydicom FileDataset (pydicom imported only now); docs/python.md says where it differs."""
        from ._pydicom import to_dataset
        return to_dataset(self)

    @property
    def charset(self) -> List[str]:
        """The Specific Character Set (0008,0005) as a list of terms; [] when absent."""
        found = self._lookup((0x0008, 0x0005))
        if found is None or found.data is None:
            return []
        return [term.strip() for term in found.data.tobytes().decode("ascii", "replace").split("\\")]

    def to_dataframe(self) -> Any:
        """One row per element (depth first, file order): tag, keyword, VR, length, location, depth, preview."""
        import pandas as pd
        from .values import preview
        # Each value by its own data set's character set.
        rows = [((e.group, e.element), "(%04X,%04X)" % (e.group, e.element), e.keyword, e.vr, e.length,
                 e.location, depth, preview(e)) for depth, e in self.walk()]
        return pd.DataFrame(rows, columns=["tag", "tag_text", "keyword", "vr", "length", "location", "depth",
                                           "preview"])

    def __repr__(self):
        return "<tagwalk.Result %r: %d elements, %d warnings>" % (self.path, len(self.attributes),
                                                                    len(self.warnings))

    def __reduce__(self):
        return (Result, (self.path, self.attributes, self.description, self.warnings, self.console, self.frames,
                         self._verdict, self.dictionary))


def read(path: Source, *, pixels: bool = False, frames: Optional[Sequence[float]] = None,
         dictionary: Optional[Union[str, bytes, "os.PathLike[str]"]] = None,
         machine_order: Optional[str] = None) -> Result:
    """Reads a file through the module and returns a Result.

    path: a str or os.PathLike path, bytes-like data (bytes, bytearray,
    memoryview) or a binary file object, read from where it stands. Fills
    in the size, this machine's byte order and the bundled dictionary.
    With `frames`, the module is asked for the distinct frames in increasing
    order and tagwalk.frames() gives them as asked (order and repeats kept);
    a frame the file does not have raises InvalidFrameNumber. tagwalk.call
    passes a frame list to the module as it is. Warnings go through the
    warnings module (and stay in Result.warnings), console lines to
    logging.getLogger("tagwalk"); an error raises a TagwalkError.
    """
    from . import _frames
    asked = _frames_array(frames)
    if isinstance(path, (str, os.PathLike)):
        # A path the module opens itself: nothing to hold open around the call.
        name = again = path
        outputs = _read_call(path, None, pixels, asked, dictionary, machine_order)
    else:
        with opened(path) as (where, size, name, again):
            outputs = _read_call(where, size, pixels, asked, dictionary, machine_order)
    attrs, description, raised, console, error, verdict = outputs
    raised = [TagwalkWarning(*w) for w in raised]
    _report(raised, console, error)
    result = Result(name, attrs, description, raised, console, None if asked is None else [float(f) for f in asked],
                    verdict, dictionary)
    result._again = (again, pixels, result.frames, DICTIONARY_PATH if dictionary is None else dictionary,
                     MACHINE_ORDER if machine_order is None else machine_order)
    if pixels:
        _frames.check_asked(result, asked)
    return result


def _read_call(where, size, pixels, asked, dictionary, machine_order):
    """read()'s call of the module on `where`, a path (its size found here when None)."""
    from . import _frames
    encoded = _path_bytes(where, "path")
    if size is None:
        try:
            size = os.stat(encoded).st_size
        except OSError:
            size = 0  # the module says the file is not there, with its own identifier
    outputs = _raw(encoded, size, MACHINE_ORDER if machine_order is None else machine_order, pixels,
                   DICTIONARY_PATH if dictionary is None else dictionary, _frames.to_call(asked), Element)
    if pixels and outputs[4] is None:
        try:
            attrs = _keep_sequences(outputs[0], encoded, size,
                                    MACHINE_ORDER if machine_order is None else machine_order,
                                    DICTIONARY_PATH if dictionary is None else dictionary)
        except MemoryError as error:  # making the elements it looks at, as the conversion does
            if isinstance(error, OutOfMemory):
                raise
            raise OutOfMemory(*CONVERSION_OUT_OF_MEMORY) from None
        outputs = (attrs,) + outputs[1:]
    return outputs


def _keep_sequences(attrs, encoded, size, machine_order, dictionary):
    """With the pixel flag the module returns a defined-length top-level sequence as raw bytes: such
    sequences are taken, with their items, from a second call without the flag (for those tags only)."""
    if isinstance(attrs, _tagwalk.ElementList):
        raw = attrs._raw_sequences()  # found in the records: no Element made for the others
    else:
        raw = [(e.group << 16) | e.element for e in attrs
               if e.vr == "SQ" and e.items is None and e.data is not None and e.data.size]
    if not raw:
        return attrs
    again, _, _, _, error, _ = _raw(encoded, size, machine_order, False, dictionary, None, Element, raw)
    if error is not None or not isinstance(again, (list, _tagwalk.ElementList)):
        return attrs
    kept = {(e.group, e.element): e for e in again if e.items is not None}
    return [kept.get((e.group, e.element), e) for e in attrs]


def dcmread(fp: Source, stop_before_pixels: bool = False, **options: Any) -> Result:
    """read() under the name pydicom users know; stop_before_pixels leaves pixel data unread."""
    return read(fp, pixels=not stop_before_pixels, **options)
