// A call's outputs in the DICOM JSON model, written by the command line's
// own writer (cli/dicom_json.h), so that Result.to_json() and
// `tagwalk --format dicom-json` give the same object.
#pragma once

#include <vector>

#include "host/program/program.h"
#include "python/ext/python.h"

namespace twpy {

// A new str: the data set's object, without the line feed, public elements
// stored as UN by the VR of `dictionary`, the pixel data of `pixelSource`
// where the attributes are a call's without the pixel flag; null with a
// Python error set when there is no room.
PyObject* dicomJsonText(const hvArray* attributes, const hvArray* description,
                        const std::vector<hst::Message>& warnings, const char* dictionary,
                        const hvArray* pixelSource = nullptr);

}  // namespace twpy
