// The readable tree: one element a line, items and delimiters indented
// under their sequence, values decoded for display only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/keywords.h"
#include "cli/out.h"
#include "host/program/program.h"

namespace cli {

struct TreeOptions {
    bool color = false;
    std::size_t width = 120;  // 0: lines are not cut
    bool values = true;
    std::optional<int> maxDepth;              // top-level elements are depth 0
    std::unordered_set<std::uint32_t> tags;   // group << 16 | element; empty: all
    std::size_t frameCount = 0;               // frame numbers passed to the call
    bool machineLittle = true;
};

void writeTree(Out& out, const hvArray* attributes, const hvArray* description, const Keywords& keywords,
               const TreeOptions& options);

// The value preview of one element, at most `budget` display columns
// (0: only the fixed caps on values and bytes apply).
std::string previewValue(std::string_view vr, const std::uint8_t* bytes, std::size_t size, bool littleEndian,
                         std::size_t budget);

// The entry sizes of a packed run of (FFFE,E000) entries with 8-byte
// headers in the given byte order, when the headers chain exactly to the end
// of the buffer; none otherwise.
std::optional<std::vector<std::uint32_t>> walkEntries(const std::uint8_t* bytes, std::size_t size,
                                                      bool littleEndian);

// Display columns of UTF-8 text (code points).
std::size_t displayWidth(std::string_view text);

}  // namespace cli
