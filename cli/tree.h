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

#include "view/view.h"
#include "cli/json.h"
#include "cli/out.h"
#include "cli/text.h"
#include "host/program/program.h"
#include "view/view.h"

namespace cli {

struct TreeOptions {
    bool color = false;
    std::size_t width = 0;  // 0: lines are not cut
    bool values = true;
    std::optional<int> maxDepth;              // top-level elements are depth 0
    std::unordered_set<std::uint32_t> tags;   // group << 16 | element; empty: all
    const view::FrameRequest* frames = nullptr;     // --frames, when given
    std::size_t framesInFile = 0;             // the file's Number of Frames; 0: none
    // The call with the pixel flag, whose pixel data the tree shows, when
    // the attributes are those of a call without it (sequences kept).
    const hvArray* pixelSource = nullptr;
    bool machineLittle = true;
};

// `shortReads`: the call's short reads (shortReadsOf), so that the zeros
// behind what the file held are described, not scanned.
void writeTree(Out& out, const hvArray* attributes, const hvArray* description, const view::Keywords& keywords,
               const TreeOptions& options, const ShortReads& shortReads = {});

// --value: the values of the elements of `options.tags`, at any level
// within `options.maxDepth`, one value a line after `prefix`: text trimmed
// of its padding, decoded and escaped as in the tree (so a value never
// holds a line break or a tab), numbers one a line, other values as
// hexadecimal digits; an empty value is an empty line, a sequence none.
void writeValues(Out& out, const hvArray* attributes, const hvArray* description, const view::Keywords& keywords,
                 const TreeOptions& options, const ShortReads& shortReads, const std::string& prefix);

// The value preview of one element, at most `budget` display columns
// (0: only the fixed caps on values and bytes apply), text decoded by
// `charset` where the VR's characters follow it (none: the default
// repertoire). Safe to write to a terminal. The last `missing` bytes are
// zeros the file never held (zeroTailOf): they are not read, and the
// preview says how much of the value the file held.
std::string previewValue(std::string_view vr, const std::uint8_t* bytes, std::size_t size, bool littleEndian,
                         std::size_t budget, const view::Charset* charset = nullptr, std::size_t missing = 0);

// The value multiplicity of a value: backslash-separated values of text,
// numbers of a binary number VR, 1 for other VRs, 0 when empty. Text is
// counted in its first size - `missing` bytes only.
std::size_t valueMultiplicity(std::string_view vr, const std::uint8_t* bytes, std::size_t size,
                              std::size_t missing = 0);

}  // namespace cli
