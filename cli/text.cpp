/*
 * Makes text fit to print on a terminal, and measures or cuts it by code point. appendSafe copies
 * runs of harmless bytes and breaks them only for an escape, asking utf8Sequence whether a
 * sequence is valid and actsOnTerminal whether its code point may stand raw. displayWidth and
 * headColumns only tell continuation bytes from others, so they expect valid UTF-8.
 */
#include "cli/text.h"

#include <cstdint>
#include <cstring>

namespace cli {
namespace {

const char hexDigits[] = "0123456789ABCDEF";

}  // namespace

bool actsOnTerminal(std::uint32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

std::size_t utf8Sequence(const unsigned char* p, std::size_t left, std::uint32_t& code) {
    std::size_t length;
    std::uint32_t min;
    // Leads C0 and C1 could only spell codes below 0x80, and F5 and up only codes past 0x10FFFF.
    // p[0] is read before `left` is checked, so `left` must be at least 1.
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2, min = 0x80;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3, min = 0x800;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    // Keeps the lead's payload bits: E2 80 A6 starts at 2, becomes 0x80, then 0x2026.
    code = p[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would be 0) and surrogates.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

namespace {

const std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether any of the 8 bytes of `word` is a control character or past
// ASCII (below 0x20, or 0x7F and above).
bool anyNotPrintable(std::uint64_t word) {
    // Subtracting 0x20 sets the top bit of a byte below 0x20; ~word drops bytes that had it
    // already. A borrow starts only at such a low byte, so the yes or no stays right.
    std::uint64_t below = (word - 0x20 * ones) & ~word & highs;
    // Adding 1 to the low seven bits reaches the top bit only from 0x7F.
    std::uint64_t deleteOrHigh = (((word & ~highs) + ones) | word) & highs;
    return (below | deleteOrHigh) != 0;
}

}  // namespace

void appendSafe(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = text.size();
    std::size_t plain = 0;  // start of the run of bytes kept as they are
    std::size_t i = 0;
    // Printable ASCII, the common case, eight bytes at a time.
    while (size - i >= 8 && !anyNotPrintable(load8(p + i))) i += 8;
    while (i < size) {
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        std::size_t n = c >= 0x80 ? utf8Sequence(p + i, size - i, code) : 0;
        if (n && !actsOnTerminal(code)) {
            i += n;
            continue;
        }
        out.append(text.data() + plain, i - plain);
        if (n) {
            // Four digits are enough: the highest code actsOnTerminal accepts is 0x2069.
            char escaped[] = {'\\', 'u', hexDigits[code >> 12 & 0xF], hexDigits[code >> 8 & 0xF],
                              hexDigits[code >> 4 & 0xF], hexDigits[code & 0xF]};
            out.append(escaped, sizeof escaped);
            i += n;
        } else {
            if (c == '\n') {
                out.append("\\n");
            } else if (c == '\r') {
                out.append("\\r");
            } else if (c == '\t') {
                out.append("\\t");
            } else {
                char escaped[] = {'\\', 'x', hexDigits[c >> 4], hexDigits[c & 0xF]};
                out.append(escaped, sizeof escaped);
            }
            // Only one byte is consumed, so a valid character right after a broken lead is still
            // kept.
            ++i;
        }
        plain = i;
    }
    out.append(text.data() + plain, size - plain);
}

std::string safeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendSafe(out, text);
    return out;
}

std::size_t displayWidth(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = text.size(), columns = size, i = 0;
    // Every byte but a continuation byte (10xxxxxx) starts a column.
    for (; size - i >= 8; i += 8) {
        std::uint64_t word = load8(p + i);
        // The shift brings bit 6 under bit 7, leaving one bit for each 10xxxxxx byte: C3 A9 counts
        // as one column, not two.
        columns -= static_cast<std::size_t>(__builtin_popcountll(word & ~(word << 1) & highs));
    }
    for (; i < size; ++i) columns -= (p[i] & 0xC0) == 0x80;
    return columns;
}

std::string_view headColumns(std::string_view text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Cuts where the next character starts, so no sequence is split.
        if (seen == columns) return text.substr(0, i);
        ++seen;
    }
    return text;
}

}  // namespace cli
