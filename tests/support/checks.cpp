/*
 * Judges a call from the outside, by the shape of its two outputs and by what is still alive once
 * they are destroyed. beforeCall takes a snapshot, and leftBehind later sets fresh counts against
 * that snapshot and against the share of the cached dictionary that the caller passes in.
 * leftAfterUnload has no snapshot and expects plain zeros. The counts and the registry are
 * process-wide, so whatever else a test creates or releases between snapshot and check shows up as
 * a problem of the call.
 */
#include "support/checks.h"

#include <dirent.h>

#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "call/call.h"

namespace support {

// layoutProblems addresses these fields by position: 0, 1, 3, 7 and 8 as numbers, 2, 4 and 5 as
// texts, 6 as Data. A change of order here must be matched in those index lists, and a change of
// length in the count passed to wrongFields.
static const char* const attributeFields[] = {"Group", "Element", "VR",       "Length",        "VM",
                                              "Name",  "Data",    "Location", "IsLittleEndian"};
static const char* const fileInfoFields[] = {"Txfr", "Endian", "VR", "MachineOrder"};

// The descriptor that opendir itself holds is counted too, so three open files give 4. That extra
// one is in both counts that leftBehind compares and cancels out. Where the directory cannot be
// opened the result is 0.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

// Null is answered with false, so an unset field is reported like one of the wrong class and is
// not read.
static bool isDoubleScalar(const hvArray* a) {
    return a != nullptr && hst::classOf(a) == HV_CLASS_DOUBLE && hst::rowsOf(a) == 1 && hst::colsOf(a) == 1;
}

static bool isCharRow(const hvArray* a) {
    // An empty text may come as 0x0 or 1x0; either is a char array.
    return a != nullptr && hst::classOf(a) == HV_CLASS_CHAR && (hst::rowsOf(a) == 1 || hst::colsOf(a) == 0);
}

// "" when the struct has exactly these fields in this order, else its list.
static std::string wrongFields(const hvArray* a, const char* const* names, int count) {
    // The counts are compared first, so the loop never asks for a name beyond the struct's last
    // field.
    bool same = hst::fieldCount(a) == count;
    for (int f = 0; same && f < count; ++f) same = std::strcmp(hst::fieldName(a, f), names[f]) == 0;
    if (same) return "";
    std::string text;
    for (int f = 0; f < hst::fieldCount(a); ++f) text += std::string(f ? "," : "") + hst::fieldName(a, f);
    return "fields (" + text + ")";
}

std::string layoutProblems(const hvArray* attrs) {
    std::ostringstream problems;
    std::vector<std::pair<const hvArray*, std::size_t>> pending{{attrs, 0}};
    // The limit is tested between arrays, not between elements, so the text can run past 4000
    // characters. Stopping early cannot hide a failure, because by then the text is not empty.
    while (!pending.empty() && problems.tellp() < 4000) {
        const hvArray* a = pending.back().first;
        const std::size_t depth = pending.back().second;
        pending.pop_back();
        const std::string where = "depth " + std::to_string(depth);
        if (a == nullptr || hst::classOf(a) != HV_CLASS_STRUCT) {
            problems << where << ": not a struct array; ";
            continue;
        }
        const std::string fields = wrongFields(a, attributeFields, 9);
        // With other fields the positions used below would read the wrong values, so the array is
        // skipped together with everything under it.
        if (!fields.empty()) {
            problems << where << ": " << fields << "; ";
            continue;
        }
        if (hst::colsOf(a) != 1) problems << where << ": " << hst::colsOf(a) << " columns; ";
        // A wrong column count is reported but the elements are still checked, all rows times
        // columns of them. A 0x1 array passes with nothing to check, while 0x0 is reported for its
        // 0 columns.
        const std::size_t n = hst::rowsOf(a) * hst::colsOf(a);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string at = where + " element " + std::to_string(i);
            for (int f : {0, 1, 3, 7, 8}) {
                if (!isDoubleScalar(hst::fieldAt(a, i, f))) problems << at << ": " << attributeFields[f] << " not a double scalar; ";
            }
            for (int f : {2, 4, 5}) {
                if (!isCharRow(hst::fieldAt(a, i, f))) problems << at << ": " << attributeFields[f] << " not a char row; ";
            }
            const hvArray* data = hst::fieldAt(a, i, 6);
            const hvArray* length = hst::fieldAt(a, i, 3);
            if (data == nullptr) {
                problems << at << ": Data unset; ";
            } else if (hst::classOf(data) == HV_CLASS_STRUCT) {
                // Length is not compared for nested elements. The child array waits on the stack
                // and is held to the same rules one level deeper.
                pending.emplace_back(data, depth + 1);
            } else if (hst::classOf(data) != HV_CLASS_UINT8) {
                problems << at << ": Data of class " << hst::classOf(data) << "; ";
            } else if (hst::rowsOf(data) == 0 && hst::colsOf(data) == 0) {
                // No value: any length.
            } else if (hst::rowsOf(data) != 1) {
                problems << at << ": Data " << hst::rowsOf(data) << "x" << hst::colsOf(data) << "; ";
            } else if (isDoubleScalar(length) && static_cast<double>(hst::colsOf(data)) != hvGetScalar(length)) {
                // Length is compared only when it is a double scalar; otherwise it was already
                // reported above. A 1x6 Data with Length 8 ends here, and so does a 1x0 Data
                // unless its Length is 0.
                problems << at << ": Data holds " << hst::colsOf(data) << " bytes, Length says " << hvGetScalar(length) << "; ";
            }
        }
    }
    return problems.str();
}

