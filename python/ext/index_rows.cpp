// The cells' rules are the Python function the IndexRows object is given
// (tagwalk._index.cells._cell); this code makes only the cells whose rule is a few
// byte operations (text in Latin-1 or ASCII, the binary numbers, tags, item
// counts, lengths) and hands every other element to that function
// unchanged, so the two can differ only where the tests hold them equal. A
// table wants a dozen values of every file, and in Python their decoding
// cost half as much as the call.
#include "python/ext/index_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/ext/element.h"
#include "python/ext/guard.h"
#include "python/ext/tree.h"

namespace twpy {
namespace {

// The file columns every row starts with, in order: the one statement of
// the row's layout, which the Python package takes as
// _tagwalk.INDEX_FILE_COLUMNS. The tags' cells follow, then with offsets
// one offset per tag.
enum FileColumn : Py_ssize_t {
    kPath,            // as listed: a directory given joined with the names under it
    kSize,            // bytes, when the reader could stat the file
    kOk,              // whether the call returned
    kErrorId,         // the identifier of the error raised, else None
    kErrorText,       // its text
    kWarnings,        // the number of warnings the call gave
    kWarningIds,      // their distinct identifiers in order, joined by ';'
    kTransferSyntax,  // the file description: Txfr, Endian, VR
    kByteOrder,
    kVrMode,
    kVerdict,         // the view's verdict on the file, as the call gives it; "error" for a row of add_error
    kFileColumns
};
const char* const kFileColumnNames[kFileColumns] = {"path",        "size",     "ok",       "error_id",
                                                    "error_text",  "warnings", "warning_ids",
                                                    "transfer_syntax", "byte_order", "vr_mode", "verdict"};

enum class CellForm { Length, TextMulti, TextSingle, Number, Tag, Sequence };
enum class NumberKind { U16, S16, U32, S32, F32, F64, U64, S64 };

struct CellRule {
    CellForm form;
    bool followsCharset;  // the Specific Character Set decides its characters
    char decimal;         // 'I' for IS, 'D' for DS: one value is a number when it parses; else 0
    NumberKind number;
    int width;
};

constexpr unsigned vrKey(char a, char b) {
    return static_cast<unsigned>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
}

// One table of VRs, looked up once per cell: what the rules make of each.
CellRule ruleFor(unsigned key) {
    switch (key) {
        case vrKey('A', 'E'): case vrKey('A', 'S'): case vrKey('C', 'S'): case vrKey('D', 'A'):
        case vrKey('D', 'T'): case vrKey('T', 'M'): case vrKey('U', 'I'):
            return {CellForm::TextMulti, false, 0, NumberKind::U16, 0};
        case vrKey('I', 'S'): return {CellForm::TextMulti, false, 'I', NumberKind::U16, 0};
        case vrKey('D', 'S'): return {CellForm::TextMulti, false, 'D', NumberKind::U16, 0};
        case vrKey('L', 'O'): case vrKey('P', 'N'): case vrKey('S', 'H'): case vrKey('U', 'C'):
            return {CellForm::TextMulti, true, 0, NumberKind::U16, 0};
        case vrKey('L', 'T'): case vrKey('S', 'T'): case vrKey('U', 'T'):
            return {CellForm::TextSingle, true, 0, NumberKind::U16, 0};
        case vrKey('U', 'R'): return {CellForm::TextSingle, false, 0, NumberKind::U16, 0};
        case vrKey('U', 'S'): return {CellForm::Number, false, 0, NumberKind::U16, 2};
        case vrKey('S', 'S'): return {CellForm::Number, false, 0, NumberKind::S16, 2};
        case vrKey('U', 'L'): return {CellForm::Number, false, 0, NumberKind::U32, 4};
        case vrKey('S', 'L'): return {CellForm::Number, false, 0, NumberKind::S32, 4};
        case vrKey('F', 'L'): return {CellForm::Number, false, 0, NumberKind::F32, 4};
        case vrKey('F', 'D'): return {CellForm::Number, false, 0, NumberKind::F64, 8};
        case vrKey('U', 'V'): return {CellForm::Number, false, 0, NumberKind::U64, 8};
        case vrKey('S', 'V'): return {CellForm::Number, false, 0, NumberKind::S64, 8};
        case vrKey('A', 'T'): return {CellForm::Tag, false, 0, NumberKind::U16, 4};
        case vrKey('S', 'Q'): return {CellForm::Sequence, false, 0, NumberKind::U16, 0};
        default: return {CellForm::Length, false, 0, NumberKind::U16, 0};
    }
}

// How the text of the VRs that follow the character set is read.
enum class TextCodec { Latin1, Ascii, Other };

PyObject* keyTxfr = nullptr;
PyObject* keyEndian = nullptr;
PyObject* keyVR = nullptr;
PyObject* backslashText = nullptr;
PyObject* semicolonText = nullptr;
PyObject* errorText = nullptr;

const std::uint32_t kCharsetTag = 0x00080005;
const long long kUndefinedLength = 0xFFFFFFFFLL;

// The bytes data.tobytes() gives, where they lie in one piece: a value
// still in its call's shared copy, or a C-contiguous uint8 array. False for
// anything else (no value, another type or layout): the rules decide.
bool valueBytes(ElementObject* e, const unsigned char*& bytes, std::size_t& size) {
    if (e->data == nullptr) {
        if (e->blob == nullptr) return false;
        // The view would be Fortran ordered: one piece only as a row or column.
        if (e->rows > 1 && e->cols > 1) return false;
        bytes = static_cast<const unsigned char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(e->blob))) + e->offset;
        size = static_cast<std::size_t>(e->rows * e->cols);
        return true;
    }
    if (!PyArray_Check(e->data)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(e->data);
    if (PyArray_TYPE(array) != NPY_UINT8 || !PyArray_IS_C_CONTIGUOUS(array)) return false;
    bytes = static_cast<const unsigned char*>(PyArray_DATA(array));
    size = static_cast<std::size_t>(PyArray_SIZE(array));
    return true;
}

bool isPadding(unsigned char c) { return c == ' ' || c == '\0'; }

std::uint64_t unsignedAt(const unsigned char* p, int width, bool little) {
    std::uint64_t v = 0;
    if (little) {
        for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
    } else {
        for (int i = 0; i < width; ++i) v = v << 8 | p[i];
    }
    return v;
}

PyObject* numberAt(const unsigned char* p, const CellRule& rule, bool little) {
    std::uint64_t v = unsignedAt(p, rule.width, little);
    switch (rule.number) {
        case NumberKind::U16: case NumberKind::U32: return PyLong_FromUnsignedLong(static_cast<unsigned long>(v));
        case NumberKind::S16: return PyLong_FromLong(static_cast<std::int16_t>(v));
        case NumberKind::S32: return PyLong_FromLong(static_cast<std::int32_t>(v));
        case NumberKind::U64: return PyLong_FromUnsignedLongLong(v);
        case NumberKind::S64: return PyLong_FromLongLong(static_cast<std::int64_t>(v));
        case NumberKind::F32: {
            auto bits = static_cast<std::uint32_t>(v);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return PyFloat_FromDouble(static_cast<double>(f));
        }
        case NumberKind::F64: {
            double d;
            std::memcpy(&d, &v, sizeof d);
            return PyFloat_FromDouble(d);
        }
    }
    return nullptr;
}

// Values joined by backslashes, each as its repr (numbers) or as it is (tags).
PyObject* joinedValues(PyObject* list) {
    PyObject* joined = PyUnicode_Join(backslashText, list);
    Py_DECREF(list);
    return joined;
}

PyObject* tagText(const unsigned char* p, bool little) {
    char text[12];
    std::snprintf(text, sizeof text, "(%04X,%04X)", static_cast<unsigned>(unsignedAt(p, 2, little)),
                  static_cast<unsigned>(unsignedAt(p + 2, 2, little)));
    return PyUnicode_FromStringAndSize(text, 11);
}

// What makeCell gives for a cell the rules must decide (no Python error set).
char decideMark;
PyObject* const kDecideInPython = reinterpret_cast<PyObject*>(&decideMark);

// The cell of one element, or kDecideInPython, or nullptr with an error set.
PyObject* makeCell(ElementObject* e, TextCodec codec) {
    PyObject* vr = e->vr;
    if (vr == nullptr || !PyUnicode_Check(vr)) return kDecideInPython;
    CellRule rule{CellForm::Length, false, 0, NumberKind::U16, 0};
    if (PyUnicode_GET_LENGTH(vr) == 2 && PyUnicode_KIND(vr) == PyUnicode_1BYTE_KIND) {
        const auto* letters = static_cast<const char*>(PyUnicode_DATA(vr));
        rule = ruleFor(vrKey(letters[0], letters[1]));
    }
    bool hasItems = e->items != nullptr && e->items != Py_None;
    if (hasItems || rule.form == CellForm::Sequence) {
        // Items are counted; delimiters are children too but not items.
        if (!hasItems) return PyLong_FromLong(0);
        long count = 0;
        if (itemCount(e->items, &count)) return PyLong_FromLong(count);
        if (!PyList_CheckExact(e->items)) return kDecideInPython;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(e->items); ++i) {
            PyObject* item = PyList_GET_ITEM(e->items, i);
            if (!PyObject_TypeCheck(item, &ElementType)) return kDecideInPython;
            auto* child = reinterpret_cast<ElementObject*>(item);
            if (child->group == 0xFFFE && child->element == 0xE000) ++count;
        }
        return PyLong_FromLong(count);
    }
    if (rule.form == CellForm::Length) {
        if (e->length != kUndefinedLength) return PyLong_FromLongLong(e->length);
        if (e->data == nullptr && e->blob == nullptr) Py_RETURN_NONE;
        if (e->data == nullptr) return PyLong_FromLongLong(static_cast<long long>(e->rows * e->cols));
        if (e->data == Py_None) Py_RETURN_NONE;
        if (!PyArray_Check(e->data)) return kDecideInPython;
        return PyLong_FromLongLong(static_cast<long long>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(e->data))));
    }

    const unsigned char* bytes;
    std::size_t size;
    if (!valueBytes(e, bytes, size)) return kDecideInPython;
    bool little = e->isLittleEndian != 0;

    if (rule.form == CellForm::Number || rule.form == CellForm::Tag) {
        std::size_t count = size / static_cast<std::size_t>(rule.width);  // a last partial value is left out
        if (count == 0) Py_RETURN_NONE;
        auto one = [&](std::size_t i) {
            const unsigned char* at = bytes + i * static_cast<std::size_t>(rule.width);
            return rule.form == CellForm::Tag ? tagText(at, little) : numberAt(at, rule, little);
        };
        if (count == 1) return one(0);
        PyObject* texts = PyList_New(static_cast<Py_ssize_t>(count));
        if (texts == nullptr) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* value = one(i);
            PyObject* text = value == nullptr || rule.form == CellForm::Tag ? value : PyObject_Repr(value);
            if (rule.form != CellForm::Tag) Py_XDECREF(value);
            if (text == nullptr) {
                Py_DECREF(texts);
                return nullptr;
            }
            PyList_SET_ITEM(texts, static_cast<Py_ssize_t>(i), text);
        }
        return joinedValues(texts);
    }

    // Text. The VRs outside the character set's reach are always Latin-1
    // here; the others only when the set says so, or when every byte is
    // ASCII and the set is UTF-8. Either way a byte is its character, so
    // padding and backslashes can be found in the bytes.
    if (rule.followsCharset && codec != TextCodec::Latin1) {
        if (codec != TextCodec::Ascii) return kDecideInPython;
        for (std::size_t i = 0; i < size; ++i) {
            if (bytes[i] >= 0x80) return kDecideInPython;
        }
    }
    const auto* text = reinterpret_cast<const char*>(bytes);
    if (rule.form == CellForm::TextSingle) {
        std::size_t end = size;
        while (end > 0 && isPadding(bytes[end - 1])) --end;
        return PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(end), nullptr);
    }
    const void* firstBackslash = size > 0 ? std::memchr(text, '\\', size) : nullptr;
    if (firstBackslash == nullptr) {
        std::size_t begin = 0, end = size;
        while (begin < end && isPadding(bytes[begin])) ++begin;
        while (end > begin && isPadding(bytes[end - 1])) --end;
        PyObject* value = PyUnicode_DecodeLatin1(text + begin, static_cast<Py_ssize_t>(end - begin), nullptr);
        if (value == nullptr || !rule.decimal || end == begin) return value;
        // Python's own int() and float() of the text, so that what parses is what the rules say.
        PyObject* parsed = rule.decimal == 'I' ? PyLong_FromUnicodeObject(value, 10) : PyFloat_FromString(value);
        if (parsed != nullptr) {
            Py_DECREF(value);
            return parsed;
        }
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {  // not a number: the text stays
            PyErr_Clear();
            return value;
        }
        PyErr_Clear();
        Py_DECREF(value);
        return kDecideInPython;
    }
    // Several values: each without its padding, joined again.
    std::string joined;
    joined.reserve(size);
    std::size_t start = 0;
    while (true) {
        const void* found = std::memchr(text + start, '\\', size - start);
        std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : size;
        std::size_t begin = start, end = stop;
        while (begin < end && isPadding(bytes[begin])) ++begin;
        while (end > begin && isPadding(bytes[end - 1])) --end;
        joined.append(text + begin, end - begin);
        if (found == nullptr) break;
        joined.push_back('\\');
        start = stop + 1;
    }
    return PyUnicode_DecodeLatin1(joined.data(), static_cast<Py_ssize_t>(joined.size()), nullptr);
}

