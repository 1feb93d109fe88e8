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

// A struct array as a list of dicts with every field in order; nested
// struct arrays become lists too.
PyObject* convertStruct(hvArray* root);

// The attribute struct array as a list of Element objects of `type`, each
// made when first asked for (tree.h). With `only` (sorted 0xGGGGEEEE tags),
// top-level elements of other tags are left out: an index that wants a few
// columns of each file need not pay for the rest. Elements whose value's
// read is among `shortReads` say how much of it the file never delivered.
// Each Element gets its data set's context (values.h), read with the
// dictionary at path `dictionary` (bytes) from a data set that is implicit
// VR or not (`implicitVR`). `undefinedLengthUN` says whether an element
// that is UN of undefined length may be among them: one was seen, or
// elements were left out unseen (the verdict then need not look for one).
PyObject* convertElements(hvArray* root, PyTypeObject* type, const std::vector<std::uint32_t>* only,
                          const ShortReads* shortReads, PyObject* dictionary, bool implicitVR,
                          bool* undefinedLengthUN);

// Texts as str, each two-character one (a VR) made once.
PyObject* latin1Text(const char* text, std::size_t size);

// The file description: a dict of its fields (a 1x1 struct array).
PyObject* convertDescription(hvArray* value);

// (identifier, inserts, text); text inserts as str, numbers as int.
PyObject* messageTuple(const hst::Message& message);

// The texts the conversion makes once; false with a Python error set.
bool initConvert();

}  // namespace twpy
