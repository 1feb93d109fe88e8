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
const char* const kAttrFields[] = {"Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location",
                                   "IsLittleEndian"};
enum AttrField { kGroup, kElement, kVR, kLength, kVM, kName, kData, kLocation, kIsLittleEndian };

PyObject* emptyText = nullptr;
// Two-character texts (VRs) made once each.
PyObject* pairTexts[65536];

PyObject* latin1(const hvArray* value) {
    hst::ArrayView view = hst::viewOf(value);
    const char* text = static_cast<const char*>(view.data);
    std::size_t size = view.rows * view.cols;
    if (size == 0 || text == nullptr) {
        Py_INCREF(emptyText);
        return emptyText;
    }
    if (size == 2) {
        unsigned key = static_cast<unsigned char>(text[0]) << 8 | static_cast<unsigned char>(text[1]);
        PyObject*& cached = pairTexts[key];
        if (cached == nullptr) cached = PyUnicode_DecodeLatin1(text, 2, nullptr);
        Py_XINCREF(cached);
        return cached;
    }
    return PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(size), nullptr);
}

PyObject* number(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.2e18) {
        return PyLong_FromLongLong(static_cast<long long>(value));
    }
    return PyFloat_FromDouble(value);
}

double firstDouble(const hvArray* value) {
    hst::ArrayView view = hst::viewOf(value);
    if (view.rows * view.cols == 0 || view.data == nullptr) return 0.0;
    if (view.classId == HV_CLASS_DOUBLE) return *static_cast<const double*>(view.data);
    if (view.classId == HV_CLASS_LOGICAL || view.classId == HV_CLASS_UINT8) {
        return *static_cast<const unsigned char*>(view.data);
    }
    return 0.0;
}

// A NumPy array with the host array's shape; storage is column major.
PyObject* numericArray(hvArray* value) {
    npy_intp dims[2] = {static_cast<npy_intp>(hst::rowsOf(value)), static_cast<npy_intp>(hst::colsOf(value))};
    hvClassID id = hst::classOf(value);
    int type = id == HV_CLASS_DOUBLE ? NPY_DOUBLE : id == HV_CLASS_LOGICAL ? NPY_BOOL : NPY_UINT8;
    if (id == HV_CLASS_UINT8) {
        hst::OwnedBytes taken;
        if (hst::takeUint8Storage(value, taken)) {
            auto* owner = new (std::nothrow) StorageOwner{std::move(taken), nullptr};
            if (owner == nullptr) return PyErr_NoMemory();  // `taken` is released here, under our lock
            PyObject* capsule = storageCapsule(owner);
            if (capsule == nullptr) return nullptr;
            PyObject* array = PyArray_New(&PyArray_Type, 2, dims, NPY_UINT8, nullptr, owner->bytes.data(), 0,
                                          NPY_ARRAY_FARRAY, nullptr);
            if (array == nullptr) {
                Py_DECREF(capsule);
                return nullptr;
            }
            if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) != 0) {
                Py_DECREF(array);
                return nullptr;
            }
            return array;
        }
    }
    PyObject* array = PyArray_EMPTY(2, dims, type, 1);
    if (array == nullptr) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(dims[0] * dims[1]) * (id == HV_CLASS_DOUBLE ? sizeof(double) : 1);
    const void* source = hvGetData(value);
    if (bytes > 0 && source != nullptr) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), source, bytes);
    }
    return array;
}

}  // namespace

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

// One struct array being converted: which element is next and the list its
// elements go to. A stack of these replaces recursion over nesting depth.
struct OpenStruct {
    hvArray* array;
    std::size_t count;
    std::size_t next;
    PyObject* list;  // borrowed: owned by the parent's object
    int fields[9];   // field numbers of the nine attribute fields, -1 when absent
    PyObject* context;  // borrowed: owned by `contexts` until the end
};

void attrFieldNumbers(const hvArray* array, int fields[9]) {
    int count = hst::fieldCount(array);
    // The module's order, almost always: nine compares instead of 81.
    int inOrder = 0;
    while (inOrder < 9 && inOrder < count && std::strcmp(hst::fieldName(array, inOrder), kAttrFields[inOrder]) == 0) {
        fields[inOrder] = inOrder;
        ++inOrder;
    }
    if (inOrder == 9) return;
    for (int f = 0; f < 9; ++f) fields[f] = -1;
    for (int f = 0; f < count; ++f) {
        const char* name = hst::fieldName(array, f);
        for (int k = 0; k < 9; ++k) {
            if (std::strcmp(name, kAttrFields[k]) == 0) fields[k] = f;
        }
    }
}