// IndexRows(wanted, offsets, charset_of, cell): made once per batch.
// wanted: the columns' tags as 0xGGGGEEEE numbers, in column order.
// charset_of(raw bytes of (0008,0005) or None) -> (charset, codec): the
// rules' reading of the character set (the codec's name, or None when it
// has code extensions). cell(element, charset, codec): the rules' cell.
struct IndexRowsObject {
    PyObject_HEAD
    std::vector<std::pair<std::uint32_t, Py_ssize_t>>* wanted;  // (tag, column), sorted
    Py_ssize_t columns;
    int offsets;
    PyObject* charsetOf;
    PyObject* cell;
    PyObject* table;   // the batch so far: a list per column, filled by add and add_error
    Py_ssize_t errors;  // its rows whose call did not return
};

Py_ssize_t widthOf(const IndexRowsObject* r) { return kFileColumns + r->columns * (r->offsets ? 2 : 1); }

// An empty list per column, or nullptr with an error set.
PyObject* emptyTable(Py_ssize_t width) {
    PyObject* table = PyList_New(width);
    for (Py_ssize_t i = 0; table != nullptr && i < width; ++i) {
        PyObject* column = PyList_New(0);
        if (column == nullptr) {
            Py_CLEAR(table);
            break;
        }
        PyList_SET_ITEM(table, i, column);
    }
    return table;
}

