"""Element values for people and tables.

decode() turns an element's bytes into what they mean, by the same rules as
the command line's tree and DICOM JSON (the extension's view): text without
its padding, decoded by the data set's Specific Character Set, numbers in
the element's byte order, tags as pairs; a public element stored as UN by
its dictionary VR; bytes stay bytes where the VR says they are opaque (OB,
OW, OF, OD, OL, OV, UN). preview() is a short readable line.
"""
import numpy as np

from . import _tagwalk


def _charset_bytes(charset):
    """The bytes of a (0008,0005) value from terms or text; None for none."""
    if charset is None:
        return None
    if isinstance(charset, bytes):
        return charset
    if not isinstance(charset, str):
        charset = "\\".join(charset)
    return charset.encode("ascii", "replace")


def _element(element):
    """An Element for a dict of tagwalk.call (or the Element itself)."""
    if isinstance(element, _tagwalk.ElementBase):
        return element
    data = element.get("Data")
    items = data if isinstance(data, list) else None
    return _tagwalk.ElementBase(int(element.get("Group") or 0), int(element.get("Element") or 0),
                                element.get("VR") or "", int(element.get("Length") or 0), element.get("VM") or "",
                                element.get("Name") or "", None if items is not None else data,
                                int(element.get("Location") or 0), bool(element.get("IsLittleEndian")), items)


def decode_text(raw, charset=None):
    """Bytes of a text value as str, by the Specific Character Set terms given."""
    text = _tagwalk.ElementBase(0, 0, "UT", len(raw), "", "", np.frombuffer(raw, np.uint8).reshape(1, -1), 0, True)
    return _tagwalk.value(text, _charset_bytes(charset) or b"")[2]


def shown(element, *, charset=None):
    """(VR, from_dictionary, value): the VR the value is decoded by (the
    dictionary's for a public element stored as UN, from_dictionary then
    True) and the value, as decode() gives it."""
    return _tagwalk.value(_element(element), _charset_bytes(charset))


def decode(element, *, charset=None):
    """The value of an Element (or a dict of tagwalk.call) for people and tables.

    Text VRs: str without padding, a list of str when multi-valued. Numeric
    VRs: numbers in the element's byte order, a list when multi-valued. AT:
    (group, element) pairs. Sequences and items: None. OB, OW, OF, OD, OL,
    OV, UN and VRs the view does not know: bytes. `charset` (terms or the
    value's text) stands in for the element's data set's own.
    """
    return _tagwalk.value(_element(element), _charset_bytes(charset))[2]


def _field(element, attribute, key):
    if isinstance(element, dict):
        return element.get(key)
    return getattr(element, attribute)


class _Head:
    """The first bytes of an opaque value, and how many it has."""

    __slots__ = ("head", "size")

    def __init__(self, head, size):
        self.head, self.size = head, size


def preview(element, *, charset=None, width=64):
    """A short readable line for the value: the decoded value, cut to `width` characters."""
    data = _field(element, "data", "Data")
    if data is not None and not isinstance(data, list) and \
            _tagwalk.value(_element(element), _charset_bytes(charset), False)[2] == "bytes":
        # Opaque bytes: only the few shown are taken out of a value of any size.
        size = data.size - getattr(element, "missing", 0)
        value = _Head(data.reshape(-1)[:min(size, width // 3 + 1)].tobytes(), size)
    else:
        value = decode(element, charset=charset)
    if value is None:
        children = _field(element, "items", "Data")
        if children is None:
            return ""
        # Delimiters are children too, but no content.
        count = sum(1 for c in children if _field(c, "group", "Group") != 0xFFFE
                    or _field(c, "element", "Element") == 0xE000)
        noun = "element" if _field(element, "group", "Group") == 0xFFFE else "item"
        return "%d %s%s" % (count, noun, "" if count == 1 else "s")
    if isinstance(value, (bytes, _Head)):
        # Hex pairs of the first bytes; the count when they do not all fit.
        size = value.size if isinstance(value, _Head) else len(value)
        head = value.head if isinstance(value, _Head) else value
        shown = head[:width // 3]
        text = shown.hex(" ") if len(shown) == size else "%d bytes: %s" % (size, head[:width // 4].hex(" "))
    elif isinstance(value, list):
        text = "\\".join(str(v) for v in value)
    else:
        text = str(value)
    text = text.encode("unicode_escape").decode("ascii") if not text.isprintable() else text
    missing = getattr(element, "missing", 0)
    if missing:
        # Described, and kept whole however little room the value leaves.
        size = _field(element, "data", "Data").size
        note = "[%d of %d bytes delivered]" % (size - missing, size)
        room = max(width - len(note) - 1, 0)
        text = text if len(text) <= room else text[:max(room - 1, 0)] + "…"
        return (text + " " + note) if text else note
    return text if len(text) <= width else text[:width - 1] + "…"
