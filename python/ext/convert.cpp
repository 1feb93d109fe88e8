/*
 * Turns host arrays into Python objects by two routes. convertStruct builds plain lists of dicts,
 * while convertElements fills a flat store of records, texts and bytes behind an element list.
 * Both walk nested struct arrays with an explicit stack and hand other values to leaf, which picks
 * text, number, bool, NumPy array or None; convertElements first sets small byte values aside for
 * one shared copy. initConvert must succeed before the rest is used, since the shared empty text
 * and dict keys come from it. The text cache and the list of small values are globals that outlive
 * a call, so conversions must not overlap.
 */
#include "python/ext/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "python/ext/element.h"
#include "python/ext/guard.h"
#include "python/ext/host_lock.h"
#include "python/ext/tree.h"
#include "python/ext/values.h"

namespace twpy {
namespace {

PyObject* fieldKeys[9];
// The order matters: AttrField, fieldKeys and the `fields` arrays are all indexed by position in
// this table, so a change here must be made in the enum too.
const char* const kAttrFields[] = {"Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location",
                                   "IsLittleEndian"};
enum AttrField { kGroup, kElement, kVR, kLength, kVM, kName, kData, kLocation, kIsLittleEndian };

// Set by initConvert; latin1Text hands it out for size 0 without checking it for null.
PyObject* emptyText = nullptr;
// Two-character texts (VRs) made once each.
PyObject* pairTexts[65536];

// Reads the array as one byte per character in storage order, so several rows run together column
// by column. Null data counts as size 0 and gives the empty text.
PyObject* latin1(const hvArray* value) {
    hst::ArrayView view = hst::viewOf(value);
    return latin1Text(static_cast<const char*>(view.data), view.data == nullptr ? 0 : view.rows * view.cols);
}

// Whole doubles become Python ints, others floats: 3.0 gives 3, 2.5 stays 2.5, and NaN and
// infinities stay floats. The bound lies just under 2^63 (about 9.223e18), beyond which the cast
// to long long would be undefined.
PyObject* number(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.2e18) {
        return PyLong_FromLongLong(static_cast<long long>(value));
    }
    return PyFloat_FromDouble(value);
}

// Falls back to 0.0 for an empty array, null data or a class other than double, logical and uint8,
// so callers can't tell a missing value from a stored zero.
double firstDouble(const hst::ArrayView& view) {
    if (view.rows * view.cols == 0 || view.data == nullptr) return 0.0;
    if (view.classId == HV_CLASS_DOUBLE) return *static_cast<const double*>(view.data);
    if (view.classId == HV_CLASS_LOGICAL || view.classId == HV_CLASS_UINT8) {
        return *static_cast<const unsigned char*>(view.data);
    }
    return 0.0;
}

double firstDouble(const hvArray* value) { return firstDouble(hst::viewOf(value)); }

// A NumPy array with the host array's shape; storage is column major.
PyObject* numericArray(hvArray* value) {
    // Read before the storage can be taken below, so the shape does not depend on what is left in
    // the host array afterwards.
    npy_intp dims[2] = {static_cast<npy_intp>(hst::rowsOf(value)), static_cast<npy_intp>(hst::colsOf(value))};
    hvClassID id = hst::classOf(value);
    int type = id == HV_CLASS_DOUBLE ? NPY_DOUBLE : id == HV_CLASS_LOGICAL ? NPY_BOOL : NPY_UINT8;
    if (id == HV_CLASS_UINT8) {
        hst::OwnedBytes taken;
        // On success the bytes change owner and no copy is made; otherwise control falls through
        // to the copying path at the end.
        if (hst::takeUint8Storage(value, taken)) {
            auto* owner = new (std::nothrow) StorageOwner{std::move(taken), nullptr};
            if (owner == nullptr) return PyErr_NoMemory();  // `taken` is released here, under our lock
            PyObject* capsule = storageCapsule(owner);
            if (capsule == nullptr) return nullptr;
            // The array is laid over the owner's bytes and does not own them. NPY_ARRAY_FARRAY
            // marks them as column major and writable; the capsule set as base below keeps them
            // alive.
            PyObject* array = PyArray_New(&PyArray_Type, 2, dims, NPY_UINT8, nullptr, owner->bytes.data(), 0,
                                          NPY_ARRAY_FARRAY, nullptr);
            if (array == nullptr) {
                Py_DECREF(capsule);
                return nullptr;
            }
            // This call steals the capsule reference even when it fails, so only the array is
            // released here; another decref of the capsule would be one too many.
            if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) != 0) {
                Py_DECREF(array);
                return nullptr;
            }
            return array;
        }
    }
    // The last argument asks for column-major order, which lets the host's bytes be copied in one
    // block with no transposing.
    PyObject* array = PyArray_EMPTY(2, dims, type, 1);
    if (array == nullptr) return nullptr;
    // Logical and uint8 take one byte per value: a 2 by 3 array copies 6 bytes, or 48 as double.
    std::size_t bytes = static_cast<std::size_t>(dims[0] * dims[1]) * (id == HV_CLASS_DOUBLE ? sizeof(double) : 1);
    const void* source = hvGetData(value);
    if (bytes > 0 && source != nullptr) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), source, bytes);
    }
    return array;
}

}  // namespace