void indexRowsDealloc(PyObject* self) {
    auto* r = reinterpret_cast<IndexRowsObject*>(self);
    delete r->wanted;
    Py_XDECREF(r->charsetOf);
    Py_XDECREF(r->cell);
    Py_XDECREF(r->table);
    Py_TYPE(self)->tp_free(self);
}

PyObject* indexRowsNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"wanted", "offsets", "charset_of", "cell", nullptr};
    PyObject *wantedObject, *charsetOf, *cell;
    int offsets;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OpOO", const_cast<char**>(keywords), &wantedObject, &offsets,
                                     &charsetOf, &cell)) {
        return nullptr;
    }
    if (!PyCallable_Check(charsetOf) || !PyCallable_Check(cell)) {
        PyErr_SetString(PyExc_TypeError, "charset_of and cell must be callable");
        return nullptr;
    }
    PyObject* items = PySequence_Fast(wantedObject, "wanted must be a sequence of 0xGGGGEEEE tags");
    if (items == nullptr) return nullptr;
    auto* wanted = new (std::nothrow) std::vector<std::pair<std::uint32_t, Py_ssize_t>>();
    if (wanted == nullptr) {
        Py_DECREF(items);
        return PyErr_NoMemory();
    }
    Py_ssize_t columns = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < columns; ++i) {
        unsigned long tag = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(items, i));
        if (PyErr_Occurred() || tag > 0xFFFFFFFFul) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "a tag is at most 0xFFFFFFFF");
            Py_DECREF(items);
            delete wanted;
            return nullptr;
        }
        if (!appended(*wanted, std::make_pair(static_cast<std::uint32_t>(tag), i))) {
            Py_DECREF(items);
            delete wanted;
            return nullptr;
        }
    }
    Py_DECREF(items);
    std::sort(wanted->begin(), wanted->end());
    auto* r = reinterpret_cast<IndexRowsObject*>(type->tp_alloc(type, 0));
    if (r == nullptr) {
        delete wanted;
        return nullptr;
    }
    r->wanted = wanted;
    r->columns = columns;
    r->offsets = offsets;
    r->errors = 0;
    r->table = emptyTable(widthOf(r));
    if (r->table == nullptr) {
        Py_DECREF(r);  // the release deletes wanted
        return nullptr;
    }
    Py_INCREF(charsetOf);
    r->charsetOf = charsetOf;
    Py_INCREF(cell);
    r->cell = cell;
    return reinterpret_cast<PyObject*>(r);
}