std::string fileInfoProblems(const hvArray* info) {
    if (info == nullptr || hst::classOf(info) != HV_CLASS_STRUCT) return "the file description is not a struct";
    std::ostringstream problems;
    const std::string fields = wrongFields(info, fileInfoFields, 4);
    if (!fields.empty()) return "file description " + fields;
    if (hst::rowsOf(info) != 1 || hst::colsOf(info) != 1) {
        problems << "file description " << hst::rowsOf(info) << "x" << hst::colsOf(info) << "; ";
    }
    // An empty struct can have the right field names and still no element to read, so only its
    // size is reported. Of several elements just the first is looked at.
    if (hst::rowsOf(info) * hst::colsOf(info) > 0) {
        for (int f = 0; f < 4; ++f) {
            if (!isCharRow(hst::fieldAt(info, 0, f))) problems << "file description field " << fileInfoFields[f] << " not text; ";
        }
    }
    return problems.str();
}

Before beforeCall() {
    Before before;
    before.descriptors = openDescriptors();
    before.arrays = hst::memoryCounts().arrays;
    return before;
}

std::string leftBehind(const Before& before, const DictionaryHolds& dictionary) {
    std::ostringstream problems;
    const hst::MemoryCounts counts = hst::memoryCounts();
    if (counts.callScoped != 0) problems << counts.callScoped << " call-scoped host blocks; ";
    // Any difference counts, so destroying an array that was alive at the snapshot is reported as
    // well as leaving a new one.
    if (counts.arrays != before.arrays) {
        problems << counts.arrays << " host arrays alive, " << before.arrays << " before the call; ";
    }
    // Equality is required here and for the C heap: if the dictionary holds 100 blocks, 98 alive
    // is as wrong as 102.
    if (static_cast<long>(counts.persistent) != dictionary.persistent) {
        problems << counts.persistent << " persistent host blocks, the cached dictionary holds " << dictionary.persistent
                 << "; ";
    }
    if (heapLiveBlocks() != dictionary.heap) {
        problems << heapLiveBlocks() << " C-heap blocks, the cached dictionary holds " << dictionary.heap << "; ";
    }
    if (registry.dicom != nullptr) problems << "registry.dicom set; ";
    if (registry.attrs != nullptr) problems << "registry.attrs set; ";
    if (registry.levels != nullptr) problems << "registry.levels set; ";
    if (registry.frames != nullptr) problems << "registry.frames set; ";
    if (registry.requestedPath != nullptr) problems << "registry.requestedPath set; ";
    // Both null means nothing is cached and both set means a complete cache. One without the other
    // is a dictionary without its path, or a path without its dictionary.
    if ((registry.dictionary == nullptr) != (registry.loadedPath == nullptr)) problems << "registry.dictionary and registry.loadedPath disagree; ";
    const int descriptors = openDescriptors();
    if (descriptors != before.descriptors) {
        problems << descriptors << " open file descriptors, " << before.descriptors << " before the call; ";
    }
    return problems.str();
}

std::string leftAfterUnload() {
    std::ostringstream problems;
    const hst::MemoryCounts counts = hst::memoryCounts();
    if (counts.persistent != 0) problems << counts.persistent << " persistent host blocks; ";
    if (counts.callScoped != 0) problems << counts.callScoped << " call-scoped host blocks; ";
    if (heapLiveBlocks() != 0) problems << heapLiveBlocks() << " C-heap blocks; ";
    if (registry.dictionary != nullptr || registry.loadedPath != nullptr) problems << "the dictionary cache is set; ";
    return problems.str();
}

}  // namespace support