// Returns a new reference, or null with a Python error set. Size 0 and size 2 are answered from
// shared objects; other sizes are decoded afresh.
PyObject* latin1Text(const char* text, std::size_t size) {
    if (size == 0) {
        Py_INCREF(emptyText);
        return emptyText;
    }
    if (size == 2) {
        // The two bytes form the index, first one high: "US" gives 0x55 << 8 | 0x53 = 0x5553, or
        // 21843. The casts to unsigned char keep bytes above 127 from going negative.
        unsigned key = static_cast<unsigned char>(text[0]) << 8 | static_cast<unsigned char>(text[1]);
        PyObject*& cached = pairTexts[key];
        // The table keeps this first reference and the caller gets one of its own. If decoding
        // fails the slot stays null, so the error is returned and the next call tries again.
        if (cached == nullptr) cached = PyUnicode_DecodeLatin1(text, 2, nullptr);
        Py_XINCREF(cached);
        return cached;
    }
    return PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(size), nullptr);
}

// A null array and classes without a case here become None. A 1 by 1 double or logical becomes a
// scalar, but uint8 stays an array even with a single byte. May take over the storage of a uint8
// array, so views of it must be read before this call.
PyObject* leaf(hvArray* value) {
    if (value == nullptr) Py_RETURN_NONE;
    std::size_t count = hst::rowsOf(value) * hst::colsOf(value);
    switch (hst::classOf(value)) {
        case HV_CLASS_CHAR: return latin1(value);
        case HV_CLASS_DOUBLE:
            if (count == 1 && hst::rowsOf(value) == 1) return number(firstDouble(value));
            return numericArray(value);
        case HV_CLASS_LOGICAL:
            if (count == 1 && hst::rowsOf(value) == 1) return PyBool_FromLong(*static_cast<const unsigned char*>(hvGetData(value)));
            return numericArray(value);
        case HV_CLASS_UINT8: return numericArray(value);
        default: Py_RETURN_NONE;
    }
}

