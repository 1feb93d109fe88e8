#include "fuzz/checks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "call/call.h"
#include "dictionary/dictionary.h"


namespace fuzzcheck {

namespace {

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
    const std::string problems = support::layoutProblems(attrs);
    if (!problems.empty()) fail("attribute array: " + problems);
    const std::string infoProblems = support::fileInfoProblems(info);
    if (!infoProblems.empty()) fail(infoProblems);
}

void afterCall(hst::CallResult& result, const Before& before, std::size_t persistent) {
    result.outputs[0].reset();
    result.outputs[1].reset();
    const std::string text = support::leftBehind(before, {static_cast<long>(persistent), 0});
    if (!text.empty()) {
        fail("the call (" + (result.ok ? std::string("returned") : "raised " + result.error.identifier) +
             ") left behind: " + text);
    }
}

void afterUnload() {
    const std::string text = support::leftAfterUnload();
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

void openWalkTarget(WalkTarget& target, const char* memoryFileName) {
    target.fileDescriptor = memfd_create(memoryFileName, 0);
    if (target.fileDescriptor < 0) fail("memfd_create failed");
    target.filePath = "/proc/self/fd/" + std::to_string(target.fileDescriptor);
    const char* dictionary = std::getenv("TAGWALK_FUZZ_DICTIONARY");
    target.dictionaryPath = dictionary != nullptr ? dictionary : TAGWALK_BINARY_DIR "/share/tagwalk/dicom.dic";
    if (access(target.dictionaryPath.c_str(), R_OK) != 0) {
        fail("the dictionary " + target.dictionaryPath + " cannot be read (set TAGWALK_FUZZ_DICTIONARY)");
    }
    {
        hst::Module measure = hst::Module::fromEntry(&hstFunction);
        const std::size_t before = hst::memoryCounts().persistent;
        hst::CallResult loaded = measure.run([&] { ensureDictionary(target.dictionaryPath.c_str()); });
        if (!loaded.ok) fail("cannot load the dictionary: " + loaded.error.text);
        target.dictionaryBlocks = hst::memoryCounts().persistent - before;
        measure.unload();
        afterUnload();
    }
    target.module.emplace(hst::Module::fromEntry(&hstFunction));
}

void writeWalkFile(const WalkTarget& target, const std::uint8_t* data, std::size_t size) {
    if (ftruncate(target.fileDescriptor, 0) != 0) fail("cannot empty the memory file");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(target.fileDescriptor, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) fail("cannot write the memory file");
        done += static_cast<std::size_t>(n);
    }
}

WalkArguments walkArguments(const WalkTarget& target, const walkinput::Options& options, std::size_t fileSize) {
    WalkArguments a;
    a.path = hst::makeString(target.filePath);
    a.size = hst::makeDouble(static_cast<double>(fileSize));
    a.machine = hst::makeString(options.bigEndianMachine ? "B" : "L");
    a.pixels = hst::makeLogical(options.pixels);
    a.dictionary = hst::makeString(target.dictionaryPath);
    a.list = {a.path.get(), a.size.get(), a.machine.get(), a.pixels.get(), a.dictionary.get()};
    if (options.frames != walkinput::Frames::none) {
        a.frames = hst::makeDoubleRow(options.frameNumbers);
        a.list.push_back(a.frames.get());
    }
    return a;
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
