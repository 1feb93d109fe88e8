// What every fuzz target checks after each call of the module: that the
// call left nothing behind and that its outputs have the promised shape. A
// violation prints what was found and aborts, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <string>

#include "host/program/program.h"

namespace fuzzcheck {

[[noreturn]] void fail(const std::string& what);

// Entries of /proc/self/fd.
int openDescriptors();

// Taken just before a call, with its arguments already built.
struct Before {
    int descriptors = 0;
    std::size_t arrays = 0;
};
Before beforeCall();

// After a call whose outputs the caller has inspected: destroys them, then
// demands that no call-scoped host block, no extra host array, no C-heap
// block of the module and no open file remain, that the per-call registry
// slots are clear and that slots 5 and 7 agree. `persistent` is the number
// of persistent host blocks the cached dictionary accounts for.
void afterCall(hst::CallResult& result, const Before& before, std::size_t persistent);

// After unloading the module: nothing of it may remain.
void afterUnload();

// A returned call has both outputs; an error has none and names an
// identifier of the module's catalog.
void checkOutcome(const hst::CallResult& result);

// The attribute struct array anywhere in the tree: nine fields in order,
// Nx1, numbers as double scalars, texts as char rows, Data a struct array
// or a uint8 array that is 0x0 or 1xN with N equal to Length. Walks without
// recursion. "" when sound.
std::string layoutProblems(const hvArray* attrs);

// A digest of both outputs of a call, or of its error, for comparing two
// calls that must agree.
std::string fingerprint(const hst::CallResult& result);

}  // namespace fuzzcheck
