// Elements made when first touched. A call's attribute tree is converted
// into plain records (one per element, each struct array's elements side by
// side) that hold no Python object per element beyond the texts shared by
// many; an ElementList stands for one struct array and makes the Element of
// a record the first time it is asked for, the same object every time
// after. Most reads of a header look at a few elements of thousands.
#pragma once

#include <cstdint>
#include <vector>

#include "python/ext/python.h"

namespace twpy {

struct Record {
    long long group = 0;
    long long element = 0;
    long long length = 0;
    long long location = 0;
    long long missing = 0;
    PyObject* vr = nullptr;    // owned, like the rest
    PyObject* vm = nullptr;
    PyObject* name = nullptr;
    PyObject* data = nullptr;  // a value made at conversion (large, or not bytes); nullptr otherwise
    PyObject* context = nullptr;  // its data set's (values.h), shared by the records of one struct array
    Py_ssize_t offset = 0;     // of a value in the tree's shared copy
    npy_intp rows = 0;
    npy_intp cols = 0;
    std::uint32_t childBegin = 0;  // the records of the struct array in Data
    std::uint32_t childCount = 0;
    bool inBlob = false;
    bool hasItems = false;
    bool dataNone = false;
    bool little = false;
};

// Owns the records, the shared copy of small values and the Element type.
struct TreeObject {
    PyObject_HEAD
    std::vector<Record>* records;
    PyObject* blob;
    PyTypeObject* type;
};

// A new tree for elements of `type`, with no records yet; nullptr with a
// Python error set.
TreeObject* newTree(PyTypeObject* type);

// The list of the `count` records from `begin` of `tree`.
PyObject* newElementList(TreeObject* tree, std::uint32_t begin, std::uint32_t count);

// For an ElementList: how many of its elements are items (FFFE,E000),
// counted without making them; false for anything else.
bool itemCount(PyObject* list, long* count);

// Readies the tree and list types and adds ElementList to `module`.
bool addTreeTypes(PyObject* module);

}  // namespace twpy