namespace {

// Sets fields[k] to the position of kAttrFields[k] in the array, or -1 where it is absent. With
// just "Element" and "Group", in that order, fields[kGroup] is 1, fields[kElement] is 0 and the
// other seven are -1.
void attrFieldNumbers(const hvArray* array, int fields[9]) {
    int count = hst::fieldCount(array);
    // The module's order, almost always: nine compares instead of 81.
    int inOrder = 0;
    while (inOrder < 9 && inOrder < count && std::strcmp(hst::fieldName(array, inOrder), kAttrFields[inOrder]) == 0) {
        fields[inOrder] = inOrder;
        ++inOrder;
    }
    if (inOrder == 9) return;
    // Also wipes the matches the quick pass stored before it stopped; the full search finds them
    // again.
    for (int f = 0; f < 9; ++f) fields[f] = -1;
    for (int f = 0; f < count; ++f) {
        const char* name = hst::fieldName(array, f);
        for (int k = 0; k < 9; ++k) {
            if (std::strcmp(name, kAttrFields[k]) == 0) fields[k] = f;
        }
    }
}

// Gives -1 for NaN, infinities and sizes a long long can't hold, and drops any fraction. An empty
// or missing field reads as 0, not -1, because firstDouble returns 0.0 for it.
long long integerField(const hst::ArrayView& value) {
    double number = firstDouble(value);
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return -1;
    return static_cast<long long>(number);
}

// Values up to this size go to the shared copy; larger ones are taken over
// (or, should the host keep one in its node, copied on their own).
const std::size_t kSharedValueLimit = 4096;

// Appends the texts of a record's VR, VM and name to `texts`, where `r`
// finds them; false with a Python error set.
bool addTexts(std::string& texts, const hst::ArrayView& vr, const hst::ArrayView& vm, const hst::ArrayView& name,
              Record& r) {
    // The three texts are packed without separators, so their order is needed to read them back.
    // For "PN", "1" and "PatientName" the sizes are 2, 1 and 11: the VM starts at r.text + 2 and
    // the name at r.text + 3.
    const hst::ArrayView* views[3] = {&vr, &vm, &name};
    std::size_t sizes[3], total = 0;
    for (int i = 0; i < 3; ++i) {
        // A field that is not char, or has no data, is stored as an empty text and is not an
        // error.
        sizes[i] = views[i]->classId == HV_CLASS_CHAR && views[i]->data != nullptr ? views[i]->rows * views[i]->cols : 0;
        if (sizes[i] > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "an element's text is longer than 2^32 bytes");
            return false;
        }
        total += sizes[i];
    }
    // An offset and not a pointer, since `texts` may move whenever it grows.
    r.text = texts.size();
    try {
        texts.resize(r.text + total);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    char* out = &texts[r.text];
    for (int i = 0; i < 3; ++i) {
        if (sizes[i] > 0) std::memcpy(out, views[i]->data, sizes[i]);
        out += sizes[i];
    }
    r.vrSize = static_cast<std::uint32_t>(sizes[0]);
    r.vmSize = static_cast<std::uint32_t>(sizes[1]);
    r.nameSize = static_cast<std::uint32_t>(sizes[2]);
    return true;
}

// Names its record by index because the record vector moves as it grows. The view points into host
// memory, which must stay in place until the copy at the end of convertElements.
struct SmallValue {
    std::size_t record;
    hst::ArrayView view;
};

// The small values of the last conversion, kept for the next one's (under
// the host lock: one conversion at a time).
std::vector<SmallValue> smallValues;

}  // namespace

