"""A cell of the table: the form of one element's value.

The extension makes the common cells itself and hands every other element
to _fallback_cell; the tests hold the two equal on every test file.
"""

import functools
import struct

from . import _rules as values

# VRs with a text or number form; any other value (OB, OW, UN, the O.
# number arrays, a VR the file made up) is its length in the table.
_TEXT_VRS = frozenset(("AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "PN", "SH", "TM", "UC", "UI", "LT", "ST",
                       "UT", "UR"))
_NUMBER_VRS = frozenset(("US", "SS", "UL", "SL", "FL", "FD", "UV", "SV"))
_VALUE_VRS = _TEXT_VRS | _NUMBER_VRS | {"AT"}
_ITEM = (0xFFFE, 0xE000)
_UNDEFINED_LENGTH = 0xFFFFFFFF
_CHARSET = (0x0008, 0x0005)


def _scalar(value):
    """A NumPy scalar as the Python number it holds."""
    item = getattr(value, "item", None)
    return item() if item is not None and not isinstance(value, (str, bytes)) else value


def _number_text(text, vr):
    try:
        return int(text) if vr == "IS" else float(text)
    except ValueError:
        return text


def _joined(value):
    if isinstance(value, str):
        return value
    if isinstance(value, tuple):
        return f"({value[0]:04X},{value[1]:04X})"
    return repr(value)


def _text_codec(charset):
    """The codec of a Specific Character Set without code extensions (as
    values.decode_text picks it), or None for one with them."""

    terms = charset or []
    if any(term.startswith("ISO 2022") for term in terms):
        return None
    name = values._PLAIN.get(terms[0] if terms else "", "latin_1")
    return name if values._codec_known(name) else "latin_1"


def _decoded(element, charset, codec, decode):
    """values.decode(element, charset=charset), with the common cases (text
    in a plain character set, numbers) done here in a few operations: a
    table wants a dozen values of every file, and the general decode costs
    as much as the read. The tests hold the two equal on every test file."""
    vr = element.vr
    if vr in _TEXT_VRS and (codec is not None or vr not in values._CHARSET_VRS):
        text = element.data.tobytes().decode(codec if vr in values._CHARSET_VRS else "latin_1", "replace")
        if vr in values._TEXT_SINGLE:
            return text.rstrip(" \0")
        parts = text.split("\\")
        return parts[0].strip(" \0") if len(parts) == 1 else [part.strip(" \0") for part in parts]
    if vr in _NUMBER_VRS:
        raw = element.data.tobytes()
        code = values._NUMBERS[vr]
        count = len(raw) // struct.calcsize(code)
        numbers = struct.unpack_from(("<" if element.is_little_endian else ">") + str(count) + code, raw)
        return numbers[0] if count == 1 else list(numbers)
    return decode(element, charset=charset)


def _cell(element, charset, codec, decode):
    """The table's form of one element: see docs/index.md."""
    items = element.items
    if items is not None or element.vr == "SQ":
        return sum(1 for item in items or () if (item.group, item.element) == _ITEM)
    if element.vr not in _VALUE_VRS:
        if element.length != _UNDEFINED_LENGTH:
            return int(element.length)
        return None if element.data is None else int(element.data.size)
    value = _decoded(element, charset, codec, decode)
    if isinstance(value, list):
        several = [_scalar(v) for v in value]
        if not several:
            return None
        if len(several) != 1:
            return "\\".join(_joined(v) for v in several)
        value = several[0]
    value = _scalar(value)
    if isinstance(value, str) and element.vr in ("IS", "DS") and value:
        return _number_text(value, element.vr)
    if isinstance(value, tuple):  # AT: one tag
        return f"({value[0]:04X},{value[1]:04X})"
    return value



def _fallback_cell(element, charset, codec):
    """_cell, as the extension's row maker calls it for the values it does
    not decode itself."""
    try:
        return _cell(element, charset, codec, values.decode)
    except Exception:
        # A value that does not decode still says it is there and how long it is.
        return int(element.length)


@functools.lru_cache(maxsize=256)
def _charset_of(raw):
    """(charset terms, text codec) of the bytes of a Specific Character Set,
    or of None for a file without one. Archives hold few distinct ones."""
    charset = None if raw is None else tuple(t.strip() for t in raw.decode("ascii", "replace").split("\\"))
    return charset, _text_codec(charset)
