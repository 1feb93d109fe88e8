// A call's outputs to Python objects: uint8 values become NumPy arrays,
// large ones over the host's own storage (taken out of the host array,
// released when the last NumPy array over it goes), small ones copied into
// one array per call. Under the host lock: converting reads and changes
// host arrays.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "python/ext/python.h"
#include "view/view.h"

namespace twpy {

// Any value but a struct array.
PyObject* leaf(hvArray* value);

// The short reads of a call, read off its shortImport warnings by the view.
using view::ShortReads;
using view::shortReadsOf;

// A struct array as a list: of dicts with every field in order (type
// nullptr), or of Element objects of `type`. Nested struct arrays become
// lists too. With `only` (sorted 0xGGGGEEEE tags), top-level elements of
// other tags are left out unconverted: an index that wants a few columns of
// each file need not pay for an object per element. Elements whose value's
// read is among `shortReads` say how much of it the file never delivered.
// Each Element gets its data set's context (values.h); `context` is the top
// level's (none: no contexts).
PyObject* convertStruct(hvArray* root, PyTypeObject* type, const std::vector<std::uint32_t>* only = nullptr,
                        const ShortReads* shortReads = nullptr, PyObject* context = nullptr);

// The same as a list whose Element objects (of `type`) are made when first
// asked for (tree.h); what convertStruct would give, element for element.
PyObject* convertLazily(hvArray* root, PyTypeObject* type, const ShortReads* shortReads, PyObject* context = nullptr);

// The file description: a dict of its fields (a 1x1 struct array).
PyObject* convertDescription(hvArray* value);

// (identifier, inserts, text); text inserts as str, numbers as int.
PyObject* messageTuple(const hst::Message& message);

// The texts the conversion makes once; false with a Python error set.
bool initConvert();

}  // namespace twpy
