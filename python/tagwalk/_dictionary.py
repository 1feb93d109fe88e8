"""The bundled data dictionary: keywords and tags."""
import os
import threading

DICTIONARY_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dicom.dic")

_lock = threading.Lock()
_tables = None


def _hex_or_range(text):
    """(value, mask) of four hex digits where a trailing 'xx' matches even ..00 to ..FE."""
    if text[2:].lower() == "xx":
        return int(text[:2], 16) << 8, 0xFF01
    return int(text, 16), 0xFFFF


def _load():
    global _tables
    with _lock:
        if _tables is not None:
            return _tables
        by_tag, by_keyword, ranges = {}, {}, []
        with open(DICTIONARY_PATH, encoding="ascii", errors="replace") as lines:
            for line in lines:
                if line.startswith("#") or not line.strip():
                    continue
                fields = line.rstrip("\n").split("\t")
                if len(fields) < 3 or len(fields[0]) != 11:
                    continue
                tag, vr, keyword = fields[0], fields[1], fields[2]
                vm = fields[3] if len(fields) > 3 else ""
                group, gmask = _hex_or_range(tag[1:5])
                element, emask = _hex_or_range(tag[6:10])
                entry = (vr, keyword, vm)
                if gmask == 0xFFFF and emask == 0xFFFF:
                    by_tag.setdefault((group, element), entry)
                else:
                    ranges.append((group, gmask, element, emask, entry))
                if keyword:
                    by_keyword.setdefault(keyword, (group, element))
        _tables = (by_tag, by_keyword, ranges)
        return _tables


def as_tag(tag):
    """(group, element) from a pair or from one 32-bit number 0xGGGGEEEE."""
    if isinstance(tag, tuple) and len(tag) == 2 and all(isinstance(n, int) for n in tag):
        return tag
    if isinstance(tag, int) and not isinstance(tag, bool) and 0 <= tag <= 0xFFFFFFFF:
        return (tag >> 16, tag & 0xFFFF)
    raise TypeError("a tag is a (group, element) pair or a number 0xGGGGEEEE, not %r" % (tag,))


def entry_for(tag):
    """(VR, keyword, VM) of a tag in the bundled dictionary, or None."""
    group, element = as_tag(tag)
    by_tag, _, ranges = _load()
    found = by_tag.get((group, element))
    if found is not None:
        return found
    for g, gmask, e, emask, entry in ranges:
        if group & gmask == g and element & emask == e:
            return entry
    return None


def keyword_for(tag):
    """The keyword of a tag in the bundled dictionary; "" when it has none."""
    found = entry_for(tag)
    return found[1] if found else ""


def tag_for(keyword):
    """The (group, element) of a keyword in the bundled dictionary (KeyError when unknown)."""
    if not isinstance(keyword, str):
        raise TypeError("a keyword is a str, not %s" % type(keyword).__name__)
    return _load()[1][keyword]