long long integerField(const hvArray* value) {
    double number = firstDouble(value);
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return -1;
    return static_cast<long long>(number);
}

// Values up to this size go to the shared copy; larger ones are taken over
// (or, should the host keep one in its node, copied on their own).
const std::size_t kSharedValueLimit = 4096;

struct SmallValue {
    ElementObject* element;
    hst::ArrayView view;
};

// Copies the small values into one array and points their elements at it.
bool shareSmallValues(const std::vector<SmallValue>& values, std::size_t total) {
    if (values.empty()) return true;
    npy_intp dims[1] = {static_cast<npy_intp>(total)};
    PyObject* blob = PyArray_EMPTY(1, dims, NPY_UINT8, 0);
    if (blob == nullptr) return false;
    char* out = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(blob)));
    std::size_t offset = 0;
    for (const SmallValue& v : values) {
        std::size_t size = v.view.rows * v.view.cols;
        if (size > 0 && v.view.data != nullptr) std::memcpy(out + offset, v.view.data, size);
        Py_INCREF(blob);
        v.element->blob = blob;
        v.element->offset = static_cast<Py_ssize_t>(offset);
        v.element->rows = static_cast<npy_intp>(v.view.rows);
        v.element->cols = static_cast<npy_intp>(v.view.cols);
        offset += size;
    }
    Py_DECREF(blob);
    return true;
}

}  // namespace