// Returns a new list with one dict per struct element, or null with a Python error set. Nested
// struct arrays become lists inside the dicts; an empty struct array gives an empty list.
PyObject* convertStruct(hvArray* root) {
    PyObject* top = PyList_New(0);
    if (top == nullptr) return nullptr;
    // One struct array being converted: which element is next and the list
    // its elements go to. A stack of these replaces recursion over nesting depth.
    struct Open {
        hvArray* array;
        std::size_t count;
        std::size_t next;
        PyObject* list;  // borrowed: owned by the parent's dict
    };
    std::vector<Open> stack;
    if (!appended(stack, Open{root, hst::rowsOf(root) * hst::colsOf(root), 0, top})) {
        Py_DECREF(top);
        return nullptr;
    }
    while (!stack.empty()) {
        Open& level = stack.back();
        if (level.next == level.count) {
            stack.pop_back();
            continue;
        }
        hvArray* array = level.array;
        std::size_t index = level.next++;
        PyObject* list = level.list;
        hvArray* child = nullptr;  // a struct-valued field to descend into
        PyObject* childList = nullptr;
        PyObject* made = PyDict_New();
        if (made == nullptr) goto fail;
        for (int f = 0, fields = hst::fieldCount(array); f < fields; ++f) {
            hvArray* value = hst::mutableFieldAt(array, index, f);
            PyObject* converted;
            if (value != nullptr && hst::classOf(value) == HV_CLASS_STRUCT) {
                // The list goes into the dict while still empty and is filled later, once its
                // level is on the stack.
                converted = PyList_New(0);
                if (converted != nullptr && child == nullptr) {
                    child = value;
                    childList = converted;
                } else if (converted != nullptr) {
                    // A second struct field in one element: converted on
                    // its own (the module makes none).
                    Py_DECREF(converted);
                    converted = convertStruct(value);
                }
            } else {
                converted = leaf(value);
            }
            if (converted == nullptr) goto fail_made;
            // A field at its usual position uses the shared interned key; any other gets a key
            // made from its name. Both branches yield an owned reference, so one decref below
            // serves both.
            PyObject* key = f < 9 && std::strcmp(hst::fieldName(array, f), kAttrFields[f]) == 0
                                ? (Py_INCREF(fieldKeys[f]), fieldKeys[f])
                                : PyUnicode_FromString(hst::fieldName(array, f));
            int failed = key == nullptr || PyDict_SetItem(made, key, converted) != 0;
            Py_XDECREF(key);
            // The dict now holds its own reference, which is what keeps the borrowed childList
            // alive.
            Py_DECREF(converted);
            if (failed) goto fail_made;
        }
        if (PyList_Append(list, made) != 0) goto fail_made;
        Py_DECREF(made);
        // Pushed after the dict has joined its list, so `top` owns everything the new level will
        // write to. The child is finished before the parent's next element is taken.
        if (child != nullptr &&
            !appended(stack, Open{child, hst::rowsOf(child) * hst::colsOf(child), 0, childList})) {  // invalidates `level`
            goto fail;
        }
        continue;
    // For failures before the dict has joined its list: it must be released on its own. Releasing
    // `top` then frees whatever was already attached.
    fail_made:
        Py_DECREF(made);
    fail:
        Py_DECREF(top);
        return nullptr;
    }
    return top;
}