// data.tobytes() of the character set's element, or None when it has no value.
PyObject* charsetBytes(ElementObject* e) {
    const unsigned char* bytes;
    std::size_t size;
    if (valueBytes(e, bytes, size)) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(size));
    }
    PyObject* data = elementData(e);
    if (data == nullptr && PyErr_Occurred()) return nullptr;
    if (data == nullptr || data == Py_None) Py_RETURN_NONE;
    return PyObject_CallMethod(data, "tobytes", nullptr);
}

// The description's field, or None: description.get(key).
PyObject* descriptionField(PyObject* description, PyObject* key) {
    if (PyDict_CheckExact(description)) {
        PyObject* value = PyDict_GetItemWithError(description, key);
        if (value == nullptr && PyErr_Occurred()) return nullptr;
        if (value == nullptr) value = Py_None;
        Py_INCREF(value);
        return value;
    }
    return PyObject_CallMethod(description, "get", "O", key);
}

// The verdict's text from the call's (verdict, reason, notes), or None.
PyObject* verdictOf(PyObject* outputs) {
    PyObject* verdict = PyTuple_GET_SIZE(outputs) > 5 ? PyTuple_GET_ITEM(outputs, 5) : Py_None;
    if (PyTuple_Check(verdict) && PyTuple_GET_SIZE(verdict) > 0) verdict = PyTuple_GET_ITEM(verdict, 0);
    if (!PyUnicode_Check(verdict)) verdict = Py_None;
    Py_INCREF(verdict);
    return verdict;
}

