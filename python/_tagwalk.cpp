// _tagwalk: the CPython side of the Python host. Loads the plug-in through
// the host runtime, calls hstFunction in-process, and turns the two outputs
// into Python objects: uint8 values become NumPy arrays, large ones over the
// host's own storage (taken out of the host array, released when the last
// NumPy array over it goes), small ones copied.
//
// The plain C API rather than pybind11: the hot path builds thousands of
// small objects per call, where every wrapper or type caster costs per
// element; NumPy's own API is C; and the lock and GIL order below must be
// spelled out by hand anyway.
//
// Threads. The host runtime is one process-wide state, so every host
// operation runs under hostLock. A call takes it with the GIL released (so
// other Python threads run), then takes the GIL back to convert the outputs
// while still holding it. So a thread that holds the GIL must never wait for
// hostLock: the deallocator of a NumPy array's storage only tries it, and
// leaves the release to the holder when it is busy; the fork hook waits for
// it with the GIL released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/program/program.h"

namespace {

std::mutex hostLock;
std::atomic<std::thread::id> lockHolder{};
std::optional<hst::Module> loadedModule;
std::string loadedPath;

// The base object of a NumPy array over taken host storage owns one of
// these. When its release finds hostLock busy it waits on a list for the
// next holder, linked through itself: deferring allocates nothing, so it
// cannot fail in a deallocator.
struct StorageOwner {
    hst::OwnedBytes bytes;
    StorageOwner* next = nullptr;
};

std::mutex pendingLock;
StorageOwner* pendingReleases = nullptr;
std::atomic<bool> pendingAny{false};

bool holdsHostLock() { return lockHolder.load() == std::this_thread::get_id(); }

void drainPending() {
    if (!pendingAny.load()) return;
    StorageOwner* due;
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        due = pendingReleases;
        pendingReleases = nullptr;
        pendingAny = false;
    }
    // Under hostLock: releasing host storage is a host operation.
    while (due != nullptr) {
        StorageOwner* next = due->next;
        delete due;
        due = next;
    }
}

// Held from before a call to after its outputs are converted and destroyed.
class HostSection {
public:
    HostSection() {
        hostLock.lock();
        lockHolder = std::this_thread::get_id();
        drainPending();
    }
    ~HostSection() {
        drainPending();
        lockHolder = std::thread::id();
        hostLock.unlock();
        // A release deferred after the drain above would otherwise wait for
        // the next call.
        while (pendingAny.load() && hostLock.try_lock()) {
            drainPending();
            hostLock.unlock();
        }
    }
    HostSection(const HostSection&) = delete;
    HostSection& operator=(const HostSection&) = delete;
};

void releaseOrDefer(StorageOwner* owner) {
    if (holdsHostLock()) {  // while converting, under our own lock
        delete owner;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(pendingLock);
        owner->next = pendingReleases;
        pendingReleases = owner;
        pendingAny = true;
    }
    if (hostLock.try_lock()) {
        drainPending();
        hostLock.unlock();
    }
}

const char* const kStorageCapsule = "tagwalk.storage";

void releaseStorageCapsule(PyObject* capsule) {
    auto* owner = static_cast<StorageOwner*>(PyCapsule_GetPointer(capsule, kStorageCapsule));
    if (owner == nullptr) {
        PyErr_Clear();
        return;
    }
    releaseOrDefer(owner);
}

// ---------------------------------------------------------------------------
// Element: the record of one data element, filled here without a call into
// Python per field; tagwalk.Element subclasses it.
// ---------------------------------------------------------------------------

struct ElementObject {
    PyObject_HEAD
    long long group;
    long long element;
    long long length;
    long long location;
    PyObject* vr;
    PyObject* vm;
    PyObject* name;
    PyObject* data;  // made on first use from `blob` when none yet
    PyObject* items;
    // Small values of a call are copied into one uint8 array, and an
    // element's array is a view of its bytes there, made when first asked
    // for: most reads of a header never look at most values.
    PyObject* blob;
    Py_ssize_t offset;
    npy_intp rows;
    npy_intp cols;
    char isLittleEndian;
};

