// Values, names and verdicts for Python, from the view every front stands
// on (view/view.h): the context a conversion gives each data set, an
// element's value decoded by the view's rules, the dictionary's names.
#pragma once

#include <cstdint>
#include <string>

#include "python/ext/python.h"

namespace view {
class Keywords;
}

namespace twpy {

// A data set's context: a list of [parent context or None, raw Specific
// Character Set (bytes) or None, Pixel Representation (int) or None, private
// creators {group << 8 | block: str} or None, dictionary path (bytes),
// implicit VR (bool)]. New reference; nullptr with a Python error set.
PyObject* newContext(PyObject* parent, PyObject* dictionary, bool implicitVR);

// Notes in `context` what element (group, element) with value bytes says
// about the data set; false with a Python error set.
bool noteInContext(PyObject* context, std::uint16_t group, std::uint16_t element, const std::uint8_t* bytes,
                   std::size_t size, bool little);

// The dictionary at `path`, read once (again when the file changes); none
// when it cannot be read.
const view::Keywords* keywordsFor(const std::string& path);

// (verdict, reason, notes) of a call, by the view's rule.
PyObject* verdictTuple(const hst::CallResult& result, double fileSize);

// Adds the module functions value, keyword, dictionary_vr and tags_named;
// false with a Python error set.
bool addValueFunctions(PyObject* module);

}  // namespace twpy
