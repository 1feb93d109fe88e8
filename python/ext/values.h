// Values, names and verdicts for Python, from the view every front stands
// on (view/view.h): the context a conversion gives each data set, an
// element's value decoded by the view's rules, the dictionary's names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "python/ext/element.h"
#include "python/ext/python.h"

namespace view {
class Charset;
class Keywords;
}

namespace twpy {

// What one data set's elements say about its values, gathered as a call
// is converted (owned references, none where nothing was said).
struct DataSetNotes {
    PyObject* charset;              // the raw Specific Character Set, bytes
    PyObject* pixelRepresentation;  // int
    PyObject* creators;             // private creators {group << 8 | block: bytes}
};

// Notes what element (group, element) with value bytes says about its data
// set; false with a Python error set.
bool noteInDataSet(DataSetNotes& notes, std::uint16_t group, std::uint16_t element, const std::uint8_t* bytes,
                   std::size_t size, bool little);

// Lets go of what `notes` holds.
void releaseNotes(DataSetNotes& notes);

// A data set's context: a list of [parent context or None, raw Specific
// Character Set (bytes) or None, Pixel Representation (int) or None, private
// creators {group << 8 | block: bytes} or None, dictionary path (bytes),
// implicit VR (bool)], its middle three from `notes`. New reference; nullptr
// with a Python error set.
PyObject* newContext(PyObject* parent, PyObject* dictionary, bool implicitVR, const DataSetNotes& notes);

// The dictionary at `path`, read once (again when the file changes); none
// when it cannot be read.
const view::Keywords* keywordsFor(const std::string& path);

// The VR `e` is shown and decoded by, settled in its data set's context
// (view::settleVR), and whether it is the dictionary's VR of a public
// element stored as UN: what Element.value and the index's cells decode
// by. False with a Python error set.
bool settledVR(ElementObject* e, std::string& vr, bool& fromDictionary);

// The character set of `e`'s data set; none for the default repertoire.
const view::Charset* charsetOf(ElementObject* e);

// The bytes of a value the file delivered (the zeros of a short read left
// off); `bytes` none when it has no uint8 value. Valid while the element
// lives and `copy` (a contiguous copy, when one was needed) is held.
struct ValueBytes {
    struct Release {
        void operator()(PyObject* object) const { Py_XDECREF(object); }
    };
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::unique_ptr<PyObject, Release> copy;
};
// False with a Python error set.
bool valueBytesOf(ElementObject* e, ValueBytes& out);

// (verdict, reason, notes) of a call, by the view's rule.
PyObject* verdictTuple(const hst::CallResult& result, double fileSize, bool mayHoldUndefinedLengthUN);

// Adds the module functions value, keyword, dictionary_vr and tags_named;
// false with a Python error set.
bool addValueFunctions(PyObject* module);

}  // namespace twpy
