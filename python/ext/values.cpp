/*
 * Decodes an element's stored bytes into Python values and keeps the facts about each data set
 * that this depends on. noteInDataSet gathers the character set, pixel representation and private
 * creators, and newContext puts them in a list linked to the parent data set's list. For value(),
 * settledVR decides the VR from that context, valueBytesOf finds the bytes, charsetOf finds the
 * character set unless the caller gave one, and decodeValue converts. The other module functions
 * query a dictionary by its path, and verdictTuple turns a call's result into a Python tuple.
 */
#include "python/ext/values.h"


#include <map>
#include <new>
#include <memory>
#include <string>
#include <utility>

#include "python/ext/element.h"
#include "view/view.h"

namespace twpy {
namespace {

// Positions in the context list. newContext fills its array in this same order, so a slot added or
// moved here has to change there too; kSlots is the length that slotOf checks.
enum ContextSlot { kParent, kCharset, kPixelRepresentation, kCreators, kDictionary, kImplicit, kSlots };

}  // namespace

// The result can be nullptr, for which the dictionary functions below answer with an empty string
// or an empty list. Nothing here frees it.
const view::Keywords* keywordsFor(const std::string& path) { return view::cachedKeywords(path); }

namespace {

// Character sets by their raw value: a file's few values are parsed once.
const view::Charset* charsetFor(std::string_view raw) {
    // Entries are not erased, so the raw pointers handed out stay valid while the process runs.
    // The map has no lock of its own; both callers work on Python objects and so hold the GIL.
    // std::less<> lets find take the string_view without building a string.
    static std::map<std::string, std::shared_ptr<const view::Charset>, std::less<>> charsets;
    auto found = charsets.find(raw);
    if (found == charsets.end()) found = charsets.emplace(std::string(raw), view::Charset::fromValue(raw)).first;
    return found->second.get();
}

std::string bytesText(PyObject* object) {
    // A missing object and one that is not bytes both give "", which settledVR takes as having no
    // creator or no dictionary.
    if (object == nullptr || !PyBytes_Check(object)) return "";
    return std::string(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

PyObject* slotOf(PyObject* context, int slot) {
    // A context is an ordinary Python list, so its type and length are checked before the
    // unchecked PyList_GET_ITEM. The result is borrowed.
    return context != nullptr && PyList_Check(context) && PyList_GET_SIZE(context) == kSlots
               ? PyList_GET_ITEM(context, slot)
               : nullptr;
}

// The nearest value of `slot` up the tree, or nullptr.
PyObject* nearest(PyObject* context, int slot) {
    // The depth bound of 16,777,216 steps ends the climb even if the lists were linked into a
    // circle.
    for (int depth = 0; context != nullptr && context != Py_None && depth < 1 << 24; ++depth) {
        PyObject* value = slotOf(context, slot);
        // nullptr means that this is not a proper context, which ends the search; None means only
        // that this data set says nothing, so its parent is asked. An item without a character set
        // thus gets that of the data set around it.
        if (value == nullptr) return nullptr;
        if (value != Py_None) return value;
        context = slotOf(context, kParent);
    }
    return nullptr;
}

PyObject* utf8(const std::string& text) {
    // "replace" puts U+FFFD where bytes are not valid UTF-8, so malformed text does not raise.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Text of the default repertoire or of a VR the character set does not
// govern: UTF-8 where the bytes are, any other byte by its Latin-1 character.
PyObject* plainText(const std::string& text) {
    std::string valid;
    view::appendUtf8OrLatin1(valid, text);
    return utf8(valid);
}

// Carries the context through the void* argument of settleVR's callback.
struct PixelLookup {
    PyObject* context;
};

// As a callback, the climb through the parents is made only if settleVR asks for it. The answer is
// -1 when no data set on the way up holds an integer.
int pixelRepresentationIn(void* lookup) {
    PyObject* found = nearest(static_cast<PixelLookup*>(lookup)->context, kPixelRepresentation);
    return found != nullptr && PyLong_Check(found) ? static_cast<int>(PyLong_AsLong(found)) : -1;
}

}  // namespace

// A false return comes with a Python error set. `vr` and `fromDictionary` are written only by the
// final settleVR call, so they mean nothing after a failure.
bool settledVR(ElementObject* e, std::string& vr, bool& fromDictionary) {
    std::string stored;
    if (e->vr != nullptr && PyUnicode_Check(e->vr)) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(e->vr, &n);
        if (text == nullptr) return false;
        stored.assign(text, static_cast<std::size_t>(n));
    }
    PyObject* context = e->context;
    auto group = static_cast<std::uint16_t>(e->group), element = static_cast<std::uint16_t>(e->element);
    view::SettleInput in;
    in.group = group;
    in.element = element;
    in.storedVR = stored;
    in.hasChildren = e->items != nullptr;
    PyObject* implicit = slotOf(context, kImplicit);
    // Comparing identity is enough because newContext stores Py_True or Py_False itself; a missing
    // context gives nullptr and counts as false.
    in.implicitVR = implicit == Py_True;
    in.creatorElement = view::isCreatorElement(group, element);
    std::string creator;
    // Only the element's own data set is asked, through slotOf and not nearest, because a private
    // block is reserved within one data set and items do not inherit it.
    if (PyObject* creators = slotOf(context, kCreators); creators && PyDict_Check(creators) && element >= 0x1000 &&
                                                          view::isPrivateGroup(group)) {
        // The high byte of the element number names its block. For (0029,1001) the key is 0x2900 |
        // 0x10 = 0x2910, the key under which noteInDataSet stored creator element (0029,0010).
        PyObject* key = PyLong_FromUnsignedLong(static_cast<unsigned long>(group) << 8 | element >> 8);
        if (key == nullptr) return false;
        PyObject* found = PyDict_GetItemWithError(creators, key);
        Py_DECREF(key);
        // A null result without an exception only means that no creator was recorded for the
        // block; the element then goes on without a private entry.
        if (found == nullptr && PyErr_Occurred()) return false;
        creator = bytesText(found);
    }
    if (!creator.empty()) in.privateEntry = view::privateName(creator, group, element);
    // The dictionary settles only a public value stored as UN; looking it up
    // costs a stat, which every other element is spared.
    if (stored == "UN") {
        std::string dictionary = bytesText(slotOf(context, kDictionary));
        in.keywords = dictionary.empty() ? nullptr : keywordsFor(dictionary);
    }
    PixelLookup lookup{context};
    vr = view::settleVR(in, pixelRepresentationIn, &lookup, fromDictionary);
    return true;
}

const view::Charset* charsetOf(ElementObject* e) {
    PyObject* raw = nearest(e->context, kCharset);
    // nullptr is returned only when no data set on the way up recorded a character set, and
    // decodeValue then uses plainText. A recorded value that is not bytes still yields a Charset
    // object.
    if (raw == nullptr || !PyBytes_Check(raw)) return raw != nullptr ? charsetFor("") : nullptr;
    return charsetFor(std::string_view(PyBytes_AS_STRING(raw), static_cast<std::size_t>(PyBytes_GET_SIZE(raw))));
}

// On success `out.bytes` points into the element's blob, its array or `out.copy`, so both the
// element and `out` have to outlive its use. It stays null, still with a true return, when there
// is no array of unsigned bytes.
bool valueBytesOf(ElementObject* e, ValueBytes& out) {
    out = ValueBytes{};
    // With at most one row or one column the value is a single run of bytes. Other shapes go
    // through elementData below.
    if (e->data == nullptr && e->blob != nullptr && (e->rows <= 1 || e->cols <= 1)) {
        // Still in the call's shared copy, in one piece: no array made.
        out.bytes = static_cast<const std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(e->blob))) + e->offset;
        out.size = static_cast<std::size_t>(e->rows * e->cols);
    } else {
        PyObject* data = elementData(e);
        // Null without a pending exception means that the element has no data, which is not a
        // failure. The result is used as borrowed: nothing here releases it.
        if (data == nullptr && PyErr_Occurred()) return false;
        if (data == nullptr || !PyArray_Check(data) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(data)) != NPY_UINT8) {
            return true;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(data);
        // An array with gaps, such as a stepped slice, cannot be read as one run. The contiguous
        // copy is owned by `out`, so the pointer taken from it stays valid after this function
        // returns.
        if (!PyArray_ISONESEGMENT(array)) {
            out.copy.reset(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(array)));
            if (!out.copy) return false;
            array = reinterpret_cast<PyArrayObject*>(out.copy.get());
        }
        out.bytes = static_cast<const std::uint8_t*>(PyArray_DATA(array));
        out.size = static_cast<std::size_t>(PyArray_SIZE(array));
    }
    // Only what the file delivered: the zeros of a short read are no value.
    if (e->missing > 0) out.size -= static_cast<std::size_t>(e->missing) < out.size ? static_cast<std::size_t>(e->missing) : out.size;
    return true;
}

