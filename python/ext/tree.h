// Elements made when first touched. A call's attribute tree is converted
// into plain records (one per element, each struct array's elements side by
// side) that hold no Python object per element: their texts are bytes side
// by side, their data sets' contexts numbers. An ElementList stands for one
// struct array and makes the Element of a record the first time it is asked
// for, the same object every time after. Most reads of a header look at a
// few elements of thousands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "python/ext/python.h"
#include "python/ext/values.h"

namespace twpy {

// Zeroed when made (a vector's resize writes zeros), then filled in.
struct Record {
    long long group;
    long long element;
    long long length;
    long long location;
    long long missing;
    PyObject* data;     // owned: a value made at conversion (large, or not bytes); nullptr otherwise
    std::size_t text;   // where its VR, VM and name begin, side by side, in the store's texts
    Py_ssize_t offset;  // of a value in the tree's shared copy
    npy_intp rows;
    npy_intp cols;
    std::uint32_t vrSize;
    std::uint32_t vmSize;
    std::uint32_t nameSize;
    std::uint32_t dataSet;     // its data set's number in the store, plus one; 0: none
    std::uint32_t childBegin;  // the records of the struct array in Data
    std::uint32_t childCount;
    bool inBlob;
    bool hasItems;
    bool dataNone;
    bool little;
};

// One data set (the top level, an item): what its elements say and the
// context list its Elements share (values.h), made when the first of them is.
struct DataSet {
    std::uint32_t parent;  // number plus one; 0 at the top
    DataSetNotes notes;
    PyObject* context;  // owned
};

// What a tree holds beside its Python objects; the last one to go is kept
// (up to a bound) for the next call, which then writes into pages already
// faulted in.
struct TreeStore {
    std::vector<Record> records;
    std::string texts;
    std::vector<DataSet> dataSets;
    PyObject* dictionary = nullptr;  // owned: the dictionary path, bytes
    bool implicitVR = false;
};

// Owns the records, the shared copy of small values and the Element type.
struct TreeObject {
    PyObject_HEAD
    TreeStore* store;
    PyObject* blob;
    PyTypeObject* type;
};

// A new tree for elements of `type`, with no records yet; nullptr with a
// Python error set.
TreeObject* newTree(PyTypeObject* type);

// The context of data set `number` of `tree`, made if need be; borrowed,
// nullptr with a Python error set.
PyObject* dataSetContext(TreeObject* tree, std::uint32_t number);

// The list of the `count` records from `begin` of `tree`.
PyObject* newElementList(TreeObject* tree, std::uint32_t begin, std::uint32_t count);

// For an ElementList: how many of its elements are items (FFFE,E000),
// counted without making them; false for anything else.
bool itemCount(PyObject* list, long* count);

// Readies the tree and list types and adds ElementList to `module`.
bool addTreeTypes(PyObject* module);

}  // namespace twpy
