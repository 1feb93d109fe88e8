"""Result.to_pydicom(): the elements as pydicom's own, so its values and checks apply unchanged.

Leaf elements go to pydicom as raw elements (tag, VR, the value's bytes),
which it converts itself as when it reads a file; sequences and items are
built from the module's tree. The VR of an implicit-VR element is left to
pydicom's dictionary, as its reader leaves it.
"""
import struct

_ITEM = (0xFFFE, 0xE000)
_UNDEFINED = 0xFFFFFFFF
_ITEM_TAGS = (b"\xfe\xff\x00\xe0", b"\xff\xfe\xe0\x00")
_DELIMITERS = (b"\xfe\xff\xdd\xe0\0\0\0\0", b"\xff\xfe\xe0\xdd\0\0\0\0")


def _fragments(element, little):
    """The bytes of encapsulated pixel data as stored: its items, without the delimiter that ends them."""
    order = "<" if little else ">"
    out = []
    for item in element.items:
        if (item.group, item.element) != _ITEM:
            continue
        data = b"" if item.data is None else item.delivered_bytes()
        out.append(struct.pack(order + "HHI", 0xFFFE, 0xE000, len(data)) + data)
    return b"".join(out)


def _level(pydicom, elements, implicit, parent_encoding):
    """One data set's leaf elements as a pydicom Dataset, and its sequences still to build."""
    from pydicom.dataelem import RawDataElement
    from pydicom.tag import Tag

    raw = {}
    sequences = []
    for element in elements:
        if element.group == 0xFFFE:
            continue  # items and delimiters are structure, not elements
        tag = Tag(element.group, element.element)
        little = bool(element.is_little_endian)
        if element.items is not None and element.vr in ("SQ", "UN") or element.items is not None and not any(
                (c.group, c.element) == _ITEM and c.items is None for c in element.items):
            sequences.append((tag, element))
            continue
        if element.items is not None:
            value = _fragments(element, little)
        else:
            # What the file held: a value read short stays short, as pydicom
            # reads it, and declared gigabytes never become zeros in memory.
            value = element.delivered_bytes()
            if tag == 0x7FE00010 and value[:4] in _ITEM_TAGS and value[-8:] in _DELIMITERS:
                # Encapsulated: the module's value holds the delimiter that
                # ends the fragments; a reader's value stops before it.
                value = value[:-8]
        vr = None if implicit and element.group != 0x0002 else element.vr
        raw[tag] = RawDataElement(tag, vr, element.length, value, element.location, implicit and element.group != 2,
                                  little)
    return pydicom.Dataset(raw, parent_encoding=parent_encoding), sequences


def _dataset(pydicom, elements, implicit, parent_encoding):
    """The elements as a pydicom Dataset, items nested as pydicom's Sequences.

    Level by level from a stack, not by recursion: the module returns
    nesting of any depth, and Python's own stack ends near a thousand.
    """
    from pydicom.dataelem import DataElement

    top, sequences = _level(pydicom, elements, implicit, parent_encoding)
    pending = [(top, sequences)] if sequences else []
    while pending:
        dataset, sequences = pending.pop()
        encoding = dataset._character_set
        for tag, element in sequences:
            items = []
            for item in element.items:
                if (item.group, item.element) != _ITEM:
                    continue
                child, inner = _level(pydicom, item.items or [], implicit, encoding)
                child.is_undefined_length_sequence_item = item.length == _UNDEFINED
                items.append(child)
                if inner:
                    pending.append((child, inner))
            dataset[tag] = DataElement(tag, "SQ", pydicom.Sequence(items), file_value_tell=element.location,
                                       is_undefined_length=element.length == _UNDEFINED)
    return top


def _preamble(result):
    first = result.attributes[0] if result.attributes else None
    if first is None or first.location < 132 or not isinstance(result.path, (str, bytes)) and not hasattr(
            result.path, "__fspath__"):
        return None
    try:
        with open(result.path, "rb") as source:
            head = source.read(132)
    except OSError:
        return None
    return head[:128] if head[128:132] == b"DICM" else None


def to_dataset(result):
    import pydicom
    from pydicom.dataset import FileDataset, FileMetaDataset

    description = result.description or {}
    implicit = description.get("VR") == "IMPLICIT"
    little = description.get("Endian", "L") == "L"
    meta = [e for e in result.attributes if e.group == 0x0002]
    body = [e for e in result.attributes if e.group != 0x0002]
    file_meta = FileMetaDataset(_dataset(pydicom, meta, False, pydicom.charset.default_encoding))
    dataset = _dataset(pydicom, body, implicit, pydicom.charset.default_encoding)
    name = result.path if isinstance(result.path, str) else ""
    out = FileDataset(name, dataset, preamble=_preamble(result), file_meta=file_meta, is_implicit_VR=implicit,
                      is_little_endian=little)
    out.set_original_encoding(implicit, little, dataset._character_set)
    return out
