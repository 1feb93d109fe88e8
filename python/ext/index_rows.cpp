// The index's rows, made here a file at a time: the file columns from the
// call's outputs and a cell per wanted tag, each decoded by the view as
// Element.value decodes it (values.h), in a few operations without Python
// code: a table wants a dozen values of every file.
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
#include "python/ext/values.h"
#include "view/view.h"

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

PyObject* keyTxfr = nullptr;
PyObject* keyEndian = nullptr;
PyObject* keyVR = nullptr;
PyObject* backslashText = nullptr;
PyObject* semicolonText = nullptr;
PyObject* errorText = nullptr;

const long long kUndefinedLength = 0xFFFFFFFFLL;

// Text as Element.value gives it: UTF-8 decoded by the character set, or
// else UTF-8 where the bytes are and Latin-1 for any other byte.
PyObject* textObject(std::string_view text, bool decoded) {
    if (decoded) return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    std::string valid;
    view::appendUtf8OrLatin1(valid, text);
    return PyUnicode_DecodeUTF8(valid.data(), static_cast<Py_ssize_t>(valid.size()), "replace");
}

// One binary number of a number VR, as Element.value gives it; a tag as
// its (gggg,eeee) text.
PyObject* numberObject(const view::VrInfo& info, const std::uint8_t* p, bool little) {
    switch (info.number) {
        case view::NumberType::real: return PyFloat_FromDouble(view::readNumber(info, p, little));
        case view::NumberType::tag: {
            std::string text;
            view::appendTag(text, static_cast<std::uint16_t>(view::readUnsigned(p, 2, little)),
                            static_cast<std::uint16_t>(view::readUnsigned(p + 2, 2, little)));
            return PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
        }
        case view::NumberType::signedInteger: {
            std::uint64_t bits = view::readUnsigned(p, info.numberSize, little);
            long long value = info.numberSize == 2   ? static_cast<std::int16_t>(bits)
                              : info.numberSize == 4 ? static_cast<std::int32_t>(bits)
                                                     : static_cast<long long>(bits);
            return PyLong_FromLongLong(value);
        }
        default: return PyLong_FromUnsignedLongLong(view::readUnsigned(p, info.numberSize, little));
    }
}

// One text value of IS or DS as the number Python's int() or float() reads
// in it; the text when it reads none. New reference; nullptr with an error set.
PyObject* decimalOrText(PyObject* text, bool integer) {
    if (PyUnicode_GET_LENGTH(text) == 0) return text;
    PyObject* parsed = integer ? PyLong_FromUnicodeObject(text, 10) : PyFloat_FromString(text);
    if (parsed != nullptr) {
        Py_DECREF(text);
        return parsed;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
        Py_DECREF(text);
        return nullptr;
    }
    PyErr_Clear();  // not a number: the text stays
    return text;
}

// The cell of one element (docs/index.md), decoded as Element.value
// decodes it: the VR settled in its data set's context, text by its
// character set. Sequences are their item count, values of no text or
// number kind their length. nullptr with an error set.
// The character set of the row's top-level data set, looked up once.
struct RowCharset {
    PyObject* context = nullptr;
    const view::Charset* charset = nullptr;
    bool known = false;
    const view::Charset* of(ElementObject* e) {
        if (!known || e->context != context) {
            context = e->context;
            charset = charsetOf(e);
            known = true;
        }
        return charset;
    }
};

