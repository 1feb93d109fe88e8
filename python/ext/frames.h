// Frames as asked, for Python: the view's rule (view/view.h) behind
// tagwalk.read(frames=...) and tagwalk.frames(), which keep only the NumPy
// shaping.
#pragma once

#include "python/ext/python.h"

namespace twpy {

// Adds arrange_frames, missing_frame and frame_count to the module; false
// with a Python error set.
bool addFrameFunctions(PyObject* module);

}  // namespace twpy
