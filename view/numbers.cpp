/*
 * Decodes binary values of either byte order and appends them to strings as text. readUnsigned()
 * assembles the bytes, and readNumber() and appendNumber() reinterpret the result by type, the
 * first as a double, the second as exact text.
 */
#include "view/view.h"

#include <charconv>
#include <cstring>


namespace view {

std::uint64_t readUnsigned(const std::uint8_t* p, std::size_t size, bool little) {
    std::uint64_t value = 0;
    // Takes the most significant byte first: 34 12 read as little endian gives 0x1234. A size
    // above 8 would push the leading bytes out.
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | p[little ? size - 1 - i : i];
    return value;
}

double readNumber(const VrInfo& info, const std::uint8_t* p, bool little) {
    std::uint64_t bits = readUnsigned(p, info.numberSize, little);
    switch (info.number) {
    case NumberType::signedInteger:
        switch (info.numberSize) {
        // Narrowing to the stored width brings back the sign: 0xFFFE becomes -2 and not 65534.
        case 2: return static_cast<std::int16_t>(bits);
        case 4: return static_cast<std::int32_t>(bits);
        // A double holds integers exactly only up to 2^53; larger 64-bit values are rounded here,
        // but not in appendNumber().
        default: return static_cast<double>(static_cast<std::int64_t>(bits));
        }
    case NumberType::real:
        if (info.numberSize == 4) {
            float value;
            auto word = static_cast<std::uint32_t>(bits);
            std::memcpy(&value, &word, 4);
            return value;
        } else {
            double value;
            std::memcpy(&value, &bits, 8);
            return value;
        }
    case NumberType::tag:
        // A tag is two 16-bit numbers, each in the given byte order. Little-endian 28 00 10 00 is
        // 0x00280010; read as one 32-bit number the halves would be swapped.
        return static_cast<double>(readUnsigned(p, 2, little) << 16 | readUnsigned(p + 2, 2, little));
    default:
        return static_cast<double>(bits);
    }
}

void appendUnsigned(std::string& out, std::uint64_t value) {
    // The longest 64-bit value takes 20 characters, so to_chars can't run out of room.
    char text[24];
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void appendSigned(std::string& out, std::int64_t value) {
    char text[24];
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void appendReal(std::string& out, double value) {
    char text[32];
    // Without a precision to_chars writes the shortest text that reads back as the same value.
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

// Kept apart from the double version: 0.1f gives 0.1 here, but widened to double it would give
// 0.10000000149011612.
void appendReal(std::string& out, float value) {
    char text[32];
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void appendTag(std::string& out, std::uint16_t group, std::uint16_t element) {
    const char digits[] = "0123456789ABCDEF";
    char text[11] = {'(', 0, 0, 0, 0, ',', 0, 0, 0, 0, ')'};
    for (int i = 0; i < 4; ++i) {
        // Shifts of 12, 8, 4 and 0 pick the hex digits from the left, so leading zeros stay:
        // 0x0028 gives 0028.
        text[1 + i] = digits[group >> (12 - 4 * i) & 0xF];
        text[6 + i] = digits[element >> (12 - 4 * i) & 0xF];
    }
    out.append(text, sizeof text);
}

void appendNumber(std::string& out, std::string_view vr, const std::uint8_t* p, bool little) {
    // Packs the two letters into one integer to switch on, so vr must have at least two
    // characters.
    switch (vr[0] << 8 | vr[1]) {
    case 'U' << 8 | 'S': appendUnsigned(out, readUnsigned(p, 2, little)); return;
    case 'S' << 8 | 'S': appendSigned(out, static_cast<std::int16_t>(readUnsigned(p, 2, little))); return;
    case 'U' << 8 | 'L': appendUnsigned(out, readUnsigned(p, 4, little)); return;
    case 'S' << 8 | 'L': appendSigned(out, static_cast<std::int32_t>(readUnsigned(p, 4, little))); return;
    case 'U' << 8 | 'V': appendUnsigned(out, readUnsigned(p, 8, little)); return;
    case 'S' << 8 | 'V': appendSigned(out, static_cast<std::int64_t>(readUnsigned(p, 8, little))); return;
    case 'A' << 8 | 'T':
        appendTag(out, static_cast<std::uint16_t>(readUnsigned(p, 2, little)),
                  static_cast<std::uint16_t>(readUnsigned(p + 2, 2, little)));
        return;
    case 'F' << 8 | 'L': {
        auto bits = static_cast<std::uint32_t>(readUnsigned(p, 4, little));
        float value;
        std::memcpy(&value, &bits, 4);
        appendReal(out, value);
        return;
    }
    // Any VR not listed is read as an 8-byte double, so p must have 8 bytes for it.
    default: {
        std::uint64_t bits = readUnsigned(p, 8, little);
        double value;
        std::memcpy(&value, &bits, 8);
        appendReal(out, value);
        return;
    }
    }
}

std::string_view trimText(std::string_view text, bool leading) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    while (leading && !text.empty() && text.front() == ' ') text.remove_prefix(1);
    // The result is a view into the caller's text. NULs are cut only at the end, and leading
    // spaces only on request.
    return text;
}

}  // namespace view