PyObject* elementData(ElementObject* e) {
    if (e->data == nullptr && e->blob != nullptr) {
        npy_intp dims[2] = {e->rows, e->cols};
        auto* blob = reinterpret_cast<PyArrayObject*>(e->blob);
        PyObject* view = PyArray_New(&PyArray_Type, 2, dims, NPY_UINT8, nullptr,
                                     static_cast<char*>(PyArray_DATA(blob)) + e->offset, 0, NPY_ARRAY_FARRAY,
                                     nullptr);
        if (view == nullptr) return nullptr;
        Py_INCREF(e->blob);
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), e->blob) != 0) {
            Py_DECREF(view);
            return nullptr;
        }
        e->data = view;
    }
    return e->data;
}

PyObject* elementGetData(PyObject* self, void*) {
    PyObject* data = elementData(reinterpret_cast<ElementObject*>(self));
    if (data == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    Py_INCREF(data);
    return data;
}

PyGetSetDef elementGetSet[] = {
    {"data", elementGetData, nullptr, "value bytes, a uint8 array; None for sequences and items", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef elementMembers[] = {
    {"group", T_LONGLONG, offsetof(ElementObject, group), READONLY, "group number"},
    {"element", T_LONGLONG, offsetof(ElementObject, element), READONLY, "element number"},
    {"vr", T_OBJECT, offsetof(ElementObject, vr), READONLY, "value representation, two characters"},
    {"length", T_LONGLONG, offsetof(ElementObject, length), READONLY, "value length as read (0xFFFFFFFF: undefined)"},
    {"vm", T_OBJECT, offsetof(ElementObject, vm), READONLY, "value multiplicity as the module gives it"},
    {"name", T_OBJECT, offsetof(ElementObject, name), READONLY, "name as the module gives it"},
    {"items", T_OBJECT, offsetof(ElementObject, items), READONLY, "children of a sequence or item; None otherwise"},
    {"location", T_LONGLONG, offsetof(ElementObject, location), READONLY, "byte offset of the element in the file"},
    {"is_little_endian", T_BOOL, offsetof(ElementObject, isLittleEndian), READONLY, "byte order of the value"},
    {nullptr, 0, 0, 0, nullptr},
};

void elementDealloc(PyObject* self) {
    auto* e = reinterpret_cast<ElementObject*>(self);
    Py_XDECREF(e->vr);
    Py_XDECREF(e->vm);
    Py_XDECREF(e->name);
    Py_XDECREF(e->data);
    Py_XDECREF(e->items);
    Py_XDECREF(e->blob);
    Py_TYPE(self)->tp_free(self);
}

PyObject* elementNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"group",    "element",          "vr",    "length", "vm", "name", "data",
                                     "location", "is_little_endian", "items", nullptr};
    long long group, element, length, location;
    PyObject *vr, *vm, *name, *data, *items = Py_None;
    int little;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LLULUUOLp|O", const_cast<char**>(keywords), &group, &element,
                                     &vr, &length, &vm, &name, &data, &location, &little, &items)) {
        return nullptr;
    }
    auto* e = reinterpret_cast<ElementObject*>(type->tp_alloc(type, 0));
    if (e == nullptr) return nullptr;
    e->group = group;
    e->element = element;
    e->length = length;
    e->location = location;
    e->isLittleEndian = little ? 1 : 0;
    Py_INCREF(vr);
    e->vr = vr;
    Py_INCREF(vm);
    e->vm = vm;
    Py_INCREF(name);
    e->name = name;
    if (data != Py_None) {
        Py_INCREF(data);
        e->data = data;
    }
    if (items != Py_None) {
        Py_INCREF(items);
        e->items = items;
    }
    return reinterpret_cast<PyObject*>(e);
}

// For pickling (Dask ships results between processes): the constructor's
// arguments.
PyObject* elementReduce(PyObject* self, PyObject*) {
    auto* e = reinterpret_cast<ElementObject*>(self);
    PyObject* none = Py_None;
    PyObject* data = elementData(e);
    if (data == nullptr && PyErr_Occurred()) return nullptr;
    return Py_BuildValue("O(LLOLOOOLOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), e->group, e->element, e->vr,
                         e->length, e->vm, e->name, data ? data : none, e->location,
                         e->isLittleEndian ? Py_True : Py_False, e->items ? e->items : none);
}

