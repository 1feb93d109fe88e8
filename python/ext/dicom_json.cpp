/*
 * Runs the command line's DICOM JSON writer into a string in memory and returns that text to
 * Python as a str.
 */
#include "python/ext/dicom_json.h"

#include <new>
#include <string>

#include "cli/dicom_json.h"
#include "cli/json.h"
#include "cli/out.h"
#include "python/ext/values.h"

namespace twpy {

PyObject* dicomJsonText(const hvArray* attributes, const hvArray* description,
                        const std::vector<hst::Message>& warnings, const char* dictionary,
                        const hvArray* pixelSource) {
    std::string text;
    try {
        cli::Out out(&text);
        cli::DicomJsonOptions options;
        // The same dictionary as the command line's, for the VR of a public element stored as UN.
        options.keywords = keywordsFor(dictionary);
        options.pixelSource = pixelSource;
        cli::writeDicomJson(out, attributes, description, cli::shortReadsOf(warnings), options);
        // Flushed before `text` is read, and inside the try because growing the string can throw
        // std::bad_alloc.
        out.flush();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The empty check comes first: back() on an empty string is undefined.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

}  // namespace twpy