PyObject* convertStruct(hvArray* root, PyTypeObject* type, const std::vector<std::uint32_t>* only,
                        const ShortReads* shortReads, PyObject* rootContext) {
    if (shortReads != nullptr && shortReads->empty()) shortReads = nullptr;
    bool asDicts = type == nullptr;
    PyObject* top = PyList_New(0);
    if (top == nullptr) return nullptr;
    std::vector<SmallValue> small;
    std::size_t smallBytes = 0;
    std::vector<OpenStruct> stack;
    // Every data set's context, held until the end; its elements hold their own references.
    std::vector<PyObject*> contexts;
    struct ReleaseContexts {
        std::vector<PyObject*>& held;
        ~ReleaseContexts() {
            for (PyObject* c : held) Py_DECREF(c);
        }
    } releaseContexts{contexts};
    bool withContexts = rootContext != nullptr && !asDicts;
    auto push = [&](hvArray* array, PyObject* list, PyObject* context) {
        OpenStruct p{array, hst::rowsOf(array) * hst::colsOf(array), 0, list, {}, context};
        attrFieldNumbers(array, p.fields);
        return appended(stack, p);
    };
    if (withContexts) {
        if (!appended(contexts, rootContext)) {
            Py_DECREF(top);
            return nullptr;
        }
        Py_INCREF(rootContext);
    }
    if (!push(root, top, withContexts ? rootContext : nullptr)) {
        Py_DECREF(top);
        return nullptr;
    }
    while (!stack.empty()) {
        OpenStruct& level = stack.back();
        if (level.next == level.count) {
            stack.pop_back();
            continue;
        }
        hvArray* array = level.array;
        std::size_t index = level.next++;
        PyObject* list = level.list;
        hvArray* child = nullptr;  // a struct-valued field to descend into
        PyObject* childList = nullptr;
        PyObject* made = nullptr;
        if (asDicts) {
            made = PyDict_New();
            if (made == nullptr) goto fail;
            int fields = hst::fieldCount(array);
            for (int f = 0; f < fields; ++f) {
                hvArray* value = hst::mutableFieldAt(array, index, f);
                PyObject* converted;
                if (value != nullptr && hst::classOf(value) == HV_CLASS_STRUCT) {
                    converted = PyList_New(0);
                    if (converted != nullptr && child == nullptr) {
                        child = value;
                        childList = converted;
                    } else if (converted != nullptr) {
                        // A second struct field in one element: converted on
                        // its own (the module makes none).
                        Py_DECREF(converted);
                        converted = convertStruct(value, nullptr);
                    }
                } else {
                    converted = leaf(value);
                }
                if (converted == nullptr) goto fail_made;
                PyObject* key = f < 9 && std::strcmp(hst::fieldName(array, f), kAttrFields[f]) == 0
                                    ? (Py_INCREF(fieldKeys[f]), fieldKeys[f])
                                    : PyUnicode_FromString(hst::fieldName(array, f));
                int failed = key == nullptr || PyDict_SetItem(made, key, converted) != 0;
                Py_XDECREF(key);
                Py_DECREF(converted);
                if (failed) goto fail_made;
            }
        } else {
            const int* fn = level.fields;
            hvArray* slots[16];
            int filled = hst::fieldsAt(array, index, slots, 16);
            auto at = [&](int k) -> hvArray* {
                if (fn[k] < 0) return nullptr;
                return fn[k] < filled ? slots[fn[k]] : hst::mutableFieldAt(array, index, fn[k]);
            };
            if (level.context != nullptr) {
                // What the data set says about its values, noted even for
                // elements `only` leaves out.
                auto g = static_cast<std::uint16_t>(integerField(at(kGroup)));
                auto el = static_cast<std::uint16_t>(integerField(at(kElement)));
                if ((g == 0x0008 && el == 0x0005) || (g == 0x0028 && el == 0x0103) || (g & 1)) {
                    hst::ArrayView v = hst::viewOf(at(kData));
                    if (v.classId == HV_CLASS_UINT8 &&
                        !noteInContext(level.context, g, el, static_cast<const std::uint8_t*>(v.data), v.rows * v.cols,
                                       firstDouble(at(kIsLittleEndian)) != 0)) {
                        goto fail;
                    }
                }
            }
            if (only != nullptr && stack.size() == 1) {
                auto tag = static_cast<std::uint32_t>((integerField(at(kGroup)) & 0xFFFF) << 16 |
                                                      (integerField(at(kElement)) & 0xFFFF));
                if (!std::binary_search(only->begin(), only->end(), tag)) continue;
            }
            auto* e = reinterpret_cast<ElementObject*>(type->tp_alloc(type, 0));
            if (e == nullptr) goto fail;
            made = reinterpret_cast<PyObject*>(e);
            e->group = integerField(at(kGroup));
            e->element = integerField(at(kElement));
            e->length = integerField(at(kLength));
            e->location = integerField(at(kLocation));
            e->isLittleEndian = firstDouble(at(kIsLittleEndian)) != 0;
            if (level.context != nullptr) {
                Py_INCREF(level.context);
                e->context = level.context;
            }
            if ((e->vr = latin1(at(kVR))) == nullptr) goto fail_made;
            if ((e->vm = latin1(at(kVM))) == nullptr) goto fail_made;
            if ((e->name = latin1(at(kName))) == nullptr) goto fail_made;
            hvArray* data = at(kData);
            hst::ArrayView dataView = hst::viewOf(data);
            if (shortReads != nullptr && dataView.classId == HV_CLASS_UINT8) {
                e->missing = static_cast<long long>(
                    view::zeroTailOf(*shortReads, static_cast<double>(e->location), dataView.rows * dataView.cols));
            }
            if (dataView.classId == HV_CLASS_STRUCT) {
                if ((e->items = PyList_New(0)) == nullptr) goto fail_made;
                child = data;
                childList = e->items;
            } else if (dataView.classId == HV_CLASS_UINT8 && dataView.rows * dataView.cols <= kSharedValueLimit) {
                if (!appended(small, SmallValue{e, dataView})) goto fail_made;
                smallBytes += dataView.rows * dataView.cols;
            } else if (data != nullptr) {
                if ((e->data = leaf(data)) == nullptr) goto fail_made;
            } else {
                Py_INCREF(Py_None);
                e->data = Py_None;
            }
        }
        if (PyList_Append(list, made) != 0) goto fail_made;
        Py_DECREF(made);
        if (child != nullptr) {
            PyObject* childContext = nullptr;
            if (level.context != nullptr) {
                childContext = newContext(level.context, PyList_GET_ITEM(level.context, 4),
                                          PyList_GET_ITEM(level.context, 5) == Py_True);
                if (childContext == nullptr) goto fail;
                if (!appended(contexts, childContext)) {
                    Py_DECREF(childContext);
                    goto fail;
                }
            }
            if (!push(child, childList, childContext)) goto fail;  // invalidates `level`
        }
        continue;
    fail_made:
        Py_DECREF(made);
    fail:
        Py_DECREF(top);
        return nullptr;
    }
    if (!shareSmallValues(small, smallBytes)) {
        Py_DECREF(top);
        return nullptr;
    }
    return top;
}

