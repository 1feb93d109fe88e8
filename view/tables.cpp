#include "view/view.h"

#include <algorithm>
#include <iterator>

namespace view {
namespace {

// Plain pointers, so that the rows are static data and not code run at
// start-up.
struct UidRow {
    const char* uid;
    const char* name;
};
const UidRow uidRows[] = {
#define TAGWALK_UID_NAMES
#include "view/tables.inc"
#undef TAGWALK_UID_NAMES
};

struct PrivateRow {
    const char* creator;
    const char* key;
    const char* vr;
    const char* name;
};
const PrivateRow privateRows[] = {
#define TAGWALK_PRIVATE_NAMES
#include "view/tables.inc"
#undef TAGWALK_PRIVATE_NAMES
};

struct AmbiguousRow {
    const char* key;
    const char* vr;
};
const AmbiguousRow ambiguousRows[] = {
#define TAGWALK_AMBIGUOUS_VRS
#include "view/tables.inc"
#undef TAGWALK_AMBIGUOUS_VRS
};

const char hexDigits[] = "0123456789ABCDEF";

void hex4(char* out, std::uint16_t value) {
    for (int i = 0; i < 4; ++i) out[i] = hexDigits[value >> (12 - 4 * i) & 0xF];
}

}  // namespace

std::string_view uidName(std::string_view uid) {
    auto row = std::lower_bound(std::begin(uidRows), std::end(uidRows), uid,
                                [](const UidRow& r, std::string_view u) { return std::string_view(r.uid) < u; });
    return row != std::end(uidRows) && row->uid == uid ? std::string_view(row->name) : std::string_view();
}

PrivateName privateName(std::string_view creator, std::uint16_t group, std::uint16_t element) {
    auto first = std::lower_bound(std::begin(privateRows), std::end(privateRows), creator,
                                  [](const PrivateRow& r, std::string_view c) { return std::string_view(r.creator) < c; });
    auto last = first;
    while (last != std::end(privateRows) && last->creator == creator) ++last;
    if (first == last) return {};
    // The block byte is the creator's, so the key names it "xx"; a few
    // entries fix the whole tag or mask the group's low byte instead.
    char keys[4][8];
    hex4(keys[0], group), hex4(keys[0] + 4, element);
    hex4(keys[1], group), hex4(keys[1] + 4, element), keys[1][4] = keys[1][5] = 'x';
    hex4(keys[2], group), hex4(keys[2] + 4, element), keys[2][2] = keys[2][3] = keys[2][4] = keys[2][5] = 'x';
    hex4(keys[3], group), hex4(keys[3] + 4, element), keys[3][6] = keys[3][7] = 'x';
    for (const auto& key : keys) {
        std::string_view k(key, 8);
        auto row = std::lower_bound(first, last, k,
                                    [](const PrivateRow& r, std::string_view w) { return std::string_view(r.key) < w; });
        if (row != last && row->key == k) return {row->vr, row->name};
    }
    return {};
}

std::string_view ambiguousVR(std::uint16_t group, std::uint16_t element) {
    char key[8];
    hex4(key, group), hex4(key + 4, element);
    for (const AmbiguousRow& row : ambiguousRows) {
        bool match = true;
        for (int i = 0; i < 8 && match; ++i) match = row.key[i] == 'x' || row.key[i] == key[i];
        if (match) return row.vr;
    }
    return {};
}

}  // namespace view
