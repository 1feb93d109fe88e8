// What every file of the extension includes first: CPython and NumPy's C
// API, one table of NumPy functions shared by all of them (imported in
// module.cpp), and the host runtime.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tagwalk_ext_ARRAY_API
#ifndef TAGWALK_EXT_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "host/program/program.h"
