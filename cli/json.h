// The lossless JSON rendering of a call: both outputs as host values, the
// warnings and console text, or the error. The README describes the format;
// tests compare against it, so it changes only on purpose.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/out.h"
#include "host/program/program.h"
#include "view/view.h"

namespace cli {

struct JsonOptions {
    bool pretty = false;
    // uint8 arrays with more elements than this are written as a digest.
    std::optional<std::uint64_t> maxValueBytes;
    // Top-level elements to write (group << 16 | element); empty: all.
    std::unordered_set<std::uint32_t> tags;
};

// One call as one JSON object, followed by a line feed.
void writeCallJson(Out& out, std::string_view file, const hst::CallResult& result, const view::Assessment& assessment,
                   const JsonOptions& options);
using view::ShortReads;
using view::shortReadsOf;
using view::zeroTailOf;

// One host value; `indent` is the nesting level it starts at when pretty.
// A Data value of an element whose read came short (by `shortReads`) is
// written as the bytes delivered and the length of the zeros behind them.
// `filterTop`: keep only the elements of `options.tags` at the top level.
void writeValueJson(Out& out, const hvArray* value, const JsonOptions& options, int indent = 0,
                    const ShortReads* shortReads = nullptr, bool filterTop = false);
// A byte string: printable ASCII as itself, every other byte as \u00XX.
void writeJsonString(Out& out, std::string_view bytes);
// Integral doubles without fraction or exponent, others in the shortest
// form that reads back to the same double.
std::string formatNumber(double value);

}  // namespace cli