PyObject* convertLazily(hvArray* root, PyTypeObject* type, const ShortReads* shortReads, PyObject* rootContext) {
    if (shortReads != nullptr && shortReads->empty()) shortReads = nullptr;
    TreeObject* tree = newTree(type);
    if (tree == nullptr) return nullptr;
    std::vector<Record>& records = *tree->records;
    struct Small {
        std::size_t record;
        hst::ArrayView view;
    };
    std::vector<Small> small;
    std::size_t smallBytes = 0;
    struct Open {
        hvArray* array;
        std::size_t count;
        std::size_t next;
        std::size_t base;  // its first record
        int fields[9];
        PyObject* context;  // borrowed: its records hold it
    };
    // A context that no record holds yet (an empty struct array's) is let go at the end.
    std::vector<PyObject*> contexts;
    struct ReleaseContexts {
        std::vector<PyObject*>& held;
        ~ReleaseContexts() {
            for (PyObject* c : held) Py_DECREF(c);
        }
    } releaseContexts{contexts};
    std::vector<Open> stack;
    PyObject* top = nullptr;
    // Items share their parent's field names: looked up again only when the
    // names are not the same ones.
    const char* lastNames[9] = {};
    int lastFields[9];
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
    auto open = [&](hvArray* array, PyObject* context) -> bool {
        Open o{array, hst::rowsOf(array) * hst::colsOf(array), 0, records.size(), {}, context};
        if (records.size() + o.count > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "more than 2^32 elements in one call");
            return false;
        }
        fieldNumbers(array, o.fields);
        try {
            records.resize(records.size() + o.count);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return appended(stack, o);
    };
    if (rootContext != nullptr) {
        if (!appended(contexts, rootContext)) goto fail;
        Py_INCREF(rootContext);
    }
    if (!open(root, rootContext)) goto fail;
    while (!stack.empty()) {
        Open& level = stack.back();
        if (level.next == level.count) {
            stack.pop_back();
            continue;
        }
        hvArray* array = level.array;
        std::size_t index = level.next++;
        std::size_t at = level.base + index;
        const int* fn = level.fields;
        hvArray* slots[16];
        int filled = hst::fieldsAt(array, index, slots, 16);
        auto field = [&](int k) -> hvArray* {
            if (fn[k] < 0) return nullptr;
            return fn[k] < filled ? slots[fn[k]] : hst::mutableFieldAt(array, index, fn[k]);
        };
        Record& r = records[at];
        if (level.context != nullptr) {
            Py_INCREF(level.context);
            r.context = level.context;
        }
        r.group = integerField(field(kGroup));
        r.element = integerField(field(kElement));
        r.length = integerField(field(kLength));
        r.location = integerField(field(kLocation));
        r.little = firstDouble(field(kIsLittleEndian)) != 0;
        if ((r.vr = latin1(field(kVR))) == nullptr) goto fail;
        if ((r.vm = latin1(field(kVM))) == nullptr) goto fail;
        if ((r.name = latin1(field(kName))) == nullptr) goto fail;
        hvArray* data = field(kData);
        hst::ArrayView dataView = hst::viewOf(data);
        if (shortReads != nullptr && dataView.classId == HV_CLASS_UINT8) {
            r.missing = static_cast<long long>(
                view::zeroTailOf(*shortReads, static_cast<double>(r.location), dataView.rows * dataView.cols));
        }
        if (level.context != nullptr && dataView.classId == HV_CLASS_UINT8) {
            // What the data set says about its values.
            auto g = static_cast<std::uint16_t>(r.group), el = static_cast<std::uint16_t>(r.element);
            if (((g == 0x0008 && el == 0x0005) || (g == 0x0028 && el == 0x0103) || (g & 1)) &&
                !noteInContext(level.context, g, el, static_cast<const std::uint8_t*>(dataView.data),
                               dataView.rows * dataView.cols - static_cast<std::size_t>(r.missing), r.little)) {
                goto fail;
            }
        }
        if (dataView.classId == HV_CLASS_STRUCT) {
            r.hasItems = true;
            r.childBegin = static_cast<std::uint32_t>(records.size());
            r.childCount = static_cast<std::uint32_t>(hst::rowsOf(data) * hst::colsOf(data));
            PyObject* childContext = nullptr;
            if (level.context != nullptr) {
                childContext = newContext(level.context, PyList_GET_ITEM(level.context, 4),
                                          PyList_GET_ITEM(level.context, 5) == Py_True);
                if (childContext == nullptr) goto fail;
                if (!appended(contexts, childContext)) {
                    Py_DECREF(childContext);
                    goto fail;
                }
            }
            if (!open(data, childContext)) goto fail;  // invalidates `level` and `r`
        } else if (dataView.classId == HV_CLASS_UINT8 && dataView.rows * dataView.cols <= kSharedValueLimit) {
            r.inBlob = true;
            if (!appended(small, Small{at, dataView})) goto fail;
            smallBytes += dataView.rows * dataView.cols;
        } else if (data != nullptr) {
            if ((r.data = leaf(data)) == nullptr) goto fail;
        } else {
            r.dataNone = true;
        }
    }
    if (!small.empty()) {
        npy_intp dims[1] = {static_cast<npy_intp>(smallBytes)};
        tree->blob = PyArray_EMPTY(1, dims, NPY_UINT8, 0);
        if (tree->blob == nullptr) goto fail;
        char* out = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(tree->blob)));
        std::size_t offset = 0;
        for (const Small& v : small) {
            std::size_t size = v.view.rows * v.view.cols;
            if (size > 0 && v.view.data != nullptr) std::memcpy(out + offset, v.view.data, size);
            Record& r = records[v.record];
            r.offset = static_cast<Py_ssize_t>(offset);
            r.rows = static_cast<npy_intp>(v.view.rows);
            r.cols = static_cast<npy_intp>(v.view.cols);
            offset += size;
        }
    }
    top = newElementList(tree, 0, static_cast<std::uint32_t>(hst::rowsOf(root) * hst::colsOf(root)));
