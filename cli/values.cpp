/*
 * Turns attribute struct arrays and raw value bytes into numbers and text. AttrFields looks the
 * field numbers up once, and numberAt and textAt then use them for element after element.
 * valueKind decides how a value's bytes divide and, for numbers, how far apart they lie;
 * appendNumber builds one of them with readUnsigned and hands it to the append function for its
 * type. The byte readers take a bare pointer and do not check where the buffer ends, so the caller
 * must.
 */
#include "cli/values.h"

#include <charconv>
#include <cstring>

#include "host/program/program.h"

namespace cli {

// The array itself is not kept. The numbers fit arrays with the same field order, and a missing
// field's -1 is accepted by numberAt and textAt.
AttrFields::AttrFields(const hvArray* array)
    : group(hst::fieldNumber(array, "Group")),
      element(hst::fieldNumber(array, "Element")),
      vr(hst::fieldNumber(array, "VR")),
      length(hst::fieldNumber(array, "Length")),
      data(hst::fieldNumber(array, "Data")),
      location(hst::fieldNumber(array, "Location")),
      little(hst::fieldNumber(array, "IsLittleEndian")) {}

double numberAt(const hvArray* array, std::size_t index, int field) {
    if (field < 0) return 0;
    const hvArray* value = hst::fieldAt(array, index, field);
    // The class and the count are checked before the data is read, since an empty array has no
    // first double. A stored 0 and an absent value look the same to the caller.
    if (!value || hst::classOf(value) != HV_CLASS_DOUBLE || hst::rowsOf(value) * hst::colsOf(value) == 0) return 0;
    return hvGetPr(value)[0];
}

std::string textAt(const hvArray* array, std::size_t index, int field) {
    if (field < 0) return "";
    const hvArray* value = hst::fieldAt(array, index, field);
    return value && hst::classOf(value) == HV_CLASS_CHAR ? hst::textOf(value) : "";
}

// numberSize is written only when the result is number; for other kinds it keeps whatever the
// caller had in it.
ValueKind valueKind(std::string_view vr, std::size_t& numberSize) {
    if (vr.size() != 2) return ValueKind::bytes;
    // One switch on the two letters instead of a chain of comparisons.
    switch (vr[0] << 8 | vr[1]) {
    case 'A' << 8 | 'E': case 'A' << 8 | 'S': case 'C' << 8 | 'S': case 'D' << 8 | 'A': case 'D' << 8 | 'S':
    case 'D' << 8 | 'T': case 'I' << 8 | 'S': case 'L' << 8 | 'O': case 'P' << 8 | 'N': case 'S' << 8 | 'H':
    case 'T' << 8 | 'M': case 'U' << 8 | 'C': case 'U' << 8 | 'I':
        return ValueKind::splitText;
    case 'L' << 8 | 'T': case 'S' << 8 | 'T': case 'U' << 8 | 'T': case 'U' << 8 | 'R':
        return ValueKind::wholeText;
    case 'U' << 8 | 'S': case 'S' << 8 | 'S':
        numberSize = 2;
        return ValueKind::number;
    // AT counts as one 4-byte number although it is two 16-bit halves.
    case 'U' << 8 | 'L': case 'S' << 8 | 'L': case 'F' << 8 | 'L': case 'A' << 8 | 'T':
        numberSize = 4;
        return ValueKind::number;
    case 'F' << 8 | 'D': case 'S' << 8 | 'V': case 'U' << 8 | 'V':
        numberSize = 8;
        return ValueKind::number;
    default:
        return ValueKind::bytes;
    }
}

std::uint64_t readUnsigned(const std::uint8_t* p, std::size_t size, bool little) {
    std::uint64_t value = 0;
    // Takes the most significant byte first, so the host's byte order and the alignment of p do
    // not matter. Little endian 34 12 reads p[1], then p[0], giving 0x1234. Above 8 bytes the top
    // ones would be shifted out.
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | p[little ? size - 1 - i : i];
    return value;
}

void appendUnsigned(std::string& out, std::uint64_t value) {
    char text[24];
    // to_chars writes no terminating NUL, so the length comes from the end pointer. The longest
    // 64-bit number takes 20 characters.
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void appendSigned(std::string& out, std::int64_t value) {
    char text[24];
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void appendReal(std::string& out, double value) {
    char text[32];
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

// Kept apart from the double overload because the shortest text depends on the type: 0.1f gives
// 0.1 here, but 0.10000000149011612 once widened to double.
void appendReal(std::string& out, float value) {
    char text[32];
    out.append(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
}

void appendTag(std::string& out, std::uint16_t group, std::uint16_t element) {
    const char digits[] = "0123456789ABCDEF";
    char text[11] = {'(', 0, 0, 0, 0, ',', 0, 0, 0, 0, ')'};
    for (int i = 0; i < 4; ++i) {
        text[1 + i] = digits[group >> (12 - 4 * i) & 0xF];
        text[6 + i] = digits[element >> (12 - 4 * i) & 0xF];
    }
    out.append(text, sizeof text);
}

// Needs a two-letter VR that valueKind calls number, and that many bytes at p. FD has no case of
// its own and is what the default reads.
void appendNumber(std::string& out, std::string_view vr, const std::uint8_t* p, bool little) {
    switch (vr[0] << 8 | vr[1]) {
    case 'U' << 8 | 'S': appendUnsigned(out, readUnsigned(p, 2, little)); return;
    // The narrowing cast restores the sign: FF FF is 65535 unsigned and becomes -1.
    case 'S' << 8 | 'S': appendSigned(out, static_cast<std::int16_t>(readUnsigned(p, 2, little))); return;
    case 'U' << 8 | 'L': appendUnsigned(out, readUnsigned(p, 4, little)); return;
    case 'S' << 8 | 'L': appendSigned(out, static_cast<std::int32_t>(readUnsigned(p, 4, little))); return;
    case 'U' << 8 | 'V': appendUnsigned(out, readUnsigned(p, 8, little)); return;
    case 'S' << 8 | 'V': appendSigned(out, static_cast<std::int64_t>(readUnsigned(p, 8, little))); return;
    case 'A' << 8 | 'T':
        // Each half is swapped on its own. Little endian E0 7F 10 00 gives (7FE0,0010); read as
        // one 4-byte number, the element would land in front of the group.
        appendTag(out, static_cast<std::uint16_t>(readUnsigned(p, 2, little)),
                  static_cast<std::uint16_t>(readUnsigned(p + 2, 2, little)));
        return;
    case 'F' << 8 | 'L': {
        auto bits = static_cast<std::uint32_t>(readUnsigned(p, 4, little));
        float value;
        // Copies the bit pattern; a cast would convert the integer instead, making 0x3F800000
        // 1065353216 rather than 1.
        std::memcpy(&value, &bits, 4);
        appendReal(out, value);
        return;
    }
    default: {
        std::uint64_t bits = readUnsigned(p, 8, little);
        double value;
        std::memcpy(&value, &bits, 8);
        appendReal(out, value);
        return;
    }
    }
}

// The result points into the caller's text and lives no longer than it. Text that is all padding
// comes back empty.
std::string_view trimText(std::string_view text, bool leading) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    while (leading && !text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

}  // namespace cli