PyMethodDef elementMethods[] = {
    {"__reduce__", elementReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ElementType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tagwalk._tagwalk.ElementBase",  // tp_name
    sizeof(ElementObject),                                               // tp_basicsize
};

// ---------------------------------------------------------------------------
// Outputs to Python objects
// ---------------------------------------------------------------------------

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
            PyObject* capsule = PyCapsule_New(owner, kStorageCapsule, releaseStorageCapsule);
            if (capsule == nullptr) {
                delete owner;  // under our own lock: released here
                return nullptr;
            }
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

// Any value but a struct array.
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

// One struct array being converted: which element is next and the list its
// elements go to. A stack of these replaces recursion over nesting depth.
struct OpenStruct {
    hvArray* array;
    std::size_t count;
    std::size_t next;
    PyObject* list;  // borrowed: owned by the parent's object
    int fields[9];   // field numbers of the nine attribute fields, -1 when absent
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

// A struct array as a list: of dicts with every field in order (asDicts), or
// of Element objects of `type`. Nested struct arrays become lists too. With
// `only` (sorted 0xGGGGEEEE tags), top-level elements of other tags are left
// out unconverted: an index that wants a few columns of each file need not
// pay for an object per element.
PyObject* convertStruct(hvArray* root, PyTypeObject* type, const std::vector<std::uint32_t>* only = nullptr) {
    bool asDicts = type == nullptr;
    PyObject* top = PyList_New(0);
    if (top == nullptr) return nullptr;
    std::vector<SmallValue> small;
    std::size_t smallBytes = 0;
    std::vector<OpenStruct> stack;
    auto push = [&](hvArray* array, PyObject* list) {
        OpenStruct p{array, hst::rowsOf(array) * hst::colsOf(array), 0, list, {}};
        attrFieldNumbers(array, p.fields);
        stack.push_back(p);
    };
    push(root, top);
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
            if ((e->vr = latin1(at(kVR))) == nullptr) goto fail_made;
            if ((e->vm = latin1(at(kVM))) == nullptr) goto fail_made;
            if ((e->name = latin1(at(kName))) == nullptr) goto fail_made;
            hvArray* data = at(kData);
            hst::ArrayView dataView = hst::viewOf(data);
            if (dataView.classId == HV_CLASS_STRUCT) {
                if ((e->items = PyList_New(0)) == nullptr) goto fail_made;
                child = data;
                childList = e->items;
            } else if (dataView.classId == HV_CLASS_UINT8 && dataView.rows * dataView.cols <= kSharedValueLimit) {
                small.push_back(SmallValue{e, dataView});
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
        if (child != nullptr) push(child, childList);  // invalidates `level`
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

// The file description: a dict of its fields (a 1x1 struct array).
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

PyObject* fsText(const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// (identifier, inserts, text); text inserts as str, numbers as int.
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

// ---------------------------------------------------------------------------
// Index rows: tagwalk.index's row of one file, made here from a call's
// outputs. The cells' rules are the Python function the IndexRows object is
// given (tagwalk.index._cell); this code makes only the cells whose rule is a
// few byte operations (text in Latin-1 or ASCII, the binary numbers, tags,
// item counts, lengths) and hands every other element to that function
// unchanged, so the two can differ only where the tests hold them equal.
// A table wants a dozen values of every file, and in Python their decoding
// cost half as much as the call.
// ---------------------------------------------------------------------------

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
        if (!PyList_CheckExact(e->items)) return kDecideInPython;
        long count = 0;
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
};

void indexRowsDealloc(PyObject* self) {
    auto* r = reinterpret_cast<IndexRowsObject*>(self);
    delete r->wanted;
    Py_XDECREF(r->charsetOf);
    Py_XDECREF(r->cell);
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
        wanted->emplace_back(static_cast<std::uint32_t>(tag), i);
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

// row(path, size, outputs): the table row of a call that returned, outputs
// being call's (attrs, description, warnings, ...), attrs Element objects.
PyObject* indexRowsRow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* r = reinterpret_cast<IndexRowsObject*>(self);
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "row(path, size, outputs)");
        return nullptr;
    }
    PyObject* outputs = args[2];
    if (!PyTuple_Check(outputs) || PyTuple_GET_SIZE(outputs) < 3 || !PyList_Check(PyTuple_GET_ITEM(outputs, 0)) ||
        !PyList_Check(PyTuple_GET_ITEM(outputs, 2))) {
        PyErr_SetString(PyExc_TypeError, "outputs must be a call's (attrs, description, warnings, ...)");
        return nullptr;
    }
    PyObject* attrs = PyTuple_GET_ITEM(outputs, 0);
    PyObject* description = PyTuple_GET_ITEM(outputs, 1);
    PyObject* warnings = PyTuple_GET_ITEM(outputs, 2);

    // The first top-level element of each wanted tag, and of the character set.
    std::vector<ElementObject*> found(static_cast<std::size_t>(r->columns), nullptr);
    ElementObject* charsetElement = nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attrs); ++i) {
        PyObject* item = PyList_GET_ITEM(attrs, i);
        if (!PyObject_TypeCheck(item, &ElementType)) {
            PyErr_SetString(PyExc_TypeError, "attrs must hold Element objects");
            return nullptr;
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
    if (raw == nullptr) return nullptr;
    PyObject* reading = PyObject_CallOneArg(r->charsetOf, raw);
    Py_DECREF(raw);
    if (reading == nullptr) return nullptr;
    if (!PyTuple_Check(reading) || PyTuple_GET_SIZE(reading) != 2) {
        Py_DECREF(reading);
        PyErr_SetString(PyExc_TypeError, "charset_of must give (charset, codec)");
        return nullptr;
    }
    PyObject* charset = PyTuple_GET_ITEM(reading, 0);
    PyObject* codecName = PyTuple_GET_ITEM(reading, 1);
    TextCodec codec = TextCodec::Other;
    if (PyUnicode_Check(codecName)) {
        if (PyUnicode_CompareWithASCIIString(codecName, "latin_1") == 0) codec = TextCodec::Latin1;
        else if (PyUnicode_CompareWithASCIIString(codecName, "utf_8") == 0) codec = TextCodec::Ascii;
    }

    Py_ssize_t width = r->columns * (r->offsets ? 2 : 1);
    PyObject* row = PyList_New(10 + width);
    if (row == nullptr) {
        Py_DECREF(reading);
        return nullptr;
    }
    auto put = [&](Py_ssize_t i, PyObject* value) {
        if (value == nullptr) return false;
        PyList_SET_ITEM(row, i, value);
        return true;
    };
    auto borrowed = [](PyObject* value) {
        Py_INCREF(value);
        return value;
    };
    bool ok = put(0, borrowed(args[0])) && put(1, borrowed(args[1])) && put(2, borrowed(Py_True)) &&
              put(3, borrowed(Py_None)) && put(4, borrowed(Py_None)) &&
              put(5, PyLong_FromSsize_t(PyList_GET_SIZE(warnings))) && put(6, warningIdentifiers(warnings)) &&
              put(7, descriptionField(description, keyTxfr)) && put(8, descriptionField(description, keyEndian)) &&
              put(9, descriptionField(description, keyVR));
    for (Py_ssize_t c = 0; ok && c < r->columns; ++c) {
        ElementObject* e = found[static_cast<std::size_t>(c)];
        if (e == nullptr) {
            ok = put(10 + c, borrowed(Py_None)) && (!r->offsets || put(10 + r->columns + c, borrowed(Py_None)));
            continue;
        }
        PyObject* cell = makeCell(e, codec);
        if (cell == nullptr) PyErr_Clear();  // whatever went wrong here, the rules say what the cell is
        if (cell == nullptr || cell == kDecideInPython) {
            cell = PyObject_CallFunctionObjArgs(r->cell, reinterpret_cast<PyObject*>(e), charset, codecName, nullptr);
        }
        ok = put(10 + c, cell) && (!r->offsets || put(10 + r->columns + c, PyLong_FromLongLong(e->location)));
    }
    Py_DECREF(reading);
    if (!ok) {
        Py_DECREF(row);  // the slots not filled are NULL, which the list's release skips
        return nullptr;
    }
    return row;
}

PyMethodDef indexRowsMethods[] = {
    {"row", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indexRowsRow)), METH_FASTCALL,
     "row(path, size, outputs) -> the table row of a call that returned"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject IndexRowsType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tagwalk._tagwalk.IndexRows",  // tp_name
    sizeof(IndexRowsObject),                                           // tp_basicsize
};


// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

// Turns the cyclic garbage collector off for a scope, and back on if it was.
class GcPause {
public:
    GcPause() : wasEnabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (wasEnabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int wasEnabled_;
};

// call(module_path, path, size, machine_order, pixels, dictionary, frames,
//      element_type[, only]) -> (attrs, description, warnings, console, error)
// Arguments are checked by the Python layer; here only their C types.
PyObject* moduleCall(PyObject*, PyObject* args) {
    const char *modulePath, *path, *machine, *dictionary;
    Py_ssize_t machineSize;
    double size;
    int pixels;
    PyObject *frames, *typeObject, *onlyObject = Py_None;
    if (!PyArg_ParseTuple(args, "yydy#pyOO|O", &modulePath, &path, &size, &machine, &machineSize, &pixels,
                          &dictionary, &frames, &typeObject, &onlyObject)) {
        return nullptr;
    }
    std::optional<std::vector<std::uint32_t>> only;
    if (onlyObject != Py_None) {
        PyObject* items = PySequence_Fast(onlyObject, "only must be a sequence of 0xGGGGEEEE tags");
        if (items == nullptr) return nullptr;
        only.emplace();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            unsigned long tag = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(items, i));
            if (PyErr_Occurred() || tag > 0xFFFFFFFFul) {
                Py_DECREF(items);
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "a tag is at most 0xFFFFFFFF");
                return nullptr;
            }
            only->push_back(static_cast<std::uint32_t>(tag));
        }
        Py_DECREF(items);
        std::sort(only->begin(), only->end());
    }
    PyTypeObject* type = nullptr;
    if (typeObject != Py_None) {
        if (!PyType_Check(typeObject) ||
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(typeObject), &ElementType) ||
            reinterpret_cast<PyTypeObject*>(typeObject)->tp_basicsize != ElementType.tp_basicsize) {
            PyErr_SetString(PyExc_TypeError, "element_type must be a subclass of ElementBase without added fields");
            return nullptr;
        }
        type = reinterpret_cast<PyTypeObject*>(typeObject);
    }
    std::optional<std::vector<double>> frameList;
    if (frames != Py_None) {
        if (!PyArray_Check(frames) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(frames)) != NPY_DOUBLE ||
            PyArray_NDIM(reinterpret_cast<PyArrayObject*>(frames)) != 1 ||
            !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(frames))) {
            PyErr_SetString(PyExc_TypeError, "frames must be a contiguous one-dimensional float64 array");
            return nullptr;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(frames);
        const double* first = static_cast<const double*>(PyArray_DATA(array));
        frameList.emplace(first, first + PyArray_SIZE(array));
    }
    if (holdsHostLock()) {
        PyErr_SetString(PyExc_RuntimeError, "tagwalk called again while converting a call's outputs");
        return nullptr;
    }

    std::optional<HostSection> section;
    hst::CallResult result;
    std::string loadProblem;
    Py_BEGIN_ALLOW_THREADS
    section.emplace();
    try {
        if (!loadedModule || loadedPath != modulePath) {
            loadedModule.reset();
            loadedModule.emplace(hst::Module::load(modulePath));
            loadedPath = modulePath;
        }
        hst::ArrayPtr pathArg = hst::makeString(path);
        hst::ArrayPtr sizeArg = hst::makeDouble(size);
        hst::ArrayPtr machineArg = hst::makeString(std::string(machine, static_cast<std::size_t>(machineSize)));
        hst::ArrayPtr pixelArg = hst::makeLogical(pixels != 0);
        hst::ArrayPtr dictionaryArg = hst::makeString(dictionary);
        hst::ArrayPtr framesArg;
        std::vector<const hvArray*> arguments{pathArg.get(), sizeArg.get(), machineArg.get(), pixelArg.get(),
                                              dictionaryArg.get()};
        if (frameList) {
            framesArg = hst::makeDoubleRow(*frameList);
            arguments.push_back(framesArg.get());
        }
        result = loadedModule->call(arguments);
    } catch (const hst::HostError& error) {
        loadProblem = error.message.identifier + ": " + error.message.text;
    } catch (const std::exception& error) {
        loadProblem = error.what();
    }
    Py_END_ALLOW_THREADS
    if (!loadProblem.empty()) {
        PyErr_Format(PyExc_OSError, "cannot call the tagwalk module %s: %s", modulePath, loadProblem.c_str());
        return nullptr;
    }

    // Still under the host lock: converting reads and changes host arrays.
    // The collector stays off meanwhile: the lists made here hold no cycles,
    // and a large tree would otherwise be scanned over and over as it grows
    // (a 400,000-element file took three times as long).
    PyObject *attrs = nullptr, *description = nullptr, *warnings = nullptr, *console = nullptr, *error = nullptr;
    PyObject* out = nullptr;
    GcPause pause;
    if (result.ok) {
        hvArray* first = result.outputs[0].get();
        attrs = first != nullptr && hst::classOf(first) == HV_CLASS_STRUCT
                    ? convertStruct(first, type, only ? &*only : nullptr)
                    : leaf(first);
        if (attrs == nullptr) goto done;
        description = convertDescription(result.outputs[1].get());
        if (description == nullptr) goto done;
    } else {
        Py_INCREF(Py_None);
        attrs = Py_None;
        Py_INCREF(Py_None);
        description = Py_None;
        error = messageTuple(result.error);
        if (error == nullptr) goto done;
    }
    warnings = PyList_New(0);
    if (warnings == nullptr) goto done;
    for (const hst::Message& w : result.warnings) {
        PyObject* item = messageTuple(w);
        if (item == nullptr || PyList_Append(warnings, item) != 0) {
            Py_XDECREF(item);
            goto done;
        }
        Py_DECREF(item);
    }
    console = PyUnicode_DecodeUTF8(result.console.data(), static_cast<Py_ssize_t>(result.console.size()),
                                   "backslashreplace");
    if (console == nullptr) goto done;
    out = PyTuple_Pack(5, attrs, description, warnings, console, error ? error : Py_None);