// The warnings' distinct identifiers in order, joined by ';', or None.
PyObject* warningIdentifiers(PyObject* warnings) {
    Py_ssize_t count = PyList_GET_SIZE(warnings);
    if (count == 0) Py_RETURN_NONE;
    PyObject* distinct = PyList_New(0);
    PyObject* seen = PySet_New(nullptr);
    bool failed = distinct == nullptr || seen == nullptr;
    for (Py_ssize_t i = 0; !failed && i < count; ++i) {
        PyObject* identifier = PySequence_GetItem(PyList_GET_ITEM(warnings, i), 0);
        int known = identifier == nullptr ? -1 : PySet_Contains(seen, identifier);
        failed = known < 0 || (known == 0 && (PySet_Add(seen, identifier) != 0 ||
                                              PyList_Append(distinct, identifier) != 0));
        Py_XDECREF(identifier);
    }
    Py_XDECREF(seen);
    if (failed) {
        Py_XDECREF(distinct);
        return nullptr;
    }
    PyObject* joined = PyUnicode_Join(semicolonText, distinct);
    Py_DECREF(distinct);
    if (joined != nullptr && PyUnicode_GET_LENGTH(joined) == 0) {
        Py_DECREF(joined);
        Py_RETURN_NONE;
    }
    return joined;
}

