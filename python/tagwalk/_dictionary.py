"""Keywords and tags of a data dictionary: the bundled one unless a read
names another. The dictionary is read by the extension with the module's own
line grammar (the view's), once per file."""
import os

from . import _tagwalk

DICTIONARY_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dicom.dic")


def _path(dictionary):
    return os.fsencode(DICTIONARY_PATH if dictionary is None else dictionary)


def as_tag(tag):
    """(group, element) from a pair or from one 32-bit number 0xGGGGEEEE."""
    if isinstance(tag, tuple) and len(tag) == 2 and all(isinstance(n, int) for n in tag):
        return tag
    if isinstance(tag, int) and not isinstance(tag, bool) and 0 <= tag <= 0xFFFFFFFF:
        return (tag >> 16, tag & 0xFFFF)
    raise TypeError("a tag is a (group, element) pair or a number 0xGGGGEEEE, not %r" % (tag,))


def keyword_for(tag, dictionary=None):
    """The keyword of a tag in the dictionary (the bundled one by default); "" when it has none."""
    group, element = as_tag(tag)
    return _tagwalk.keyword(_path(dictionary), group & 0xFFFF, element & 0xFFFF)


def vr_for(tag, dictionary=None):
    """The VR of a tag in the dictionary (the bundled one by default); "" when it has none."""
    group, element = as_tag(tag)
    return _tagwalk.dictionary_vr(_path(dictionary), group & 0xFFFF, element & 0xFFFF)


def tag_for(keyword, dictionary=None):
    """The (group, element) of a keyword in the dictionary (KeyError when unknown); the
    first of its tags when a range line names several."""
    if not isinstance(keyword, str):
        raise TypeError("a keyword is a str, not %s" % type(keyword).__name__)
    tags = _tagwalk.tags_named(_path(dictionary), keyword) if keyword else []
    if not tags:
        raise KeyError(keyword)
    return (tags[0] >> 16, tags[0] & 0xFFFF)
