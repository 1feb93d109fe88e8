// Element: the record of one data element, filled by the conversion without
// a call into Python per field; tagwalk.Element subclasses it.
#pragma once

#include "python/ext/python.h"

namespace twpy {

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
    // Bytes at the end of the value that the file never delivered (its read
    // came short): zeros, which previews, decoding and tables leave alone.
    long long missing;
    char isLittleEndian;
    // What the element's data set says about its value (values.h): a list
    // shared by the elements of one data set; none for elements made by
    // hand.
    PyObject* context;
};

extern PyTypeObject ElementType;

// The element's value array, made from its shared copy if need be; nullptr
// when it has none (a Python error set if making it failed). Borrowed.
PyObject* elementData(ElementObject* e);

// Fills in and readies ElementType; false with a Python error set.
bool readyElementType();

}  // namespace twpy
