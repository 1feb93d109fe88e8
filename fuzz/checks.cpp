#include "fuzz/checks.h"

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "call/call.h"

namespace fuzzcheck {

namespace {

const char* const attributeFields[] = {"Group", "Element", "VR",       "Length",        "VM",
                                       "Name",  "Data",    "Location", "IsLittleEndian"};
const char* const fileInfoFields[] = {"Txfr", "Endian", "VR", "MachineOrder"};

bool isDoubleScalar(const hvArray* a) {
    return a != nullptr && hst::classOf(a) == HV_CLASS_DOUBLE && hst::rowsOf(a) == 1 && hst::colsOf(a) == 1;
}

bool isCharRow(const hvArray* a) {
    return a != nullptr && hst::classOf(a) == HV_CLASS_CHAR && (hst::rowsOf(a) == 1 || hst::colsOf(a) == 0);
}

bool hasFields(const hvArray* a, const char* const* names, int count) {
    if (hst::fieldCount(a) != count) return false;
    for (int f = 0; f < count; ++f) {
        if (std::strcmp(hst::fieldName(a, f), names[f]) != 0) return false;
    }
    return true;
}

// FNV-1a, 64 bits: enough to tell two outputs apart in a comparison of two
// calls on the same input.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    }
    void add(const std::string& text) {
        add(text.data(), text.size());
        add("\0", 1);
    }
    void add(double value) { add(&value, sizeof value); }
};

void digestArray(Digest& digest, const hvArray* root) {
    std::vector<const hvArray*> pending{root};
    while (!pending.empty()) {
        const hvArray* a = pending.back();
        pending.pop_back();
        if (a == nullptr) {
            digest.add("none");
            continue;
        }
        const hvClassID cls = hst::classOf(a);
        digest.add(static_cast<double>(cls));
        digest.add(static_cast<double>(hst::rowsOf(a)));
        digest.add(static_cast<double>(hst::colsOf(a)));
        const std::size_t n = hst::rowsOf(a) * hst::colsOf(a);
        if (cls == HV_CLASS_STRUCT) {
            const int fields = hst::fieldCount(a);
            for (int f = 0; f < fields; ++f) digest.add(std::string(hst::fieldName(a, f)));
            // Children are digested after the parent's fields, in reverse
            // push order; both calls walk the same way, which is all a
            // comparison needs.
            for (std::size_t i = 0; i < n; ++i) {
                for (int f = 0; f < fields; ++f) pending.push_back(hst::fieldAt(a, i, f));
            }
        } else if (cls == HV_CLASS_CHAR) {
            digest.add(hst::textOf(a));
        } else if (cls == HV_CLASS_DOUBLE) {
            digest.add(hvGetPr(a), n * sizeof(double));
        } else if (cls == HV_CLASS_UINT8) {
            // Large values are all but never compared byte by byte: their
            // first and last bytes and their size tell the calls apart.
            const auto* bytes = static_cast<const unsigned char*>(hvGetData(a));
            if (bytes != nullptr && n <= 65536) {
                digest.add(bytes, n);
            } else if (bytes != nullptr) {
                digest.add(bytes, 4096);
                digest.add(bytes + n - 4096, 4096);
            }
        }
    }
}

}  // namespace

void fail(const std::string& what) {
    std::fprintf(stderr, "\nfuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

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

Before beforeCall() {
    Before before;
    before.descriptors = openDescriptors();
    before.arrays = hst::memoryCounts().arrays;
    return before;
}

void checkOutcome(const hst::CallResult& result) {
    if (!result.ok) {
        if (result.outputs[0] || result.outputs[1]) fail("a call that raised " + result.error.identifier + " stored an output");
        // Every problem the module meets ends in one of its own identifiers;
        // anything else (the host running out of memory, say) is a fault.
        if (result.error.identifier.rfind("ravik::", 0) != 0) {
            fail("the call ended with the foreign error " + result.error.identifier + ": " + result.error.text);
        }
        return;
    }
    const hvArray* attrs = result.outputs[0].get();
    const hvArray* info = result.outputs[1].get();
    if (attrs == nullptr || info == nullptr) fail("a returned call did not store both outputs");
    const std::string problems = layoutProblems(attrs);
    if (!problems.empty()) fail("attribute array: " + problems);
    if (hst::classOf(info) != HV_CLASS_STRUCT || !hasFields(info, fileInfoFields, 4) || hst::rowsOf(info) != 1 ||
        hst::colsOf(info) != 1) {
        fail("the file description is not a 1x1 struct with Txfr, Endian, VR, MachineOrder");
    }
    for (int f = 0; f < 4; ++f) {
        if (!isCharRow(hst::fieldAt(info, 0, f))) fail(std::string("file description field ") + fileInfoFields[f] + " is not text");
    }
}

std::string layoutProblems(const hvArray* attrs) {
    std::ostringstream problems;
    std::vector<std::pair<const hvArray*, std::size_t>> pending{{attrs, 0}};
    while (!pending.empty() && problems.tellp() < 2000) {
        const hvArray* a = pending.back().first;
        const std::size_t depth = pending.back().second;
        pending.pop_back();
        const std::string where = "depth " + std::to_string(depth);
        if (a == nullptr || hst::classOf(a) != HV_CLASS_STRUCT) {
            problems << where << ": not a struct array; ";
            continue;
        }
        if (!hasFields(a, attributeFields, 9)) {
            problems << where << ": wrong fields; ";
            continue;
        }
        if (hst::colsOf(a) != 1) problems << where << ": " << hst::colsOf(a) << " columns; ";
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
                pending.emplace_back(data, depth + 1);
            } else if (hst::classOf(data) != HV_CLASS_UINT8) {
                problems << at << ": Data of class " << hst::classOf(data) << "; ";
            } else if (hst::rowsOf(data) == 0 && hst::colsOf(data) == 0) {
                // No value: any length.
            } else if (hst::rowsOf(data) != 1) {
                problems << at << ": Data " << hst::rowsOf(data) << "x" << hst::colsOf(data) << "; ";
            } else if (isDoubleScalar(length) && static_cast<double>(hst::colsOf(data)) != hvGetScalar(length)) {
                problems << at << ": Data holds " << hst::colsOf(data) << " bytes, Length says " << hvGetScalar(length) << "; ";
            }
        }
    }
    return problems.str();
}

