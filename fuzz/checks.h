// What every fuzz target checks after each call of the module: that the
// call left nothing behind and that its outputs have the promised shape
// (the checks of support/checks.h, which the tests share). A violation
// prints what was found and aborts, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace fuzzcheck
