// What every fuzz target checks after each call of the module: that the
// call left nothing behind and that its outputs have the promised shape
// (the checks of support/checks.h, which the tests share). A violation
// prints what was found and aborts, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "fuzz/walk_input.h"
#include "host/program/program.h"
#include "support/checks.h"

namespace fuzzcheck {

[[noreturn]] void fail(const std::string& what);

using support::Before;
using support::beforeCall;

// After a call whose outputs the caller has inspected: destroys them, then
// fails on anything the call left behind (support::leftBehind).
// `persistent` is the number of persistent host blocks the cached
// dictionary accounts for.
void afterCall(hst::CallResult& result, const Before& before, std::size_t persistent);

// After unloading the module: nothing of it may remain.
void afterUnload();

// A returned call has both outputs of the promised shape; an error has
// none and names an identifier of the module's catalog.
void checkOutcome(const hst::CallResult& result);

// A digest of both outputs of a call, or of its error, for comparing two
// calls that must agree.
std::string fingerprint(const hst::CallResult& result);

// What the two walk targets share: the memory file each input is written to
// (the module opens it by its /proc/self/fd path like any other file), the
// dictionary, the persistent host blocks its cache holds (measured once, by
// a load outside any fuzzed call) and the module.
struct WalkTarget {
    int fileDescriptor = -1;
    std::string filePath;
    std::string dictionaryPath;
    std::optional<hst::Module> module;
    std::size_t dictionaryBlocks = 0;
};

// Makes the memory file, finds the dictionary (TAGWALK_FUZZ_DICTIONARY or
// the build's own), measures its blocks and loads the module; fails on
// anything missing.
void openWalkTarget(WalkTarget& target, const char* memoryFileName);

// Replaces the memory file's bytes with these.
void writeWalkFile(const WalkTarget& target, const std::uint8_t* data, std::size_t size);

// The arguments the command-line host builds for the memory file: path,
// the given size, machine order, pixel flag, dictionary path, and the frame
// list only when one is given. The arrays live as long as this does.
struct WalkArguments {
    hst::ArrayPtr path, size, machine, pixels, dictionary, frames;
    std::vector<const hvArray*> list;
};
WalkArguments walkArguments(const WalkTarget& target, const walkinput::Options& options, std::size_t fileSize);

}  // namespace fuzzcheck