// The row of a call that returned, each cell given to put(column, new
// reference) in column order; outputs are call's (attrs, description,
// warnings, ...), attrs Element objects. False with a Python error set.
template <typename Put>
bool fillRow(IndexRowsObject* r, PyObject* path, PyObject* size, PyObject* outputs, Put&& put) {
    if (!PyTuple_Check(outputs) || PyTuple_GET_SIZE(outputs) < 3 || !PySequence_Check(PyTuple_GET_ITEM(outputs, 0)) ||
        !PyList_Check(PyTuple_GET_ITEM(outputs, 2))) {
        PyErr_SetString(PyExc_TypeError, "outputs must be a call's (attrs, description, warnings, ...)");
        return false;
    }
    // A list, or a read's elements made when first asked for (made here).
    struct Listed {
        PyObject* list;
        ~Listed() { Py_XDECREF(list); }
    } listed{PySequence_Fast(PyTuple_GET_ITEM(outputs, 0), "attrs must be a sequence of Element objects")};
    if (listed.list == nullptr) return false;
    PyObject* attrs = listed.list;
    PyObject* description = PyTuple_GET_ITEM(outputs, 1);
    PyObject* warnings = PyTuple_GET_ITEM(outputs, 2);

    // The first top-level element of each wanted tag, and of the character set.
    std::vector<ElementObject*> found(static_cast<std::size_t>(r->columns), nullptr);
    ElementObject* charsetElement = nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(attrs); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(attrs, i);
        if (!PyObject_TypeCheck(item, &ElementType)) {
            PyErr_SetString(PyExc_TypeError, "attrs must hold Element objects");
            return false;
        }
        auto* e = reinterpret_cast<ElementObject*>(item);
        if (e->group < 0 || e->group > 0xFFFF || e->element < 0 || e->element > 0xFFFF) continue;
        auto tag = static_cast<std::uint32_t>(e->group << 16 | e->element);
        if (tag == kCharsetTag && charsetElement == nullptr) charsetElement = e;
        auto at = std::lower_bound(r->wanted->begin(), r->wanted->end(), std::make_pair(tag, Py_ssize_t{0}));
        for (; at != r->wanted->end() && at->first == tag; ++at) {
            if (found[static_cast<std::size_t>(at->second)] == nullptr) found[static_cast<std::size_t>(at->second)] = e;
        }
    }

    PyObject* raw = charsetElement != nullptr ? charsetBytes(charsetElement) : (Py_INCREF(Py_None), Py_None);
    if (raw == nullptr) return false;
    PyObject* reading = PyObject_CallOneArg(r->charsetOf, raw);
    Py_DECREF(raw);
    if (reading == nullptr) return false;
    if (!PyTuple_Check(reading) || PyTuple_GET_SIZE(reading) != 2) {
        Py_DECREF(reading);
        PyErr_SetString(PyExc_TypeError, "charset_of must give (charset, codec)");
        return false;
    }
    PyObject* charset = PyTuple_GET_ITEM(reading, 0);
    PyObject* codecName = PyTuple_GET_ITEM(reading, 1);
    TextCodec codec = TextCodec::Other;
    if (PyUnicode_Check(codecName)) {
        if (PyUnicode_CompareWithASCIIString(codecName, "latin_1") == 0) codec = TextCodec::Latin1;
        else if (PyUnicode_CompareWithASCIIString(codecName, "utf_8") == 0) codec = TextCodec::Ascii;
    }

    auto borrowed = [](PyObject* value) {
        Py_INCREF(value);
        return value;
    };
    bool ok = put(kPath, borrowed(path)) && put(kSize, borrowed(size)) && put(kOk, borrowed(Py_True)) &&
              put(kErrorId, borrowed(Py_None)) && put(kErrorText, borrowed(Py_None)) &&
              put(kWarnings, PyLong_FromSsize_t(PyList_GET_SIZE(warnings))) &&
              put(kWarningIds, warningIdentifiers(warnings)) &&
              put(kTransferSyntax, descriptionField(description, keyTxfr)) &&
              put(kByteOrder, descriptionField(description, keyEndian)) &&
              put(kVrMode, descriptionField(description, keyVR)) && put(kVerdict, verdictOf(outputs));
    Py_ssize_t offsetAt = kFileColumns + r->columns;
    for (Py_ssize_t c = 0; ok && c < r->columns; ++c) {
        ElementObject* e = found[static_cast<std::size_t>(c)];
        if (e == nullptr) {
            ok = put(kFileColumns + c, borrowed(Py_None)) && (!r->offsets || put(offsetAt + c, borrowed(Py_None)));
            continue;
        }
        PyObject* cell;
        try {
            cell = makeCell(e, codec);
        } catch (const std::bad_alloc&) {
            cell = nullptr;
        }
        if (cell == nullptr) PyErr_Clear();  // whatever went wrong here, the rules say what the cell is
        if (cell == nullptr || cell == kDecideInPython) {
            cell = PyObject_CallFunctionObjArgs(r->cell, reinterpret_cast<PyObject*>(e), charset, codecName, nullptr);
        }
        ok = put(kFileColumns + c, cell) && (!r->offsets || put(offsetAt + c, PyLong_FromLongLong(e->location)));
    }
    Py_DECREF(reading);
    return ok;
}