void afterCall(hst::CallResult& result, const Before& before, std::size_t persistent) {
    result.outputs[0].reset();
    result.outputs[1].reset();
    std::ostringstream problems;
    const hst::MemoryCounts counts = hst::memoryCounts();
    if (counts.callScoped != 0) problems << counts.callScoped << " call-scoped host blocks; ";
    if (counts.arrays != before.arrays) problems << counts.arrays << " host arrays, " << before.arrays << " before; ";
    if (counts.persistent != persistent) {
        problems << counts.persistent << " persistent host blocks, the cached dictionary holds " << persistent << "; ";
    }
    if (cheapLiveBlocks() != 0) problems << cheapLiveBlocks() << " C-heap blocks; ";
    if (registry.dicom != nullptr) problems << "slot 1 (DICOM) set; ";
    if (registry.attrs != nullptr) problems << "slot 2 (attribute list) set; ";
    if (registry.levels != nullptr) problems << "slot 3 (levels) set; ";
    if (registry.frames != nullptr) problems << "slot 4 (frames) set; ";
    if (registry.requestedPath != nullptr) problems << "slot 6 (requested path) set; ";
    if ((registry.dictionary == nullptr) != (registry.loadedPath == nullptr)) problems << "slots 5 and 7 disagree; ";
    const int descriptors = openDescriptors();
    if (descriptors != before.descriptors) {
        problems << descriptors << " open file descriptors, " << before.descriptors << " before the call; ";
    }
    const std::string text = problems.str();
    if (!text.empty()) {
        fail("the call (" + (result.ok ? std::string("returned") : "raised " + result.error.identifier) +
             ") left behind: " + text);
    }
}

void afterUnload() {
    const hst::MemoryCounts counts = hst::memoryCounts();
    std::ostringstream problems;
    if (counts.persistent != 0) problems << counts.persistent << " persistent host blocks; ";
    if (counts.callScoped != 0) problems << counts.callScoped << " call-scoped host blocks; ";
    if (cheapLiveBlocks() != 0) problems << cheapLiveBlocks() << " C-heap blocks; ";
    if (registry.dictionary != nullptr || registry.loadedPath != nullptr) problems << "the dictionary cache is set; ";
    const std::string text = problems.str();
    if (!text.empty()) fail("after unloading the module: " + text);
}

std::string fingerprint(const hst::CallResult& result) {
    Digest digest;
    if (!result.ok) {
        digest.add(result.error.identifier);
        for (const msgkit::Insert& insert : result.error.inserts) {
            digest.add(insert.isText ? insert.text : std::to_string(insert.number));
        }
    } else {
        digestArray(digest, result.outputs[0].get());
        digestArray(digest, result.outputs[1].get());
    }
    for (const hst::Message& warning : result.warnings) digest.add(warning.identifier);
    digest.add(result.console);
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest.h));
    return text;
}

}  // namespace fuzzcheck

// Declared lengths of up to 4 GB are values the module allocates in full
// (zeroed, so the bytes a file never delivers cost nothing); under
// AddressSanitizer each such allocation costs half a gigabyte of shadow and
// most of a second. Beyond 64 MB, far beyond any input's size, the
// allocation fails instead, which exercises the module's release before
// its memoryAllocation error; the memory-bound test covers the large
// allocations that succeed.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