namespace {

// A value of one item is that item, as pydicom gives it; more stay a list.
// Takes the list's reference.
PyObject* oneOrList(PyObject* list) {
    // An empty list is also returned as it is, so no values and one value stay distinct.
    if (PyList_GET_SIZE(list) != 1) return list;
    PyObject* only = PyList_GET_ITEM(list, 0);
    // Taken before the list is released, since the list may hold the only reference.
    Py_INCREF(only);
    Py_DECREF(list);
    return only;
}

// The decoded value of bytes of settled VR `vr`: str or list of str for
// text, int or float (or a list) for numbers, (group, element) for AT,
// bytes for the rest.
PyObject* decodeValue(const std::string& vr, const std::uint8_t* bytes, std::size_t size, bool little,
                      const view::Charset* charset) {
    const view::VrInfo& info = view::vrInfo(vr);
    switch (info.kind) {
    case view::ValueKind::splitText:
    case view::ValueKind::wholeText: {
        // True only when a character set other than the default applies to this VR. It selects the
        // conversion below: utf8 for text that has been through the character set, plainText for
        // the rest.
        bool decoded = charset && !charset->isDefault() && info.charset;
        std::vector<std::string> values = view::textValues(vr, bytes, size, charset);
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Leading spaces are padding in every split-text VR but PN.
            std::string_view v = info.kind == view::ValueKind::splitText && vr != "PN"
                                     ? view::trimText(values[i], true)
                                     : std::string_view(values[i]);
            PyObject* item = decoded ? utf8(std::string(v)) : plainText(std::string(v));
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            // Takes over the reference to `item`, so only the list needs releasing if a later item
            // fails.
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return oneOrList(list);
    }
    case view::ValueKind::number: {
        // Division drops an incomplete number at the end: 10 bytes of 4-byte numbers give 2, and 3
        // bytes give 0.
        std::size_t count = size / info.numberSize;
        if (count == 0) Py_RETURN_NONE;  // an empty value holds no number
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = bytes + i * info.numberSize;
            PyObject* item;
            switch (info.number) {
            case view::NumberType::real: item = PyFloat_FromDouble(view::readNumber(info, p, little)); break;
            // A tag is two 16-bit numbers, each in the file's byte order. Little-endian bytes 08
            // 00 05 00 give (8, 5); read as one 32-bit number they would give 0x00050008, with the
            // halves swapped.
            case view::NumberType::tag:
                item = Py_BuildValue("(kk)", static_cast<unsigned long>(view::readUnsigned(p, 2, little)),
                                     static_cast<unsigned long>(view::readUnsigned(p + 2, 2, little)));
                break;
            case view::NumberType::signedInteger: {
                std::uint64_t bits = view::readUnsigned(p, info.numberSize, little);
                // The bits arrive unsigned, so they are narrowed to their own width before
                // widening to get the sign right: two bytes FF FF become -1, not 65535.
                long long value = info.numberSize == 2   ? static_cast<std::int16_t>(bits)
                                  : info.numberSize == 4 ? static_cast<std::int32_t>(bits)
                                                         : static_cast<long long>(bits);
                item = PyLong_FromLongLong(value);
                break;
            }
            default:
                item = PyLong_FromUnsignedLongLong(view::readUnsigned(p, info.numberSize, little));
                break;
            }
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return oneOrList(list);
    }
    case view::ValueKind::bytes:
        break;
    }
    // Reached only for VRs of the bytes kind, whose value is copied into a new bytes object
    // without regard to byte order.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(size));
}

// value(element) -> (vr, from_dictionary, value): the VR the value is
// decoded by, whether that is the dictionary's for a public element stored
// as UN, and the value; None for sequences and items.
PyObject* elementValueOf(PyObject* arg, PyObject* charsetOverride, bool decode);

PyObject* elementValue(PyObject*, PyObject* args) {
    PyObject *arg, *charsetOverride = Py_None;
    int decode = 1;
    if (!PyArg_ParseTuple(args, "O|Op", &arg, &charsetOverride, &decode)) return nullptr;
    if (charsetOverride != Py_None && !PyBytes_Check(charsetOverride)) {
        PyErr_SetString(PyExc_TypeError, "the character set is the bytes of a (0008,0005) value, or None");
        return nullptr;
    }
    // The work below allocates C++ strings and vectors; a bad_alloc must become a MemoryError
    // here, because exceptions cannot pass through the interpreter's C frames.
    try {
        return elementValueOf(arg, charsetOverride == Py_None ? nullptr : charsetOverride, decode != 0);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* elementValueOf(PyObject* arg, PyObject* charsetOverride, bool decode) {
    if (!PyObject_TypeCheck(arg, &ElementType)) {
        PyErr_SetString(PyExc_TypeError, "value() takes an Element");
        return nullptr;
    }
    auto* e = reinterpret_cast<ElementObject*>(arg);
    std::string vr;
    bool fromDictionary = false;
    if (!settledVR(e, vr, fromDictionary)) return nullptr;
    PyObject* value;
    if (!decode) {
        // The kind of value the VR holds, without decoding it.
        static const char* const kinds[] = {"text", "text", "number", "bytes"};
        // The table is indexed by the numeric value of ValueKind, so a change in that enum's order
        // has to be matched in it. An element with an item list answers "none" whatever its VR.
        value = PyUnicode_FromString(e->items != nullptr ? "none" : kinds[static_cast<int>(view::vrInfo(vr).kind)]);
    } else if (e->items != nullptr) {
        Py_INCREF(Py_None);
        value = Py_None;
    } else {
        // May own the contiguous copy that `held.bytes` points into, so it has to live until
        // decodeValue returns.
        ValueBytes held;
        if (!valueBytesOf(e, held)) return nullptr;
        // No bytes at all gives None; a value that is present but has size 0 still goes to
        // decodeValue.
        if (held.bytes == nullptr) {
            Py_INCREF(Py_None);
            value = Py_None;
        } else {
            // The caller's character set replaces the data set's outright, and charsetOf is not
            // consulted.
            const view::Charset* charset = charsetOverride ? charsetFor(bytesText(charsetOverride)) : charsetOf(e);
            value = decodeValue(vr, held.bytes, held.size, e->isLittleEndian != 0, charset);
        }
    }
    if (value == nullptr) return nullptr;
    // "N" hands over the references to the VR text and the value, while "O" adds one to the shared
    // True or False, so nothing is left to release here.
    PyObject* out = Py_BuildValue("(NON)", utf8(vr), fromDictionary ? Py_True : Py_False, value);
    return out;
}

bool parseDictionaryTag(PyObject* args, std::string& path, unsigned int& group, unsigned int& element) {
    const char* text;
    Py_ssize_t size;
    // "y#" takes the path as bytes with a length. "I" does no overflow check, and the callers then
    // keep the low 16 bits, so a group of 0x10008 is looked up as 0x0008.
    if (!PyArg_ParseTuple(args, "y#II", &text, &size, &group, &element)) return false;
    path.assign(text, static_cast<std::size_t>(size));
    return true;
}

// keyword(dictionary, group, element) -> str ("" when the dictionary has
// no line for it or cannot be read).
PyObject* dictionaryKeyword(PyObject*, PyObject* args) {
    std::string path;
    unsigned int group, element;
    if (!parseDictionaryTag(args, path, group, element)) return nullptr;
    const view::Keywords* keywords = keywordsFor(path);
    return utf8(keywords ? keywords->find(static_cast<std::uint16_t>(group), static_cast<std::uint16_t>(element)) : "");
}

// dictionary_vr(dictionary, group, element) -> str
PyObject* dictionaryVR(PyObject*, PyObject* args) {
    std::string path;
    unsigned int group, element;
    if (!parseDictionaryTag(args, path, group, element)) return nullptr;
    const view::Keywords* keywords = keywordsFor(path);
    return utf8(keywords ? keywords->vrOf(static_cast<std::uint16_t>(group), static_cast<std::uint16_t>(element)) : "");
}

// tags_named(dictionary, keyword) -> [0xGGGGEEEE, ...], sorted
PyObject* tagsNamed(PyObject*, PyObject* args) {
    const char* text;
    Py_ssize_t size;
    const char* keyword;
    if (!PyArg_ParseTuple(args, "y#s", &text, &size, &keyword)) return nullptr;
    const view::Keywords* keywords = keywordsFor(std::string(text, static_cast<std::size_t>(size)));
    std::vector<std::uint32_t> tags;
    // The tags are listed in the order in which the dictionary object returns them; nothing is
    // sorted here.
    if (keywords) tags = keywords->tagsNamed(keyword);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(tags.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLong(tags[i]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// CPython keeps pointers into this table for the function objects it makes, so it has to have
// static storage.
PyMethodDef valueMethods[] = {
    {"value", elementValue, METH_VARARGS,
     "value(element[, charset[, decode]]) -> (vr, from_dictionary, value), by the view's rules; `charset`, the "
     "bytes of a (0008,0005) value, in place of the element's data set's; without `decode`, the value's kind "
     "(\"text\", \"number\", \"bytes\" or \"none\") in place of the value"},
    {"keyword", dictionaryKeyword, METH_VARARGS, "keyword(dictionary, group, element) -> str"},
    {"dictionary_vr", dictionaryVR, METH_VARARGS, "dictionary_vr(dictionary, group, element) -> str"},
    {"tags_named", tagsNamed, METH_VARARGS, "tags_named(dictionary, keyword) -> sorted 0xGGGGEEEE tags"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The notes are shared by reference, not copied. A character set or pixel representation noted
// later would not reach a context already made, so a data set's notes should be complete before
// its first element is built.
PyObject* newContext(PyObject* parent, PyObject* dictionary, bool implicitVR, const DataSetNotes& notes) {
    PyObject* context = PyList_New(kSlots);
    if (context == nullptr) return nullptr;
    PyObject* values[kSlots] = {parent ? parent : Py_None,
                                notes.charset ? notes.charset : Py_None,
                                notes.pixelRepresentation ? notes.pixelRepresentation : Py_None,
                                notes.creators ? notes.creators : Py_None,
                                dictionary ? dictionary : Py_None,
                                implicitVR ? Py_True : Py_False};
    for (int i = 0; i < kSlots; ++i) {
        // The values are borrowed from the notes and the caller, and PyList_SET_ITEM takes over a
        // reference for each slot.
        Py_INCREF(values[i]);
        PyList_SET_ITEM(context, i, values[i]);
    }
    return context;
}

namespace {

// Puts `value` (new, or nullptr) in `slot`, letting go of what was there.
bool replaced(PyObject*& slot, PyObject* value) {
    // A null `value` means that creating it failed, with the error already set; the old one is
    // kept. Otherwise the latest value wins when a tag occurs twice.
    if (value == nullptr) return false;
    Py_XDECREF(slot);
    slot = value;
    return true;
}

}  // namespace

// Takes any element and keeps only the three kinds that decoding needs; for others it does nothing
// and returns true. False means that a Python error is set.
bool noteInDataSet(DataSetNotes& notes, std::uint16_t group, std::uint16_t element, const std::uint8_t* bytes,
                   std::size_t size, bool little) {
    if (group == 0x0008 && element == 0x0005) {
        return replaced(notes.charset,
                        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(size)));
    }
    // A value shorter than two bytes is passed over and not read beyond its end. Little-endian
    // bytes 01 00 are kept as the integer 1.
    if (group == 0x0028 && element == 0x0103 && size >= 2) {
        return replaced(notes.pixelRepresentation,
                        PyLong_FromUnsignedLong(static_cast<unsigned long>(view::readUnsigned(bytes, 2, little))));
    }
    if (view::isCreatorElement(group, element)) {
        // The dictionary is made at the first creator element, so a data set without private
        // blocks keeps a null here and None in its context.
        if (notes.creators == nullptr && (notes.creators = PyDict_New()) == nullptr) return false;
        // Stored trimmed, because settledVR hands these bytes to privateName just as they stand.
        std::string_view text = view::trimText(std::string_view(reinterpret_cast<const char*>(bytes), size), true);
        PyObject* key = PyLong_FromUnsignedLong(static_cast<unsigned long>(group) << 8 | element);
        PyObject* value = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        // PyDict_SetItem adds its own references, so both objects are released below whether or
        // not it succeeded.
        bool ok = key && value && PyDict_SetItem(notes.creators, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        return ok;
    }
    return true;
}

void releaseNotes(DataSetNotes& notes) {
    // Py_CLEAR leaves nulls behind, so a second call does no harm. Contexts made from these notes
    // hold references of their own and are not affected.
    Py_CLEAR(notes.charset);
    Py_CLEAR(notes.pixelRepresentation);
    Py_CLEAR(notes.creators);
}

PyObject* verdictTuple(const hst::CallResult& result, double fileSize, bool mayHoldUndefinedLengthUN) {
    view::Assessment a;
    try {
        // Runs before any Python object is created, so an exception here leaves nothing to
        // release.
        a = view::assess(result, fileSize, mayHoldUndefinedLengthUN);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* notes = PyList_New(static_cast<Py_ssize_t>(a.notes.size()));
    if (notes == nullptr) return nullptr;
    for (std::size_t i = 0; i < a.notes.size(); ++i) {
        PyObject* note = utf8(a.notes[i]);
        if (note == nullptr) {
            Py_DECREF(notes);
            return nullptr;
        }
        PyList_SET_ITEM(notes, static_cast<Py_ssize_t>(i), note);
    }
    // "N" gives the tuple the references to the reason and the list of notes; "s" copies the
    // verdict's C string.
    return Py_BuildValue("(sNN)", view::verdictText(a.verdict), utf8(a.reason), notes);
}

bool addValueFunctions(PyObject* module) { return PyModule_AddFunctions(module, valueMethods) == 0; }

}  // namespace twpy