PyObject* makeCell(ElementObject* e, RowCharset& rowCharset) {
    std::string vr;
    bool fromDictionary = false;
    if (!settledVR(e, vr, fromDictionary)) return nullptr;
    const view::VrInfo& info = view::vrInfo(vr);
    bool hasItems = e->items != nullptr && e->items != Py_None;
    if (hasItems || (vr == "SQ")) {
        // Items are counted; delimiters are children too but not items.
        if (!hasItems) return PyLong_FromLong(0);
        long count = 0;
        if (itemCount(e->items, &count)) return PyLong_FromLong(count);
        PyObject* items = PySequence_Fast(e->items, "items must be a sequence");
        if (items == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items, i);
            if (!PyObject_TypeCheck(item, &ElementType)) continue;
            auto* child = reinterpret_cast<ElementObject*>(item);
            if (child->group == 0xFFFE && child->element == 0xE000) ++count;
        }
        Py_DECREF(items);
        return PyLong_FromLong(count);
    }
    if (info.kind == view::ValueKind::bytes) {
        if (e->length != kUndefinedLength) return PyLong_FromLongLong(e->length);
        if (e->data == nullptr && e->blob == nullptr) Py_RETURN_NONE;
        if (e->data == nullptr) return PyLong_FromLongLong(static_cast<long long>(e->rows * e->cols));
        if (e->data == Py_None || !PyArray_Check(e->data)) Py_RETURN_NONE;
        return PyLong_FromLongLong(static_cast<long long>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(e->data))));
    }

    ValueBytes held;
    if (!valueBytesOf(e, held)) return nullptr;
    if (held.bytes == nullptr) Py_RETURN_NONE;
    bool little = e->isLittleEndian != 0;

    if (info.kind == view::ValueKind::number) {
        std::size_t count = held.size / info.numberSize;  // a last partial value is left out
        if (count == 0) Py_RETURN_NONE;
        if (count == 1) return numberObject(info, held.bytes, little);
        PyObject* texts = PyList_New(static_cast<Py_ssize_t>(count));
        if (texts == nullptr) return nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* value = numberObject(info, held.bytes + i * info.numberSize, little);
            PyObject* text = value == nullptr || PyUnicode_Check(value) ? value : PyObject_Repr(value);
            if (text != value) Py_XDECREF(value);
            if (text == nullptr) {
                Py_DECREF(texts);
                return nullptr;
            }
            PyList_SET_ITEM(texts, static_cast<Py_ssize_t>(i), text);
        }
        PyObject* joined = PyUnicode_Join(backslashText, texts);
        Py_DECREF(texts);
        return joined;
    }

    // Text: the values as Element.value has them, one cell; several joined
    // by backslashes again.
    const view::Charset* charset = rowCharset.of(e);
    bool decoded = charset && !charset->isDefault() && info.charset;
    // Leading spaces are padding in every split-text VR but PN.
    bool trimLeading = info.kind == view::ValueKind::splitText && vr != "PN";
    std::string_view raw(reinterpret_cast<const char*>(held.bytes), held.size);
    if (!decoded && (info.kind == view::ValueKind::wholeText || raw.find('\\') == std::string_view::npos)) {
        // One value in the default repertoire, the common cell: trimmed in
        // place, as textValues would give it, without copies.
        std::string_view only = view::trimText(raw, trimLeading);
        PyObject* text = textObject(only, false);
        if (text == nullptr) return nullptr;
        if (vr == "IS" || vr == "DS") return decimalOrText(text, vr == "IS");
        return text;
    }
    std::vector<std::string> values = view::textValues(vr, held.bytes, held.size, charset);
    if (values.size() == 1) {
        std::string_view only = trimLeading ? view::trimText(values[0], true) : std::string_view(values[0]);
        PyObject* text = textObject(only, decoded);
        if (text == nullptr) return nullptr;
        if (vr == "IS" || vr == "DS") return decimalOrText(text, vr == "IS");
        return text;
    }
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) joined.push_back('\\');
        joined += trimLeading ? view::trimText(values[i], true) : std::string_view(values[i]);
    }
    return textObject(joined, decoded);
}

// IndexRows(wanted, offsets): made once per batch. wanted: the columns'
// tags as 0xGGGGEEEE numbers, in column order; offsets: whether each tag's
// cell is followed, after all cells, by its element's offset.
struct IndexRowsObject {
    PyObject_HEAD
    std::vector<std::pair<std::uint32_t, Py_ssize_t>>* wanted;  // (tag, column), sorted
    Py_ssize_t columns;
    int offsets;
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
    Py_XDECREF(r->table);
    Py_TYPE(self)->tp_free(self);
}

PyObject* indexRowsNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"wanted", "offsets", nullptr};
    PyObject* wantedObject;
    int offsets;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op", const_cast<char**>(keywords), &wantedObject, &offsets)) {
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
    return reinterpret_cast<PyObject*>(r);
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

    // The first top-level element of each wanted tag.
    std::vector<ElementObject*> found(static_cast<std::size_t>(r->columns), nullptr);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(attrs); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(attrs, i);
        if (!PyObject_TypeCheck(item, &ElementType)) {
            PyErr_SetString(PyExc_TypeError, "attrs must hold Element objects");
            return false;
        }
        auto* e = reinterpret_cast<ElementObject*>(item);
        if (e->group < 0 || e->group > 0xFFFF || e->element < 0 || e->element > 0xFFFF) continue;
        auto tag = static_cast<std::uint32_t>(e->group << 16 | e->element);
        auto at = std::lower_bound(r->wanted->begin(), r->wanted->end(), std::make_pair(tag, Py_ssize_t{0}));
        for (; at != r->wanted->end() && at->first == tag; ++at) {
            if (found[static_cast<std::size_t>(at->second)] == nullptr) found[static_cast<std::size_t>(at->second)] = e;
        }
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
    RowCharset rowCharset;
    for (Py_ssize_t c = 0; ok && c < r->columns; ++c) {
        ElementObject* e = found[static_cast<std::size_t>(c)];
        if (e == nullptr) {
            ok = put(kFileColumns + c, borrowed(Py_None)) && (!r->offsets || put(offsetAt + c, borrowed(Py_None)));
            continue;
        }
        PyObject* cell;
        try {
            cell = makeCell(e, rowCharset);
        } catch (const std::bad_alloc&) {
            cell = PyErr_NoMemory();
        }
        if (cell == nullptr && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
            // A value that does not decode still says it is there and how long it is.
            PyErr_Clear();
            cell = PyLong_FromLongLong(e->length);
        }
        ok = put(kFileColumns + c, cell) && (!r->offsets || put(offsetAt + c, PyLong_FromLongLong(e->location)));
    }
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
    IndexRowsType.tp_doc = "The index's row maker for one batch: IndexRows(wanted, offsets).";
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
