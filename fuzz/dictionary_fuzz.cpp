// The dictionary loader under libFuzzer: the input is the dictionary text.
// Each run loads it through a call of the module on a small fixed
// implicit-VR file (fuzz/lookup_file.h), in which every element's VR is a
// lookup, then calls again with the same path (the cache must serve it and
// the outputs must not change), then with another spelling of the same
// path and the pixel flag set (a reload, and the items of the pixel data
// looked up too), and finally unloads the module, after which nothing of it
// may remain. Every call is checked as the walk target checks it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "call/call.h"
#include "fuzz/checks.h"
#include "fuzz/lookup_file.h"
#include "host/program/program.h"

namespace {

struct State {
    int dictionaryDescriptor = -1;
    int fileDescriptor = -1;
    std::string dictionaryPath;
    // The same memory file by a path that differs in its text.
    std::string dictionaryOtherPath;
    std::string filePath;
    double fileSize = 0;
};

State& state() {
    static State s;
    return s;
}

void writeAll(int descriptor, const std::uint8_t* data, std::size_t size) {
    if (ftruncate(descriptor, 0) != 0) fuzzcheck::fail("cannot empty a memory file");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(descriptor, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) fuzzcheck::fail("cannot write a memory file");
        done += static_cast<std::size_t>(n);
    }
}

hst::CallResult call(hst::Module& module, const std::string& dictionary, bool pixels, const char* machine) {
    const State& s = state();
    hst::ArrayPtr path = hst::makeString(s.filePath);
    hst::ArrayPtr size = hst::makeDouble(s.fileSize);
    hst::ArrayPtr order = hst::makeString(machine);
    hst::ArrayPtr flag = hst::makeLogical(pixels);
    hst::ArrayPtr dictionaryArg = hst::makeString(dictionary);
    return module.call({path.get(), size.get(), order.get(), flag.get(), dictionaryArg.get()});
}

// The persistent blocks a call may leave are the cached dictionary's: what
// the first call's load left, which every later load of the same text must
// match exactly.
void check(hst::CallResult& result, const fuzzcheck::Before& before, std::optional<std::size_t>& dictionaryBlocks) {
    fuzzcheck::checkOutcome(result);
    if (!dictionaryBlocks && registry.dictionary != nullptr) dictionaryBlocks = hst::memoryCounts().persistent;
    fuzzcheck::afterCall(result, before, registry.dictionary != nullptr ? *dictionaryBlocks : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    State& s = state();
    s.dictionaryDescriptor = memfd_create("tagwalk-dictionary", 0);
    s.fileDescriptor = memfd_create("tagwalk-lookups", 0);
    if (s.dictionaryDescriptor < 0 || s.fileDescriptor < 0) fuzzcheck::fail("memfd_create failed");
    s.dictionaryPath = "/proc/self/fd/" + std::to_string(s.dictionaryDescriptor);
    s.dictionaryOtherPath = "/proc/self/../self/fd/" + std::to_string(s.dictionaryDescriptor);
    s.filePath = "/proc/self/fd/" + std::to_string(s.fileDescriptor);
    const std::vector<std::uint8_t> file = lookupfile::bytes();
    writeAll(s.fileDescriptor, file.data(), file.size());
    s.fileSize = static_cast<double>(file.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    State& s = state();
    writeAll(s.dictionaryDescriptor, data, size);
    {
        hst::Module module = hst::Module::fromEntry(&hstFunction);
        std::optional<std::size_t> dictionaryBlocks;

        fuzzcheck::Before before = fuzzcheck::beforeCall();
        hst::CallResult first = call(module, s.dictionaryPath, false, "L");
        const std::string firstPrint = fuzzcheck::fingerprint(first);
        check(first, before, dictionaryBlocks);

        before = fuzzcheck::beforeCall();
        hst::CallResult again = call(module, s.dictionaryPath, false, "L");
        if (fuzzcheck::fingerprint(again) != firstPrint) {
            fuzzcheck::fail("a second call with the same dictionary path gave other outputs");
        }
        check(again, before, dictionaryBlocks);

        before = fuzzcheck::beforeCall();
        hst::CallResult reloaded = call(module, s.dictionaryOtherPath, true, "B");
        check(reloaded, before, dictionaryBlocks);

        module.unload();
        fuzzcheck::afterUnload();
    }
    return 0;
}
