/*
 * Implements the Python type for one data element, whose value array is built lazily. An element
 * either holds a data object given to its constructor or carries a blob with an offset and shape,
 * from which elementData makes a view on first use and caches it. The `data` getter and pickling
 * both go through elementData, so they see the same array. readyElementType fills in the type's
 * slots and has to succeed before the type is used.
 */
#include "python/ext/element.h"

#include "python/ext/guard.h"

namespace twpy {

// A null result has two meanings, told apart by PyErr_Occurred(): with an error set, making the
// view failed; without one, the element has neither data nor blob. Both callers here check for
// that.
PyObject* elementData(ElementObject* e) {
    if (e->data == nullptr && e->blob != nullptr) {
        npy_intp dims[2] = {e->rows, e->cols};
        auto* blob = reinterpret_cast<PyArrayObject*>(e->blob);
        // With no strides given, the FARRAY flag makes NumPy lay the bytes out column by column:
        // for 2 rows and 3 columns, entry (1, 2) is byte 1 + 2 * 2 = 5 after `offset`. No bytes
        // are copied.
        PyObject* view = PyArray_New(&PyArray_Type, 2, dims, NPY_UINT8, nullptr,
                                     static_cast<char*>(PyArray_DATA(blob)) + e->offset, 0, NPY_ARRAY_FARRAY,
                                     nullptr);
        if (view == nullptr) return nullptr;
        // The base reference keeps the blob's memory alive for as long as the view exists, even
        // after the element is gone. PyArray_SetBaseObject takes over this reference even when it
        // fails, so the failure path releases only the view.
        Py_INCREF(e->blob);
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), e->blob) != 0) {
            Py_DECREF(view);
            return nullptr;
        }
        e->data = view;
    }
    return e->data;
}

namespace {

PyObject* elementGetData(PyObject* self, void*) {
    PyObject* data = elementData(reinterpret_cast<ElementObject*>(self));
    if (data == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    // elementData lends its reference, while a getter must return one the caller owns.
    Py_INCREF(data);
    return data;
}

PyGetSetDef elementGetSet[] = {
    {"data", Guard<elementGetData>::call, nullptr, "value bytes, a uint8 array; None for sequences and items", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null pointer as None, which is how unset `items` and `_context` appear in
// Python. `data` is not listed here because reading it may have to build the array.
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
    {"missing", T_LONGLONG, offsetof(ElementObject, missing), READONLY,
     "bytes at the end of the value the file never delivered (zeros in data)"},
    {"_context", T_OBJECT, offsetof(ElementObject, context), READONLY, "what the data set says about the value"},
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
    Py_XDECREF(e->context);
    Py_TYPE(self)->tp_free(self);
}

// The nine arguments before the bar in the format are required; items, missing and _context are
// optional. U accepts only str, so vr, vm and name are checked during parsing.
PyObject* elementNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"group",    "element",          "vr",    "length",  "vm",       "name", "data",
                                     "location", "is_little_endian", "items", "missing", "_context", nullptr};
    long long group, element, length, location, missing = 0;
    PyObject *vr, *vm, *name, *data, *items = Py_None, *context = Py_None;
    int little;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LLULUUOLp|OLO", const_cast<char**>(keywords), &group, &element,
                                     &vr, &length, &vm, &name, &data, &location, &little, &items, &missing,
                                     &context)) {
        return nullptr;
    }
    if (missing < 0) {
        PyErr_SetString(PyExc_ValueError, "missing is a count of bytes, at least 0");
        return nullptr;
    }
    // tp_alloc zeroes the object, so pointers not set below stay null. An element made here
    // therefore has no blob, and elementData returns just what was passed as data.
    auto* e = reinterpret_cast<ElementObject*>(type->tp_alloc(type, 0));
    if (e == nullptr) return nullptr;
    e->group = group;
    e->element = element;
    e->length = length;
    e->location = location;
    e->isLittleEndian = little ? 1 : 0;
    e->missing = missing;
    Py_INCREF(vr);
    e->vr = vr;
    Py_INCREF(vm);
    e->vm = vm;
    Py_INCREF(name);
    e->name = name;
    // None is stored as null, so that one null test covers both an absent value and an explicit
    // None.
    if (data != Py_None) {
        Py_INCREF(data);
        e->data = data;
    }
    if (items != Py_None) {
        Py_INCREF(items);
        e->items = items;
    }
    if (context != Py_None) {
        Py_INCREF(context);
        e->context = context;
    }
    return reinterpret_cast<PyObject*>(e);
}

// For pickling (Dask ships results between processes): the constructor's
// arguments.
PyObject* elementReduce(PyObject* self, PyObject*) {
    auto* e = reinterpret_cast<ElementObject*>(self);
    PyObject* none = Py_None;
    // The blob is not a constructor argument, so a value not yet viewed is made into an array
    // first; the rebuilt element then holds it in `data`.
    PyObject* data = elementData(e);
    if (data == nullptr && PyErr_Occurred()) return nullptr;
    // The tuple must keep the order of elementNew's keywords, as it is passed back by position.
    // Using the object's own type makes a subclass instance come back as that subclass.
    return Py_BuildValue("O(LLOLOOOLOOLO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), e->group, e->element, e->vr,
                         e->length, e->vm, e->name, data ? data : none, e->location,
                         e->isLittleEndian ? Py_True : Py_False, e->items ? e->items : none, e->missing,
                         e->context ? e->context : none);
}

PyMethodDef elementMethods[] = {
    {"__reduce__", Guard<elementReduce>::call, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject ElementType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tagwalk._tagwalk.ElementBase",  // tp_name
    sizeof(ElementObject),                                               // tp_basicsize
};

bool readyElementType() {
    // The slots must be set before PyType_Ready, which builds the type's attributes from the
    // member, getter and method tables.
    ElementType.tp_dealloc = elementDealloc;
    ElementType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    ElementType.tp_doc = "One data element as the module returns it.";
    ElementType.tp_members = elementMembers;
    ElementType.tp_getset = elementGetSet;
    ElementType.tp_methods = elementMethods;
    ElementType.tp_new = Guard<elementNew>::call;
    return PyType_Ready(&ElementType) >= 0;
}

}  // namespace twpy
