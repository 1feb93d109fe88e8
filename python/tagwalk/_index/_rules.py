"""The index's own value rules, as tagwalk.values had them before the view:
the cells (cells.py) and the extension's row maker are held equal to these.
They are to move onto the view (tagwalk.values.shown), as every other front
has; until then this is the one place outside the view that keeps a VR list
and a number reader (tools/check-views names it)."""
import codecs
import re
import struct

# Texts split at backslashes into values; LT, ST, UT and UR hold one value
# that may contain them.
_TEXT_MULTI = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "PN", "SH", "TM", "UC", "UI"}
_TEXT_SINGLE = {"LT", "ST", "UT", "UR"}
# Texts whose characters follow the Specific Character Set; the others are
# always the default repertoire.
_CHARSET_VRS = {"LO", "LT", "PN", "SH", "ST", "UC", "UT"}
_NUMBERS = {"US": "H", "SS": "h", "UL": "I", "SL": "i", "FL": "f", "FD": "d", "UV": "Q", "SV": "q",
            "OF": "f", "OD": "d", "OL": "I", "OV": "Q"}
# Opaque bytes, left as they are.
_BYTES = {"OB", "OW", "UN"}

# Specific Character Set terms without code extensions.
_PLAIN = {
    "": "latin_1", "ISO_IR 6": "latin_1", "ISO_IR 100": "latin_1", "ISO_IR 101": "iso8859_2",
    "ISO_IR 109": "iso8859_3", "ISO_IR 110": "iso8859_4", "ISO_IR 144": "iso8859_5", "ISO_IR 127": "iso8859_6",
    "ISO_IR 126": "iso8859_7", "ISO_IR 138": "iso8859_8", "ISO_IR 148": "iso8859_9", "ISO_IR 203": "iso8859_15",
    "ISO_IR 13": "shift_jis", "ISO_IR 166": "iso8859_11", "ISO_IR 192": "utf_8", "GB18030": "gb18030",
    "GBK": "gbk",
}
# Terms with code extensions: the codec of the bytes after the term's
# escape sequence.
_EXTENDED = {
    "ISO 2022 IR 6": "latin_1", "ISO 2022 IR 100": "latin_1", "ISO 2022 IR 101": "iso8859_2",
    "ISO 2022 IR 109": "iso8859_3", "ISO 2022 IR 110": "iso8859_4", "ISO 2022 IR 144": "iso8859_5",
    "ISO 2022 IR 127": "iso8859_6", "ISO 2022 IR 126": "iso8859_7", "ISO 2022 IR 138": "iso8859_8",
    "ISO 2022 IR 148": "iso8859_9", "ISO 2022 IR 203": "iso8859_15", "ISO 2022 IR 13": "shift_jis",
    "ISO 2022 IR 166": "iso8859_11", "ISO 2022 IR 87": "iso2022_jp", "ISO 2022 IR 159": "iso2022_jp_2",
    "ISO 2022 IR 149": "euc_kr", "ISO 2022 IR 58": "gb2312",
}
# Escape sequences of code extensions and the codec of the bytes they
# introduce. The Japanese ones keep their escape: Python's ISO 2022 codecs
# read it themselves.
_ESCAPES = {
    b"\x1b(B": ("ascii", False), b"\x1b(J": ("iso2022_jp", True), b"\x1b)I": ("shift_jis", False),
    b"\x1b$B": ("iso2022_jp", True), b"\x1b$@": ("iso2022_jp", True), b"\x1b$(D": ("iso2022_jp_2", True),
    b"\x1b$)C": ("euc_kr", False), b"\x1b$)A": ("gb2312", False), b"\x1b-A": ("latin_1", False),
    b"\x1b-B": ("iso8859_2", False), b"\x1b-C": ("iso8859_3", False), b"\x1b-D": ("iso8859_4", False),
    b"\x1b-L": ("iso8859_5", False), b"\x1b-G": ("iso8859_6", False), b"\x1b-F": ("iso8859_7", False),
    b"\x1b-H": ("iso8859_8", False), b"\x1b-M": ("iso8859_9", False), b"\x1b-b": ("iso8859_15", False),
    b"\x1b-T": ("iso8859_11", False),
}
_ESCAPE = re.compile(b"(\x1b(?:\\$\\(D|\\$\\)[AC]|\\$[@B]|[()][BIJ]|-[A-Mb-bT]))")


def _codec_known(name):
    try:
        codecs.lookup(name)
        return True
    except LookupError:
        return False


def _terms(charset):
    if charset is None:
        return []
    if isinstance(charset, str):
        charset = charset.split("\\")
    return [term.strip() for term in charset]


def decode_text(raw, charset=None):
    """Bytes of a text value as str, by the Specific Character Set terms given."""
    terms = _terms(charset)
    if not any(term.startswith("ISO 2022") for term in terms):
        name = _PLAIN.get(terms[0] if terms else "", "latin_1")
        return raw.decode(name if _codec_known(name) else "latin_1", "replace")
    # With code extensions: the first term's codec until an escape, then
    # each escape's own; a Japanese run is read with its escape by the codec.
    initial = _EXTENDED.get(terms[0] or "ISO 2022 IR 6", _PLAIN.get(terms[0], "latin_1"))
    if initial in ("iso2022_jp", "iso2022_jp_2"):
        initial = "ascii"
    pieces = _ESCAPE.split(raw)
    out = [pieces[0].decode(initial, "replace")]
    for escape, run in zip(pieces[1::2], pieces[2::2]):
        name, keep = _ESCAPES.get(escape, ("latin_1", False))
        out.append((escape + run if keep else run).decode(name, "replace"))
    return "".join(out)


def _field(element, attribute, key):
    if isinstance(element, dict):
        return element.get(key)
    return getattr(element, attribute)


def decode(element, *, charset=None):
    """The value of an Element (or a dict of tagwalk.call) for people and tables.

    Text VRs: str without padding, a list of str when multi-valued. Numeric
    VRs: numbers in the element's byte order, a list when multi-valued. AT:
    (group, element) pairs. Sequences and items: None. OB, OW, UN and VRs
    this code does not know: bytes.
    """
    data = _field(element, "data", "Data")
    if data is None or isinstance(data, list):
        return None
    vr = _field(element, "vr", "VR") or ""
    little = bool(_field(element, "is_little_endian", "IsLittleEndian"))
    # Only what the file delivered: the zeros of a short read are no value.
    missing = getattr(element, "missing", 0)
    raw = data.reshape(-1)[:data.size - missing].tobytes() if missing else data.tobytes()
    if vr in _TEXT_MULTI or vr in _TEXT_SINGLE:
        text = decode_text(raw, charset if vr in _CHARSET_VRS else None)
        if vr in _TEXT_SINGLE:
            return text.rstrip(" \0")
        values = [v.strip(" \0") for v in text.split("\\")]
        return values[0] if len(values) == 1 else values
    order = "<" if little else ">"
    if vr in _NUMBERS and vr not in _BYTES:
        code = _NUMBERS[vr]
        width = struct.calcsize(code)
        count = len(raw) // width
        numbers = list(struct.unpack("%s%d%s" % (order, count, code), raw[:count * width]))
        if vr.startswith("O"):
            return numbers
        return numbers[0] if len(numbers) == 1 else numbers
    if vr == "AT":
        count = len(raw) // 4
        numbers = struct.unpack("%s%dH" % (order, count * 2), raw[:count * 4])
        tags = [(numbers[i], numbers[i + 1]) for i in range(0, len(numbers), 2)]
        return tags[0] if len(tags) == 1 else tags
    return raw
