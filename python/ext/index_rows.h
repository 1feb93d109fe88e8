// Index rows: tagwalk.index's row of one file, made here from a call's
// outputs (the IndexRows type).
#pragma once

#include "python/ext/python.h"

namespace twpy {

// Readies the IndexRows type and adds it to `module`; false with a Python
// error set.
bool addIndexRows(PyObject* module);

}  // namespace twpy