// Makes one record per element, depth first, and returns an element list over the top-level ones,
// or null with a Python error set. `only`, when given, must be sorted, as it is searched by
// halving, and it filters the top level alone.
PyObject* convertElements(hvArray* root, PyTypeObject* type, const std::vector<std::uint32_t>* only,
                          const ShortReads* shortReads, PyObject* dictionary, bool implicitVR,
                          bool* undefinedLengthUN) {
    if (shortReads != nullptr && shortReads->empty()) shortReads = nullptr;
    *undefinedLengthUN = false;
    // An element's fields and their views, filled by the host for each
    // (made once here: views are zeroed when made).
    hvArray* slots[16];
    hst::ArrayView views[16], none;
    TreeObject* tree = newTree(type);
    if (tree == nullptr) return nullptr;
    TreeStore& store = *tree->store;
    Py_INCREF(dictionary);
    store.dictionary = dictionary;
    store.implicitVR = implicitVR;
    std::vector<Record>& records = store.records;
    std::vector<SmallValue>& small = smallValues;
    small.clear();
    // Keeps the buffer between calls but asks for the memory back once it has grown past 1,048,576
    // entries.
    if (small.capacity() > (std::size_t(1) << 20)) small.shrink_to_fit();
    std::size_t smallBytes = 0;
    struct Open {
        hvArray* array;
        std::size_t count;
        std::size_t next;
        std::size_t base;  // its first record
        std::size_t kept;  // records made: all its elements but those `only` leaves out
        int fields[9];
        std::uint32_t dataSet;  // number plus one
    };
    std::vector<Open> stack;
    // Declared ahead of the first `goto fail`, because C++ does not allow a jump past an
    // initialised variable into its scope.
    std::size_t topCount = 0;
    PyObject* top = nullptr;
    // Items share their parent's field names: looked up again only when the
    // names are not the same ones.
    const char* lastNames[9] = {};
    int lastFields[9];
    // Compares the addresses of the names, not their characters. Equal names at other addresses
    // merely cost a new lookup through attrFieldNumbers.
    auto fieldNumbers = [&](const hvArray* array, int fields[9]) {
        bool same = hst::fieldCount(array) >= 9 && lastNames[0] != nullptr;
        for (int k = 0; same && k < 9; ++k) same = hst::fieldName(array, lastFields[k] < 0 ? k : lastFields[k]) == lastNames[k];
        if (!same) {
            attrFieldNumbers(array, lastFields);
            for (int k = 0; k < 9; ++k) lastNames[k] = hst::fieldName(array, lastFields[k] < 0 ? k : lastFields[k]);
        }
        std::memcpy(fields, lastFields, sizeof lastFields);
    };
    // Each struct array's records side by side, made when it is opened.
    // Each with a data set of its own.
    auto open = [&](hvArray* array, std::uint32_t parent) -> bool {
        // The limit keeps a data set's number plus one within 32 bits, with 0 left to mean "no
        // parent", as passed for the root.
        if (store.dataSets.size() >= UINT32_MAX - 1) {
            PyErr_SetString(PyExc_OverflowError, "more than 2^32 data sets in one call");
            return false;
        }
        if (!appended(store.dataSets, DataSet{parent, {}, nullptr})) return false;
        // `base` is taken before the records are added and dataSets.size() after the append, so
        // the first data set gets 1 and its entry is at index 0.
        Open o{array, hst::rowsOf(array) * hst::colsOf(array), 0, records.size(), 0, {},
               static_cast<std::uint32_t>(store.dataSets.size())};
        if (records.size() + o.count > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "more than 2^32 elements in one call");
            return false;
        }
        fieldNumbers(array, o.fields);
        try {
            // One block per struct array keeps siblings adjacent: a root of 3 elements takes
            // records 0 to 2, and a 2-element array opened next takes 3 and 4, whatever its depth.
            records.resize(records.size() + o.count);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return appended(stack, o);
    };
    if (!open(root, 0)) goto fail;
    while (!stack.empty()) {
        Open& level = stack.back();
        if (level.next == level.count) {
            // Only the root can hold fewer records than elements, so its count is saved before the
            // level goes.
            if (stack.size() == 1) topCount = level.kept;
            stack.pop_back();
            continue;
        }
        hvArray* array = level.array;
        std::size_t index = level.next++;
        // Points into the stack's own storage, so neither it nor fieldOf may be used after the
        // open() call further down.
        const int* fn = level.fields;
        int filled = hst::fieldsAt(array, index, slots, views, 16);
        // Each of the nine fields and its view (a struct array of more
        // fields than 16 looked up one by one).
        auto fieldOf = [&](int k, hst::ArrayView& view) -> hvArray* {
            // An absent field yields the zeroed view and a null array, which the readers below
            // turn into 0, an empty text or None.
            if (fn[k] < 0) {
                view = none;
                return nullptr;
            }
            if (fn[k] < filled) {
                view = views[fn[k]];
                return slots[fn[k]];
            }
            hvArray* value = hst::mutableFieldAt(array, index, fn[k]);
            view = hst::viewOf(value);
            return value;
        };
        hst::ArrayView groupView, elementView, lengthView, locationView, littleView, vrView, vmView, nameView,
            dataView;
        fieldOf(kGroup, groupView);
        fieldOf(kElement, elementView);
        fieldOf(kLength, lengthView);
        fieldOf(kLocation, locationView);
        fieldOf(kIsLittleEndian, littleView);
        fieldOf(kVR, vrView);
        fieldOf(kVM, vmView);
        fieldOf(kName, nameView);
        hvArray* data = fieldOf(kData, dataView);
        long long group = integerField(groupView), element = integerField(elementView);
        long long length = integerField(lengthView), location = integerField(locationView);
        bool little = firstDouble(littleView) != 0;
        long long missing = 0;
        if (shortReads != nullptr && dataView.classId == HV_CLASS_UINT8) {
            missing = static_cast<long long>(
                view::zeroTailOf(*shortReads, static_cast<double>(location), dataView.rows * dataView.cols));
        }
        if (dataView.classId == HV_CLASS_UINT8) {
            // What the data set says about its values, noted even for
            // elements `only` leaves out.
            auto g = static_cast<std::uint16_t>(group), el = static_cast<std::uint16_t>(element);
            // The bytes counted in `missing` are cut from the length passed on. This has to come
            // before leaf is called, which may take the storage the view points to.
            if (((g == 0x0008 && el == 0x0005) || (g == 0x0028 && el == 0x0103) || (g & 1)) &&
                !noteInDataSet(store.dataSets[level.dataSet - 1].notes, g, el,
                               static_cast<const std::uint8_t*>(dataView.data),
                               dataView.rows * dataView.cols - static_cast<std::size_t>(missing), little)) {
                goto fail;
            }
        }
        // The flag is only ever added to, so one struct value with VR "UN" and length 2^32 - 1 at
        // any visited level leaves it set for the whole call.
        if (dataView.classId == HV_CLASS_STRUCT && length == 4294967295LL) {
            *undefinedLengthUN |= vrView.classId == HV_CLASS_CHAR && vrView.rows * vrView.cols == 2 &&
                                  std::memcmp(vrView.data, "UN", 2) == 0;
        }
        // The key is the group in the high 16 bits and the element in the low ones: 0x0010 and
        // 0x0010 give 0x00100010. A struct left out sets the flag below regardless, since its
        // contents are never visited and might have set it.
        if (only != nullptr && stack.size() == 1 &&
            !std::binary_search(only->begin(), only->end(),
                                static_cast<std::uint32_t>((group & 0xFFFF) << 16 | (element & 0xFFFF)))) {
            // Left out unseen: what it holds is not looked at.
            *undefinedLengthUN |= dataView.classId == HV_CLASS_STRUCT;
            continue;
        }
        // Kept elements close up: if `only` keeps the second and fourth of five, they get base + 0
        // and base + 1, and the unused records stay at the block's end.
        std::size_t at = level.base + level.kept++;
        Record& r = records[at];
        r.dataSet = level.dataSet;
        r.group = group;
        r.element = element;
        r.length = length;
        r.location = location;
        r.little = little;
        r.missing = missing;
        if (!addTexts(store.texts, vrView, vmView, nameView, r)) goto fail;
        if (dataView.classId == HV_CLASS_STRUCT) {
            r.hasItems = true;
            // Read before open() adds the children's block, so it equals the `base` that block
            // will get.
            r.childBegin = static_cast<std::uint32_t>(records.size());
            r.childCount = static_cast<std::uint32_t>(dataView.rows * dataView.cols);
            if (!open(data, level.dataSet)) goto fail;  // invalidates `level` and `r`
        } else if (dataView.classId == HV_CLASS_UINT8 && dataView.rows * dataView.cols <= kSharedValueLimit) {
            // Marks the value as part of the shared copy; offset, rows and cols are filled in
            // after the walk, when the total size is known. A value of exactly 4096 bytes still
            // goes this way.
            r.inBlob = true;
            if (!appended(small, SmallValue{at, dataView})) goto fail;
            smallBytes += dataView.rows * dataView.cols;
        } else if (data != nullptr) {
            if ((r.data = leaf(data)) == nullptr) goto fail;
        } else {
            r.dataNone = true;
        }
    }
    // Done once at the end so that many small values cost a single allocation. Sizes 8, 0 and 4
    // give offsets 0, 8 and 8 in a 12-byte array; empty values copy nothing but still record their
    // shape.
    if (!small.empty()) {
        npy_intp dims[1] = {static_cast<npy_intp>(smallBytes)};
        tree->blob = PyArray_EMPTY(1, dims, NPY_UINT8, 0);
        if (tree->blob == nullptr) goto fail;
        char* out = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(tree->blob)));
        std::size_t offset = 0;
        for (const SmallValue& v : small) {
            std::size_t size = v.view.rows * v.view.cols;
            if (size > 0 && v.view.data != nullptr) std::memcpy(out + offset, v.view.data, size);
            Record& r = records[v.record];
            r.offset = static_cast<Py_ssize_t>(offset);
            r.rows = static_cast<npy_intp>(v.view.rows);
            r.cols = static_cast<npy_intp>(v.view.cols);
            offset += size;
        }
    }
    top = newElementList(tree, 0, static_cast<std::uint32_t>(topCount));