// Appends a new reference to column i of the batch; false with an error set.
bool append(IndexRowsObject* r, Py_ssize_t i, PyObject* value) {
    if (value == nullptr) return false;
    int failed = PyList_Append(PyList_GET_ITEM(r->table, i), value);
    Py_DECREF(value);
    return failed == 0;
}

// Columns 0 to filled - 1 lose their last cell: a row that failed part
// way leaves every column the batch's length.
void dropLast(IndexRowsObject* r, Py_ssize_t filled) {
    for (Py_ssize_t j = 0; j < filled; ++j) {
        PyObject* column = PyList_GET_ITEM(r->table, j);
        Py_ssize_t n = PyList_GET_SIZE(column);
        PyList_SetSlice(column, n - 1, n, nullptr);
    }
}

// row(path, size, outputs): the row of a call that returned, as a list.
PyObject* indexRowsRow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* r = reinterpret_cast<IndexRowsObject*>(self);
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "row(path, size, outputs)");
        return nullptr;
    }
    PyObject* row = PyList_New(widthOf(r));
    if (row == nullptr) return nullptr;
    auto put = [&](Py_ssize_t i, PyObject* value) {
        if (value == nullptr) return false;
        PyList_SET_ITEM(row, i, value);
        return true;
    };
    if (!fillRow(r, args[0], args[1], args[2], put)) {
        Py_DECREF(row);  // the slots not filled are NULL, which the list's release skips
        return nullptr;
    }
    return row;
}

// add(path, size, outputs): that row, appended to the batch's columns.
PyObject* indexRowsAdd(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* r = reinterpret_cast<IndexRowsObject*>(self);
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "add(path, size, outputs)");
        return nullptr;
    }
    // Cells are buffered so that a row that fails half way leaves no trace.
    PyObject* cells[256];
    std::vector<PyObject*> more;
    Py_ssize_t width = widthOf(r);
    PyObject** slot = cells;
    if (width > 256) {
        more.assign(static_cast<std::size_t>(width), nullptr);
        slot = more.data();
    } else {
        std::fill(cells, cells + width, nullptr);
    }
    auto put = [&](Py_ssize_t i, PyObject* value) {
        if (value == nullptr) return false;
        slot[i] = value;
        return true;
    };
    bool ok = fillRow(r, args[0], args[1], args[2], put);
    Py_ssize_t i = 0;
    for (; ok && i < width; ++i) ok = PyList_Append(PyList_GET_ITEM(r->table, i), slot[i]) == 0;
    if (!ok && i > 0) dropLast(r, i - 1);  // an append failed (memory) after i - 1 columns took theirs
    for (Py_ssize_t j = 0; j < width; ++j) Py_XDECREF(slot[j]);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// add_error(path, size, identifier, text): the row of a file whose call
