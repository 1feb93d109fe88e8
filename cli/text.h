// Text that is safe on a terminal, and its width in columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Appends `text` so that nothing in it can act on a terminal: printable
// ASCII and valid UTF-8 as they are; tab, line feed and carriage return as
// \t \n \r; other C0 controls, DEL and bytes that are not UTF-8 as \xNN;
// C1 controls, bidirectional controls and the line and paragraph
// separators, which reorder or restyle what follows, as \uNNNN.
void appendSafe(std::string& out, std::string_view text);
std::string safeText(std::string_view text);

// Whether a code point acts on a terminal when written raw: C0 and C1
// controls (U+0080..U+009F; 0x9B alone is CSI on many terminals), DEL, the
// bidirectional embeddings, overrides, isolates and marks, and the line and
// paragraph separators.
bool actsOnTerminal(std::uint32_t code);

// Length and code point of a valid UTF-8 sequence starting at p (at most
// `left` bytes), or 0 when none starts there.
std::size_t utf8Sequence(const unsigned char* p, std::size_t left, std::uint32_t& code);

// Display columns of UTF-8 text (code points).
std::size_t displayWidth(std::string_view text);

// The longest head of UTF-8 text that fits `columns` columns.
std::string_view headColumns(std::string_view text, std::size_t columns);

}  // namespace cli