// Success falls through here too. `top` stays null on every jump to this label, so the caller gets
// either the list or null, and our own reference to the tree is dropped both ways.
fail:
    Py_DECREF(tree);
    return top;
}

// A struct with exactly one element comes back as its dict, without the list around it. None or
// several stay a list, and anything but a struct goes through leaf.
PyObject* convertDescription(hvArray* value) {
    if (value == nullptr || hst::classOf(value) != HV_CLASS_STRUCT) return leaf(value);
    PyObject* list = convertStruct(value);
    if (list == nullptr) return nullptr;
    if (PyList_GET_SIZE(list) == 1) {
        PyObject* only = PyList_GET_ITEM(list, 0);
        // The item is borrowed from the list, so it needs its own reference before the list is
        // released, or it would be freed with it.
        Py_INCREF(only);
        Py_DECREF(list);
        return only;
    }
    return list;
}

namespace {

// Decodes with Python's file system encoding and error handler, as suits texts that may contain
// paths. Returns null with an error set on failure.
PyObject* fsText(const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

// Builds the tuple (identifier, inserts, text), where inserts is itself a tuple of texts and ints
// in the message's order. Returns null with a Python error set if a part can't be made.
PyObject* messageTuple(const hst::Message& message) {
    PyObject* inserts = PyTuple_New(static_cast<Py_ssize_t>(message.inserts.size()));
    if (inserts == nullptr) return nullptr;
    for (std::size_t i = 0; i < message.inserts.size(); ++i) {
        const msgkit::Insert& insert = message.inserts[i];
        PyObject* item = insert.isText ? fsText(insert.text) : PyLong_FromLongLong(insert.number);
        if (item == nullptr) {
            // Slots not yet filled are null, which the tuple's release allows for, so stopping
            // halfway is fine.
            Py_DECREF(inserts);
            return nullptr;
        }
        // Hands our reference to the tuple, so `item` must not be released afterwards.
        PyTuple_SET_ITEM(inserts, static_cast<Py_ssize_t>(i), item);
    }
    PyObject* identifier = fsText(message.identifier);
    PyObject* text = fsText(message.text);
    // PyTuple_Pack takes references of its own, so ours to the three parts are dropped below
    // whether it worked or not.
    PyObject* tuple = identifier && text ? PyTuple_Pack(3, identifier, inserts, text) : nullptr;
    Py_XDECREF(identifier);
    Py_XDECREF(text);
    Py_DECREF(inserts);
    return tuple;
}

// Must return true before any conversion runs. On false a Python error is set and some keys may
// still be null.
bool initConvert() {
    emptyText = PyUnicode_FromStringAndSize("", 0);
    if (emptyText == nullptr) return false;
    for (int f = 0; f < 9; ++f) {
        // Interned, so lookups with equal interned names in Python code can match by identity
        // without comparing characters.
        fieldKeys[f] = PyUnicode_InternFromString(kAttrFields[f]);
        if (fieldKeys[f] == nullptr) return false;
    }
    return true;
}

}  // namespace twpy