// did not return, or that could not be listed.
PyObject* indexRowsAddError(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* r = reinterpret_cast<IndexRowsObject*>(self);
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "add_error(path, size, identifier, text)");
        return nullptr;
    }
    auto given = [](PyObject* value) {
        Py_INCREF(value);
        return value;
    };
    Py_ssize_t width = widthOf(r);
    bool ok = true;
    Py_ssize_t i = 0;
    for (; ok && i < width; ++i) {
        PyObject* value = i == kPath ? given(args[0]) : i == kSize ? given(args[1]) : i == kOk ? given(Py_False)
                        : i == kErrorId ? given(args[2]) : i == kErrorText ? given(args[3])
                        : i == kWarnings ? PyLong_FromLong(0) : i == kVerdict ? given(errorText)
                        : given(Py_None);
        ok = append(r, i, value);
    }
    if (!ok) {
        dropLast(r, i - 1);
        return nullptr;
    }
    ++r->errors;
    Py_RETURN_NONE;
}

// take(): (columns, errors) of the batch so far, a list per column; the
// batch starts again empty.
PyObject* indexRowsTake(PyObject* self, PyObject*) {
    auto* r = reinterpret_cast<IndexRowsObject*>(self);
    PyObject* fresh = emptyTable(widthOf(r));
    if (fresh == nullptr) return nullptr;
    PyObject* columns = PyList_AsTuple(r->table);
    if (columns == nullptr) {
        Py_DECREF(fresh);
        return nullptr;
    }
    PyObject* taken = Py_BuildValue("(Nn)", columns, r->errors);
    if (taken == nullptr) {
        Py_DECREF(fresh);
        return nullptr;
    }
    Py_SETREF(r->table, fresh);
    r->errors = 0;
    return taken;
}

PyMethodDef indexRowsMethods[] = {
    {"row", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Guard<indexRowsRow>::call)), METH_FASTCALL,
     "row(path, size, outputs) -> the table row of a call that returned"},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indexRowsAdd)), METH_FASTCALL,
     "add(path, size, outputs): that row, appended to the batch"},
    {"add_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indexRowsAddError)), METH_FASTCALL,
     "add_error(path, size, identifier, text): the row of a file that failed, appended to the batch"},
    {"take", indexRowsTake, METH_NOARGS, "take() -> (a list per column, rows that failed); the batch empties"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject IndexRowsType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tagwalk._tagwalk.IndexRows",  // tp_name
    sizeof(IndexRowsObject),                                           // tp_basicsize
};

}  // namespace

bool addIndexRows(PyObject* module) {
    IndexRowsType.tp_dealloc = indexRowsDealloc;
    IndexRowsType.tp_flags = Py_TPFLAGS_DEFAULT;
    IndexRowsType.tp_doc = "The index's row maker for one batch: IndexRows(wanted, offsets, charset_of, cell).";
    IndexRowsType.tp_methods = indexRowsMethods;
    IndexRowsType.tp_new = Guard<indexRowsNew>::call;
    if (PyType_Ready(&IndexRowsType) < 0) return false;
    keyTxfr = PyUnicode_InternFromString("Txfr");
    keyEndian = PyUnicode_InternFromString("Endian");
    keyVR = PyUnicode_InternFromString("VR");
    backslashText = PyUnicode_InternFromString("\\");
    semicolonText = PyUnicode_InternFromString(";");
    errorText = PyUnicode_InternFromString("error");
    if (!keyTxfr || !keyEndian || !keyVR || !backslashText || !semicolonText || !errorText) return false;
    Py_INCREF(&IndexRowsType);
    if (PyModule_AddObject(module, "IndexRows", reinterpret_cast<PyObject*>(&IndexRowsType)) != 0) {
        Py_DECREF(&IndexRowsType);
        return false;
    }
    PyObject* names = PyTuple_New(kFileColumns);
    for (Py_ssize_t i = 0; names != nullptr && i < kFileColumns; ++i) {
        PyObject* name = PyUnicode_InternFromString(kFileColumnNames[i]);
        if (name == nullptr) Py_CLEAR(names);
        else PyTuple_SET_ITEM(names, i, name);
    }
    if (names == nullptr || PyModule_AddObject(module, "INDEX_FILE_COLUMNS", names) != 0) {
        Py_XDECREF(names);
        return false;
    }
    return true;
}

}  // namespace twpy
