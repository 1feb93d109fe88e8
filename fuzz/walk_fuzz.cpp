// The file walk under libFuzzer: the input is a file (behind a few bytes
// that choose the pixel flag, the machine order and the frame list, see
// walk_input.h), and the module is called on it through the host exactly as
// the command-line host calls it. After every call the target demands that
// nothing of the call is left (fuzz/checks.h).
//
// The file lives in a memory file, so a run costs no disk; the module opens
// it by its /proc/self/fd path like any other.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "call/call.h"
#include "dictionary/dictionary.h"
#include "fuzz/checks.h"
#include "fuzz/walk_input.h"
#include "host/program/program.h"

namespace {

struct State : fuzzcheck::WalkTarget {
    unsigned long runs = 0;
};

State& state() {
    static State s;
    return s;
}

// Unloading now and then proves that the persistent blocks counted for the
// dictionary are really released, and exercises a first load again.
const unsigned long unloadEvery = 512;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzcheck::openWalkTarget(state(), "tagwalk-walk");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    State& s = state();
    walkinput::Options options;
    const std::size_t fileStart = walkinput::decode(data, size, &options);
    fuzzcheck::writeWalkFile(state(), data + fileStart, size - fileStart);

    {
        const fuzzcheck::WalkArguments arguments = fuzzcheck::walkArguments(s, options, size - fileStart);
        const fuzzcheck::Before before = fuzzcheck::beforeCall();
        hst::CallResult result = s.module->call(arguments.list);
        fuzzcheck::checkOutcome(result);
        const std::size_t expected = registry.dictionary != nullptr ? s.dictionaryBlocks : 0;
        fuzzcheck::afterCall(result, before, expected);
    }

    if (++s.runs % unloadEvery == 0) {
        s.module->unload();
        fuzzcheck::afterUnload();
        s.module.emplace(hst::Module::fromEntry(&hstFunction));
    }
    return 0;
}