fail:
    Py_DECREF(tree);
    return top;
}

PyObject* convertDescription(hvArray* value) {
    if (value == nullptr || hst::classOf(value) != HV_CLASS_STRUCT) return leaf(value);
    PyObject* list = convertStruct(value, nullptr);
    if (list == nullptr) return nullptr;
    if (PyList_GET_SIZE(list) == 1) {
        PyObject* only = PyList_GET_ITEM(list, 0);
        Py_INCREF(only);
        Py_DECREF(list);
        return only;
    }
    return list;
}

namespace {

PyObject* fsText(const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

PyObject* messageTuple(const hst::Message& message) {
    PyObject* inserts = PyTuple_New(static_cast<Py_ssize_t>(message.inserts.size()));
    if (inserts == nullptr) return nullptr;
    for (std::size_t i = 0; i < message.inserts.size(); ++i) {
        const msgkit::Insert& insert = message.inserts[i];
        PyObject* item = insert.isText ? fsText(insert.text) : PyLong_FromLongLong(insert.number);
        if (item == nullptr) {
            Py_DECREF(inserts);
            return nullptr;
        }
        PyTuple_SET_ITEM(inserts, static_cast<Py_ssize_t>(i), item);
    }
    PyObject* identifier = fsText(message.identifier);
    PyObject* text = fsText(message.text);
    PyObject* tuple = identifier && text ? PyTuple_Pack(3, identifier, inserts, text) : nullptr;
    Py_XDECREF(identifier);
    Py_XDECREF(text);
    Py_DECREF(inserts);
    return tuple;
}

bool initConvert() {
    emptyText = PyUnicode_FromStringAndSize("", 0);
    if (emptyText == nullptr) return false;
    for (int f = 0; f < 9; ++f) {
        fieldKeys[f] = PyUnicode_InternFromString(kAttrFields[f]);
        if (fieldKeys[f] == nullptr) return false;
    }
    return true;
}

}  // namespace twpy
