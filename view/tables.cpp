#include "view/view.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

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
    // A block's elements follow one another with the same creator: its rows
    // are found once for them.
    struct Block {
        std::string creator;
        const PrivateRow* first = nullptr;
        const PrivateRow* last = nullptr;
        bool found = false;
    };
    static thread_local Block block;
    if (!block.found || block.creator != creator) {
        block.first = std::lower_bound(std::begin(privateRows), std::end(privateRows), creator,
                                       [](const PrivateRow& r, std::string_view c) { return std::string_view(r.creator) < c; });
        block.last = block.first;
        while (block.last != std::end(privateRows) && block.last->creator == creator) ++block.last;
        block.creator.assign(creator);
        block.found = true;
    }
    const PrivateRow* first = block.first;
    const PrivateRow* last = block.last;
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
    // The keys as numbers once: a tag matches a row where it equals the
    // row's value in every digit that is not "x".
    struct Pattern {
        std::uint32_t value, mask;
        const char* vr;
    };
    static const std::vector<Pattern> patterns = [] {
        std::vector<Pattern> made;
        for (const AmbiguousRow& row : ambiguousRows) {
            Pattern p{0, 0, row.vr};
            bool valid = true;
            for (int i = 0; i < 8; ++i) {
                char c = row.key[i];
                bool digit = c >= '0' && c <= '9', letter = c >= 'A' && c <= 'F';
                valid &= digit || letter || c == 'x';
                p.value = p.value << 4 | static_cast<std::uint32_t>(digit ? c - '0' : letter ? c - 'A' + 10 : 0);
                p.mask = p.mask << 4 | (c == 'x' ? 0u : 0xFu);
            }
            if (valid) made.push_back(p);
        }
        return made;
    }();
    std::uint32_t tag = std::uint32_t(group) << 16 | element;
    for (const Pattern& p : patterns) {
        if ((tag & p.mask) == p.value) return p.vr;
    }
    return {};
}

}  // namespace view
