// The file walk with a fault from outside the file's bytes: the input also
// chooses which read of the file fails, ends early or finds the file cut,
// how, and how much the file grows (tests/faults/shim.h). Every input is
// walked twice, clean and with the fault, and the two must agree: an
// interrupted read or bytes appended during the call change nothing; a
// failed read either was never reached or ends the call with readFailed
// naming its error; a read that ends early or a file cut gives the clean
// result, an error, or a success with a shortImport warning. Never a
// success with other data and no word.
//
//   byte 0   the read that fails or before which the file grows (1 the
//            first; 0 none)
//   byte 1   bits 0-2: none, EIO, EINTR, ENOSPC, the read ends early, the
//            file is cut where the read starts (6 and 7: none); bits 3-7:
//            the growth, in 2 KiB, of empty items appended before that read
//   the rest the walk target's input (walk_input.h)

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "call/call.h"
#include "dictionary/dictionary.h"
#include "faults/shim.h"
#include "fuzz/checks.h"
#include "fuzz/walk_input.h"
#include "host/program/program.h"

namespace {

struct State : fuzzcheck::WalkTarget {
};

State& state() {
    static State s;
    return s;
}


// One call as the command-line host makes it, checked for what it left.
std::string walk(const walkinput::Options& options, std::size_t fileSize, hst::CallResult* kept) {
    State& s = state();
    const fuzzcheck::WalkArguments arguments = fuzzcheck::walkArguments(s, options, fileSize);
    const fuzzcheck::Before before = fuzzcheck::beforeCall();
    hst::CallResult result = s.module->call(arguments.list);
    fuzzcheck::checkOutcome(result);
    const std::string print = fuzzcheck::fingerprint(result);
    if (kept) {
        kept->ok = result.ok;
        kept->error = result.error;
        kept->warnings = result.warnings;
    }
    const std::size_t expected = registry.dictionary != nullptr ? s.dictionaryBlocks : 0;
    fuzzcheck::afterCall(result, before, expected);
    return print;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzcheck::openWalkTarget(state(), "tagwalk-fault");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    State& s = state();
    const long nth = data[0];
    static const int errors[8] = {0, EIO, EINTR, ENOSPC, TAGWALK_FAULT_EARLY_END, TAGWALK_FAULT_SHRINK, 0, 0};
    const int error = errors[data[1] & 7];
    const long grow = static_cast<long>(data[1] >> 3) * 2048;
    walkinput::Options options;
    const std::size_t fileStart = 2 + walkinput::decode(data + 2, size - 2, &options);
    const std::size_t fileSize = size - fileStart;

    fuzzcheck::writeWalkFile(state(), data + fileStart, fileSize);
    tagwalkFaultArm(s.filePath.c_str(), 0, 0, 0);
    const std::string clean = walk(options, fileSize, nullptr);
    const long reads = tagwalkFaultReads();
    tagwalkFaultDisarm();

    if (nth == 0 || (error == 0 && grow == 0)) return 0;
    fuzzcheck::writeWalkFile(state(), data + fileStart, fileSize);
    tagwalkFaultArm(s.filePath.c_str(), nth, error, grow);
    hst::CallResult faulted;
    const std::string print = walk(options, fileSize, &faulted);
    tagwalkFaultDisarm();

    const bool struck = nth <= reads;
    if (error < 0) {
        if (print == clean || !faulted.ok) return 0;
        for (const hst::Message& warning : faulted.warnings) {
            if (warning.identifier == "ravik::tagwalk::shortImport") return 0;
        }
        fuzzcheck::fail(std::string(error == TAGWALK_FAULT_SHRINK ? "a file cut at read " : "an early end at read ") +
                        std::to_string(nth) + " of " + std::to_string(reads) +
                        " gave a success with other data and no shortImport");
    }
    if (error == 0 || error == EINTR || !struck) {
        if (print != clean) {
            fuzzcheck::fail("the fault changed the result: read " + std::to_string(nth) + " of " +
                            std::to_string(reads) + ", error " + std::to_string(error) + ", growth " +
                            std::to_string(grow) + (faulted.ok ? "" : ", error " + faulted.error.identifier));
        }
        return 0;
    }
    if (faulted.ok) fuzzcheck::fail("a failed read gave a success (read " + std::to_string(nth) + ")");
    if (faulted.error.identifier != "ravik::tagwalk::readFailed" || faulted.error.inserts.size() != 2 ||
        faulted.error.inserts[1].text != std::strerror(error)) {
        fuzzcheck::fail("a failed read ended with " + faulted.error.identifier + ": " + faulted.error.text);
    }
    return 0;
}
