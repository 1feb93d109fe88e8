/*
 * Looks up how to decode a DICOM value representation from its two-letter code. The descriptions
 * sit in a constant table, and a second table, computed from it at compile time, turns a letter
 * pair directly into a row number, so a lookup needs no search. Codes that are malformed or not
 * listed get a shared fallback description. Results are references to constants with static
 * storage, so callers may keep them.
 */
#include "view/view.h"

namespace view {
namespace {

using K = ValueKind;
using N = NumberType;

// Every VR a front decodes: its kind, number or word size, number type,
// whether the character set governs it, and its explicit-VR header size.
struct Row {
    char name[3];
    VrInfo info;
};
constexpr Row rows[] = {
    {"AE", {K::splitText, 1, N::none, false, 8}},   {"AS", {K::splitText, 1, N::none, false, 8}},
    {"AT", {K::number, 4, N::tag, false, 8}},        {"CS", {K::splitText, 1, N::none, false, 8}},
    {"DA", {K::splitText, 1, N::none, false, 8}},   {"DS", {K::splitText, 1, N::none, false, 8}},
    {"DT", {K::splitText, 1, N::none, false, 8}},   {"FD", {K::number, 8, N::real, false, 8}},
    {"FL", {K::number, 4, N::real, false, 8}},       {"IS", {K::splitText, 1, N::none, false, 8}},
    {"LO", {K::splitText, 1, N::none, true, 8}},    {"LT", {K::wholeText, 1, N::none, true, 8}},
    {"OB", {K::bytes, 1, N::none, false, 12}},       {"OD", {K::bytes, 8, N::real, false, 12}},
    {"OF", {K::bytes, 4, N::real, false, 12}},       {"OL", {K::bytes, 4, N::unsignedInteger, false, 12}},
    {"OV", {K::bytes, 8, N::unsignedInteger, false, 12}}, {"OW", {K::bytes, 2, N::unsignedInteger, false, 12}},
    {"PN", {K::splitText, 1, N::none, true, 8}},    {"SH", {K::splitText, 1, N::none, true, 8}},
    {"SL", {K::number, 4, N::signedInteger, false, 8}}, {"SQ", {K::bytes, 1, N::none, false, 12}},
    {"SS", {K::number, 2, N::signedInteger, false, 8}}, {"ST", {K::wholeText, 1, N::none, true, 8}},
    {"SV", {K::number, 8, N::signedInteger, false, 12}}, {"TM", {K::splitText, 1, N::none, false, 8}},
    {"UC", {K::splitText, 1, N::none, true, 12}},   {"UI", {K::splitText, 1, N::none, false, 8}},
    {"UL", {K::number, 4, N::unsignedInteger, false, 8}}, {"UN", {K::bytes, 1, N::none, false, 12}},
    {"UR", {K::wholeText, 1, N::none, false, 12}},  {"US", {K::number, 2, N::unsignedInteger, false, 8}},
    {"UT", {K::wholeText, 1, N::none, true, 12}},   {"UV", {K::number, 8, N::unsignedInteger, false, 12}},
};
// Has the same values as the UN row, so an unrecognised code is handled as plain bytes with a
// 12-byte header.
constexpr VrInfo unknown{K::bytes, 1, N::none, false, 12};

// Row of each two-letter name, by its letters (A-Z each): an index into
// `rows`, or none. Built at compile time from the rows.
constexpr std::size_t rowCount = sizeof rows / sizeof rows[0];
// Row numbers must stay below this marker, which limits the table to 255 rows.
constexpr std::uint8_t noRow = 0xFF;
struct Index {
    std::uint8_t row[26 * 26];
};
constexpr Index makeIndex() {
    Index index{};
    // Zero is the valid index of AE, so leaving the zeroed entries would turn unlisted pairs into
    // AE.
    for (std::uint8_t& r : index.row) r = noRow;
    for (std::size_t i = 0; i < rowCount; ++i) {
        // AT gives 0 * 26 + 19 = 19, which stores row 2. If a name appeared twice, the later row
        // would win.
        index.row[(rows[i].name[0] - 'A') * 26 + (rows[i].name[1] - 'A')] = static_cast<std::uint8_t>(i);
    }
    return index;
}
constexpr Index byName = makeIndex();

}  // namespace

const VrInfo& vrInfo(std::string_view vr) {
    if (vr.size() != 2) return unknown;
    // Characters below 'A' wrap to huge unsigned values, so one comparison with 26 rejects both
    // sides; lowercase 'a' gives 32 and is rejected too.
    auto first = static_cast<unsigned>(static_cast<unsigned char>(vr[0]) - 'A');
    auto second = static_cast<unsigned>(static_cast<unsigned char>(vr[1]) - 'A');
    if (first >= 26 || second >= 26) return unknown;
    std::uint8_t row = byName.row[first * 26 + second];
    return row == noRow ? unknown : rows[row].info;
}

}  // namespace view