done:
    Py_XDECREF(attrs);
    Py_XDECREF(description);
    Py_XDECREF(warnings);
    Py_XDECREF(console);
    Py_XDECREF(error);
    result = hst::CallResult();  // outputs destroyed under the lock
    section.reset();
    return out;
}

// The module's exit functions run here: at interpreter exit, or when asked.
void unloadModule() {
    loadedModule.reset();
    loadedPath.clear();
    drainPending();
}

PyObject* moduleUnload(PyObject*, PyObject*) {
    if (holdsHostLock()) {
        PyErr_SetString(PyExc_RuntimeError, "tagwalk unloaded while converting a call's outputs");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    HostSection section;
    unloadModule();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// Host accounting, for the tests: live call-scoped and persistent host
// blocks, arrays, byte blocks.
PyObject* moduleMemoryCounts(PyObject*, PyObject*) {
    hst::MemoryCounts counts;
    Py_BEGIN_ALLOW_THREADS
    HostSection section;
    counts = hst::memoryCounts();
    Py_END_ALLOW_THREADS
    return Py_BuildValue("{s:n,s:n,s:n,s:n}", "call_scoped", static_cast<Py_ssize_t>(counts.callScoped), "persistent",
                         static_cast<Py_ssize_t>(counts.persistent), "arrays", static_cast<Py_ssize_t>(counts.arrays),
                         "byte_blocks", static_cast<Py_ssize_t>(counts.byteBlocks));
}

// Interpreter exit, after the last Python code: no thread runs Python any
// more, but a daemon thread stopped while converting may still hold the
// lock, and then the module stays loaded rather than the exit hanging.
void unloadAtExit() {
    if (!hostLock.try_lock()) return;
    lockHolder = std::this_thread::get_id();
    unloadModule();
    if (std::getenv("TAGWALK_TRACE_EXIT") != nullptr) {
        std::fprintf(stderr, "tagwalk: module unloaded at exit, %zu persistent host blocks left\n",
                     hst::memoryCounts().persistent);
    }
    lockHolder = std::thread::id();
    hostLock.unlock();
}

// os.fork: the child gets a host state that no call is changing. Waits for
// the lock with the GIL released, so that a thread converting can finish.
PyObject* forkBefore(PyObject*, PyObject*) {
    if (holdsHostLock()) Py_RETURN_NONE;  // fork from inside a conversion: cannot wait for ourselves
    Py_BEGIN_ALLOW_THREADS
    hostLock.lock();
    Py_END_ALLOW_THREADS
    pendingLock.lock();
    Py_RETURN_NONE;
}

PyObject* forkAfter(PyObject*, PyObject*) {
    if (holdsHostLock()) Py_RETURN_NONE;
    pendingLock.unlock();
    hostLock.unlock();
    Py_RETURN_NONE;
}

PyMethodDef moduleMethods[] = {
    {"call", moduleCall, METH_VARARGS,
     "call(module_path, path, size, machine_order, pixels, dictionary, frames, element_type[, only])"},
    {"unload", moduleUnload, METH_NOARGS, "Unloads the module (its exit functions run); the next call loads it again."},
    {"memory_counts", moduleMemoryCounts, METH_NOARGS, "Live host memory blocks and arrays."},
    {"_fork_before", forkBefore, METH_NOARGS, nullptr},
    {"_fork_after", forkAfter, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "_tagwalk", "The tagwalk host for Python (internal).", -1,
                         moduleMethods};

}  // namespace

PyMODINIT_FUNC PyInit__tagwalk(void) {
    import_array();
    ElementType.tp_dealloc = elementDealloc;
    ElementType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    ElementType.tp_doc = "One data element as the module returns it.";
    ElementType.tp_members = elementMembers;
    ElementType.tp_getset = elementGetSet;
    ElementType.tp_methods = elementMethods;
    ElementType.tp_new = elementNew;
    if (PyType_Ready(&ElementType) < 0) return nullptr;
    IndexRowsType.tp_dealloc = indexRowsDealloc;
    IndexRowsType.tp_flags = Py_TPFLAGS_DEFAULT;
    IndexRowsType.tp_doc = "The index's row maker for one batch: IndexRows(wanted, offsets, charset_of, cell).";
    IndexRowsType.tp_methods = indexRowsMethods;
    IndexRowsType.tp_new = indexRowsNew;
    if (PyType_Ready(&IndexRowsType) < 0) return nullptr;
    emptyText = PyUnicode_FromStringAndSize("", 0);
    if (emptyText == nullptr) return nullptr;
    keyTxfr = PyUnicode_InternFromString("Txfr");
    keyEndian = PyUnicode_InternFromString("Endian");
    keyVR = PyUnicode_InternFromString("VR");
    backslashText = PyUnicode_InternFromString("\\");
    semicolonText = PyUnicode_InternFromString(";");
    if (!keyTxfr || !keyEndian || !keyVR || !backslashText || !semicolonText) return nullptr;
    for (int f = 0; f < 9; ++f) {
        fieldKeys[f] = PyUnicode_InternFromString(kAttrFields[f]);
        if (fieldKeys[f] == nullptr) return nullptr;
    }
    PyObject* module = PyModule_Create(&moduleDef);
    if (module == nullptr) return nullptr;
    Py_INCREF(&ElementType);
    if (PyModule_AddObject(module, "ElementBase", reinterpret_cast<PyObject*>(&ElementType)) != 0) {
        Py_DECREF(&ElementType);
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(&IndexRowsType);
    if (PyModule_AddObject(module, "IndexRows", reinterpret_cast<PyObject*>(&IndexRowsType)) != 0) {
        Py_DECREF(&IndexRowsType);
        Py_DECREF(module);
        return nullptr;
    }
    if (Py_AtExit(unloadAtExit) != 0) {
        Py_DECREF(module);
        PyErr_SetString(PyExc_RuntimeError, "no room for tagwalk's exit function");
        return nullptr;
    }
    return module;
}
