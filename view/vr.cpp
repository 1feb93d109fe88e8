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
const Row rows[] = {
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
const VrInfo unknown{K::bytes, 1, N::none, false, 12};

}  // namespace

const VrInfo& vrInfo(std::string_view vr) {
    if (vr.size() != 2) return unknown;
    // The rows are in order: a binary search over 34 two-letter names.
    std::size_t low = 0, high = sizeof rows / sizeof rows[0];
    while (low < high) {
        std::size_t mid = (low + high) / 2;
        int c = vr.compare(0, 2, rows[mid].name, 2);
        if (c == 0) return rows[mid].info;
        if (c < 0) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return unknown;
}

}  // namespace view
