"""The table's columns: the file columns every row starts with, the tags'
columns after them, and how a tag is named."""

import re

from .. import _tagwalk


# What users index first: who, which study, series and instance, what kind,
# when, and the shape of the image.
DEFAULT_TAGS = (
    "PatientID", "PatientName", "StudyInstanceUID", "SeriesInstanceUID", "SOPInstanceUID", "SOPClassUID",
    "Modality", "StudyDate", "SeriesDate", "AcquisitionDate", "ContentDate", "Rows", "Columns",
    "NumberOfFrames", "BitsAllocated", "BitsStored", "PhotometricInterpretation", "TransferSyntaxUID",
)

# The columns every table has, in front of the element columns, as the
# extension fills them (python/ext/index_rows.cpp says what each holds).
FILE_COLUMNS = _tagwalk.INDEX_FILE_COLUMNS

OFFSET_SUFFIX = "_offset"

_HEX_TAG = re.compile(r"^\(?\s*([0-9A-Fa-f]{4})\s*,\s*([0-9A-Fa-f]{4})\s*\)?$|^([0-9A-Fa-f]{4})([0-9A-Fa-f]{4})$")


def _pair(tag):
    """(group, element) from an int, a pair or any object with .group/.element."""
    if isinstance(tag, int):
        return (tag >> 16) & 0xFFFF, tag & 0xFFFF
    if isinstance(tag, (tuple, list)) and len(tag) == 2:
        return int(tag[0]), int(tag[1])
    return int(tag.group), int(tag.element)


def parse_tag(tag):
    """((group, element), column name) for a keyword, a pair, an int or a
    'GGGG,EEEE' / '(GGGG,EEEE)' / 'GGGGEEEE' string."""
    import tagwalk

    if isinstance(tag, str):
        text = tag.strip()
        match = _HEX_TAG.match(text)
        if match:
            g, e = (match.group(1), match.group(2)) if match.group(1) else (match.group(3), match.group(4))
            pair = int(g, 16), int(e, 16)
        else:
            try:
                found = tagwalk.tag_for(text)
            except (KeyError, ValueError, LookupError):
                found = None
            if found is None:
                raise ValueError(f"unknown tag or keyword {tag!r}")
            return _pair(found), text
    else:
        pair = _pair(tag)
    if not (0 <= pair[0] <= 0xFFFF and 0 <= pair[1] <= 0xFFFF):
        raise ValueError(f"tag {tag!r} is out of range")
    try:
        keyword = tagwalk.keyword_for(pair)
    except (KeyError, ValueError, LookupError):
        keyword = None
    return pair, keyword or f"({pair[0]:04X},{pair[1]:04X})"


def columns_for(tags=None, offsets=False):
    """The requested tags as ((group, element), column) pairs without
    repeats, and the table's column names."""
    tag_columns, seen = [], set()
    for tag in DEFAULT_TAGS if tags is None else ([tags] if isinstance(tags, (str, int)) else tags):
        pair, name = parse_tag(tag)
        if pair not in seen:
            seen.add(pair)
            tag_columns.append((pair, name))
    return tuple(tag_columns), _names(tag_columns, offsets)



def _names(tag_columns, offsets):
    names = list(FILE_COLUMNS) + [name for _, name in tag_columns]
    if offsets:
        names += [name + OFFSET_SUFFIX for _, name in tag_columns]
    return names

