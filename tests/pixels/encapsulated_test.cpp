// Encapsulated pixel data: the item run read whole, exactly as in the file,
// or the offset table and the fragments a frame list selects, packed behind
// item headers in the machine's byte order; odd item lengths and runs that
// are broken or cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector pattern(std::size_t count, std::uint8_t seed) {
    ByteVector out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

ByteVector concat(const std::vector<ByteVector>& parts) {
    ByteVector out;
    for (const ByteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One item behind the offset table. `length` is what the header says; it
// may differ from the bytes that follow (undefined length, a cut file).
struct Item {
    std::uint16_t group;
    std::uint16_t element;
    std::uint32_t length;
    ByteVector value;
};
Item fragment(const ByteVector& value) { return {0xFFFE, 0xE000, static_cast<std::uint32_t>(value.size()), value}; }

const ByteVector f1 = pattern(4, 0x10);
const ByteVector f2 = pattern(6, 0x20);
const ByteVector f3 = pattern(8, 0x30);
const ByteVector table12 = pattern(12, 0xC0);

struct ItemRun {
    Order order = Order::little;
    ByteVector table;
    std::vector<Item> items = {fragment(f1), fragment(f2), fragment(f3)};
    std::uint32_t delimiterLength = 0;
    ByteVector delimiterValue;
    std::string vr = "OB";
    bool padding = true;  // an element behind the run, or the file ends with it
};

struct Built {
    Bytes file;
    std::size_t runStart = 0;             // the offset table's tag
    std::vector<std::size_t> itemAt;      // each item's tag; the delimiter's last
    std::size_t runEnd = 0;               // behind the delimiter and its value
    ByteVector prefix(std::size_t size) const {
        return ByteVector(file.bytes().begin(), file.bytes().begin() + static_cast<long>(size));
    }
    ByteVector run() const {
        return ByteVector(file.bytes().begin() + static_cast<long>(runStart),
                          file.bytes().begin() + static_cast<long>(runEnd));
    }
};

Built build(const ItemRun& r) {
    Built b;
    b.file = Bytes(r.order);
    b.file.partTen().metaGroup(r.order == Order::big ? explicitBig : explicitLittle);
    b.file.element(0x0010, 0x0010, "PN", "DOE^JO");
    b.file.header(0x7FE0, 0x0010, r.vr, undefined);
    b.runStart = b.file.size();
    b.file.item(static_cast<std::uint32_t>(r.table.size())).raw(r.table);
    for (const Item& i : r.items) {
        b.itemAt.push_back(b.file.size());
        b.file.tag(i.group, i.element).u32(i.length).raw(i.value);
    }
    b.itemAt.push_back(b.file.size());
    b.file.tag(0xFFFE, 0xE0DD).u32(r.delimiterLength).raw(r.delimiterValue);
    b.runEnd = b.file.size();
    // Padding behind the pixel data, which the loop must not read.
    if (r.padding) b.file.element(0xFFFC, 0xFFFC, "OB", ByteVector{1, 2, 3, 4});
    return b;
}

// A packed entry: (FFFE,E000) and the length in the machine's byte order,
// then the bytes.
ByteVector entry(const std::string& machine, const ByteVector& value) {
    const auto n = static_cast<std::uint32_t>(value.size());
    ByteVector e;
    if (machine == "B") {
        e = {0xFF, 0xFE, 0xE0, 0x00, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    } else {
        e = {0xFE, 0xFF, 0x00, 0xE0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    }
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

ByteVector packed(const std::string& machine, const std::vector<ByteVector>& values) {
    ByteVector out;
    for (const ByteVector& v : values) {
        const ByteVector e = entry(machine, v);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

const Attribute* pixelsOf(const Call& call) {
    if (call.attrs.empty() || call.attrs.back().tag() != "(7FE0,0010)") return nullptr;
    return &call.attrs.back();
}

Call read(Harness& h, const std::string& path, std::optional<std::vector<double>> frames,
          const std::string& machine = "L", std::optional<double> fileSize = std::nullopt) {
    Args args{path};
    args.pixels = true;
    args.frames = std::move(frames);
    args.machineOrder = machine;
    args.fileSize = fileSize;
    return h.parse(args);
}

const std::string oddLength5 = "ravik::tagwalk::oddLength(\"FFFE\", \"E000\", 5)";
const std::string pastEnd = "ravik::tagwalk::encapsulatedReadPastEOF()";

}  // namespace

// Without frames: every byte from the offset table's tag to the end of the
// sequence delimitation item, as it stands in the file, whatever the items
// are and whatever the machine.
TEST(EncapsulatedPixels, WholeRunExactlyAsInTheFile) {
    struct Case {
        const char* name;
        ItemRun run;
        const char* machine;
        std::vector<std::string> warnings;
    };
    std::vector<Case> cases;
    cases.push_back({"empty table, three fragments", ItemRun{}, "L", {}});
    {
        ItemRun r;
        r.table = table12;
        cases.push_back({"offset table of 12 bytes", r, "L", {}});
    }
    {
        ItemRun r;
        r.order = Order::big;
        cases.push_back({"big-endian items, L machine", r, "L", {}});
        cases.push_back({"big-endian items, B machine", r, "B", {}});
    }
    cases.push_back({"little-endian items, B machine", ItemRun{}, "B", {}});
    {
        ItemRun r;
        r.items[1] = fragment(pattern(5, 0x20));
        cases.push_back({"an odd fragment: skipped by its odd length, one warning", r, "L", {oddLength5}});
    }
    {
        ItemRun r;
        r.items.insert(r.items.begin() + 1, Item{0xFFFE, 0xE00D, 0, {}});
        cases.push_back({"an item delimiter among the fragments", r, "L", {}});
    }
    {
        ItemRun r;
        r.items.insert(r.items.begin() + 1, Item{0xFFFE, 0xE000, undefined, {}});
        cases.push_back({"an item of undefined length: the scan goes on behind its header", r, "L", {}});
    }
    {
        ItemRun r;
        r.delimiterLength = 4;
        r.delimiterValue = {9, 9, 9, 9};
        cases.push_back({"a delimiter with a value of 4 bytes", r, "L", {}});
    }
    {
        ItemRun r;
        r.padding = false;
        cases.push_back({"the file ends with the delimiter", r, "L", {}});
    }
    {
        ItemRun r;
        r.vr = "OW";
        cases.push_back({"VR OW: the length alone decides", r, "L", {}});
    }
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Built b = build(c.run);
        TempFile file(b.file);
        Harness h;
        Call call = read(h, file.path(), std::nullopt, c.machine);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(describeAll(call.warnings), c.warnings);
        EXPECT_EQ(outline(call.attrs), "(0002,0000) (0002,0010) (0010,0010) (7FE0,0010)");
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->data, b.run());
        EXPECT_EQ(px->length, static_cast<double>(b.runEnd - b.runStart));
        EXPECT_EQ(px->vr, c.run.vr);
        EXPECT_EQ(px->location, static_cast<double>(b.runStart - 12));
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// The selection rule: fragment k is frame k; frame numbers are met only in
// rising order, the delimiter counts as one more fragment, and numbers
// never met give nothing.
TEST(EncapsulatedPixels, FrameSelection) {
    enum Piece { table, one, two, three, delimiter };
    struct Case {
        const char* name;
        std::vector<double> frames;
        std::vector<Piece> entries;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"[2]", {2}, {table, two}},
        {"[1,3]", {1, 3}, {table, one, three}},
        {"[1,2,3]", {1, 2, 3}, {table, one, two, three}},
        {"[3,1]: 1 is never met", {3, 1}, {table, three}},
        {"[2,2]: fragment 2 once", {2, 2}, {table, two}},
        {"[2,1,3]: nothing after the first fall", {2, 1, 3}, {table, two}},
        {"[4]: the delimiter, as an item entry", {4}, {table, delimiter}},
        {"[3,4]", {3, 4}, {table, three, delimiter}},
        {"[5]: never met", {5}, {table}},
        {"[0]: never met", {0}, {table}},
        {"[-1]: never met", {-1}, {table}},
        {"[2.7] is fragment 2", {2.7}, {table, two}},
        {"[1.2, 3.9]", {1.2, 3.9}, {table, one, three}},
        {"[NaN]", {nan}, {table}},
        {"[2, NaN]", {2, nan}, {table, two}},
        {"[Inf]", {inf}, {table}},
        {"[3, 1e300]", {3, 1e300}, {table, three}},
        {"[-1e300, 2]: the first is never met, so neither is 2", {-1e300, 2}, {table}},
    };
    struct Variant {
        const char* name;
        ByteVector table;
        bool padding;
    };
    const std::vector<Variant> variants = {
        {"empty offset table", {}, true},
        {"offset table of 12 bytes", table12, true},
        {"the file ends with the delimiter", {}, false},
    };
    for (const Variant& v : variants) {
        ItemRun r;
        r.table = v.table;
        r.padding = v.padding;
        Built b = build(r);
        TempFile file(b.file);
        eachRow(cases, [&](const Case& c) {
            SCOPED_TRACE(std::string(c.name) + ", " + v.name);
            const std::vector<ByteVector> values = {r.table, f1, f2, f3, ByteVector{}};
            std::vector<ByteVector> expected;
            for (Piece p : c.entries) expected.push_back(values[p]);
            Harness h;
            Call call = read(h, file.path(), c.frames);
            ASSERT_TRUE(call.ok) << describe(call.error);
            EXPECT_TRUE(call.warnings.empty());
            const Attribute* px = pixelsOf(call);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(px->data, packed("L", expected));
            EXPECT_EQ(px->length, static_cast<double>(px->data.size()));
            EXPECT_TRUE(h.nothingLeft(call));
        });
    }
}

// The example of the format: frames [2] with an empty table on a
// little-endian machine, byte for byte.
TEST(EncapsulatedPixels, PackedLayoutOfOneFrame) {
    Built b = build(ItemRun{});
    TempFile file(b.file);
    Harness h;
    Call call = read(h, file.path(), std::vector<double>{2});
    ASSERT_TRUE(call.ok) << describe(call.error);
    const Attribute* px = pixelsOf(call);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->data, concat({{0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0, 6, 0, 0, 0}, f2}));
    EXPECT_EQ(px->length, 22.0);
    EXPECT_EQ(px->dataRows, 1u);
    EXPECT_EQ(px->dataCols, 22u);
    EXPECT_TRUE(h.nothingLeft(call));
}

// Item lengths are read in the data set's order; entry headers are written
// in the machine's; table and fragment bytes are copied unchanged.
TEST(EncapsulatedPixels, ByteOrdersOfItemsAndEntries) {
    struct Case {
        const char* name;
        Order order;
        const char* machine;
    };
    const std::vector<Case> cases = {
        {"little-endian items, L machine", Order::little, "L"},
        {"big-endian items, L machine", Order::big, "L"},
        {"little-endian items, B machine", Order::little, "B"},
        {"big-endian items, B machine", Order::big, "B"},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        ItemRun r;
        r.order = c.order;
        r.table = table12;
        Built b = build(r);
        TempFile file(b.file);
        Harness h;
        Call call = read(h, file.path(), std::vector<double>{1, 3}, c.machine);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->data, packed(c.machine, {table12, f1, f3}));
        EXPECT_EQ(px->length, 48.0);
        EXPECT_EQ(call.info.machineOrder, c.machine);
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Odd fragments and delimiters among the fragments with frames: each takes
// its place in the count; an odd one never becomes an entry, and the item
// behind it starts at an odd offset.
TEST(EncapsulatedPixels, OddFragmentsAndItemDelimitersTakeTheirPlace) {
    ItemRun odd;
    odd.items[1] = fragment(pattern(5, 0x20));
    ItemRun delimited;
    delimited.items.insert(delimited.items.begin() + 1, Item{0xFFFE, 0xE00D, 0, {}});
    ItemRun valuedDelimiter;
    valuedDelimiter.delimiterLength = 4;
    valuedDelimiter.delimiterValue = {0xDD, 0xDE, 0xDF, 0xE0};
    struct Case {
        const char* name;
        const ItemRun* run;
        std::vector<double> frames;
        std::vector<ByteVector> entries;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"odd fragment 2 asked for: no entry", &odd, {2}, {{}}, {oddLength5}},
        {"odd fragment 2, frames [2,3]", &odd, {2, 3}, {{}, f3}, {oddLength5}},
        {"odd fragment 2, frames [1,3]", &odd, {1, 3}, {{}, f1, f3}, {oddLength5}},
        {"odd fragment 2, frames [1]: not visited", &odd, {1}, {{}, f1}, {}},
        {"item delimiter as fragment 2", &delimited, {2}, {{}, {}}, {}},
        {"item delimiter counted: [3] is the second fragment", &delimited, {3}, {{}, f2}, {}},
        {"item delimiter counted: [1,4]", &delimited, {1, 4}, {{}, f1, f3}, {}},
        {"sequence delimiter with a value, [4]", &valuedDelimiter, {4}, {{}, valuedDelimiter.delimiterValue}, {}},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Built b = build(*c.run);
        TempFile file(b.file);
        Harness h;
        Call call = read(h, file.path(), c.frames);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(describeAll(call.warnings), c.warnings);
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->data, packed("L", c.entries));
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Broken runs: an item of another group, or of undefined length while
// frames are selected. Only what the scan visits can fail it.
TEST(EncapsulatedPixels, BrokenRuns) {
    struct Case {
        const char* name;
        Order order;
        Item intruder;  // put in as the second item behind the table
        std::optional<std::vector<double>> frames;
        std::string error;  // "" when the call goes through
    };
    const Item badGroup{0x0008, 0x0010, 4, {1, 2, 3, 4}};
    const Item undefinedItem{0xFFFE, 0xE000, undefined, {}};
    // The intruder's tag: behind the table (8) and fragment 1 (8 + 4).
    auto badGroupAt = [](const Built& b) { return std::to_string(b.itemAt[1]); };
    const std::vector<Case> cases = {
        {"bad group, whole run", Order::little, badGroup, std::nullopt, "bad"},
        {"bad group, frames [3]", Order::little, badGroup, std::vector<double>{3}, "bad"},
        {"bad group, frames [2]: the intruder asked for", Order::little, badGroup, std::vector<double>{2}, "bad"},
        {"bad group, big-endian set, whole run", Order::big, badGroup, std::nullopt, "bad"},
        {"bad group, big-endian set, frames [4]", Order::big, badGroup, std::vector<double>{4}, "bad"},
        {"bad group behind the last wanted fragment", Order::little, badGroup, std::vector<double>{1}, ""},
        {"undefined length, frames [3]", Order::little, undefinedItem, std::vector<double>{3},
         "ravik::tagwalk::fseekErrorItem()"},
        {"undefined length, frames [2]: asked for", Order::little, undefinedItem, std::vector<double>{2},
         "ravik::tagwalk::fseekErrorItem()"},
        {"undefined length, frames [5,1]: never met, still scanned", Order::little, undefinedItem,
         std::vector<double>{5, 1}, "ravik::tagwalk::fseekErrorItem()"},
        {"undefined length behind the last wanted fragment", Order::little, undefinedItem, std::vector<double>{1},
         ""},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        ItemRun r;
        r.order = c.order;
        r.items.insert(r.items.begin() + 1, c.intruder);
        Built b = build(r);
        TempFile file(b.file);
        Harness h;
        Call call = read(h, file.path(), c.frames);
        if (c.error.empty()) {
            ASSERT_TRUE(call.ok) << describe(call.error);
            const Attribute* px = pixelsOf(call);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(px->data, packed("L", {{}, f1}));
        } else {
            ASSERT_FALSE(call.ok);
            const std::string expected =
                c.error == "bad" ? "ravik::tagwalk::badEncapsulatedGroup(\"0008\", \"0010\", " + badGroupAt(b) + ")"
                                 : c.error;
            EXPECT_EQ(describe(call.error), expected);
        }
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// A file that ends inside the run: a scan that needs an item the file does
// not hold ends with encapsulatedReadPastEOF; one that stops at its last
// wanted fragment first never notices.
TEST(EncapsulatedPixels, FileEndingInsideTheRun) {
    Built b = build(ItemRun{});
    const std::size_t f2Value = b.itemAt[1] + 8;
    struct Case {
        const char* name;
        std::size_t size;
        std::optional<std::vector<double>> frames;
        std::string error;                  // "" when the call goes through
        std::vector<ByteVector> entries;    // when it does
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"no items at all, whole run", b.runStart, std::nullopt, pastEnd, {}, {}},
        {"no items at all, frames [1]", b.runStart, std::vector<double>{1}, pastEnd, {}, {}},
        {"ends in the table's header, whole run", b.runStart + 5, std::nullopt, pastEnd, {}, {}},
        {"ends in the table's header, frames [1]", b.runStart + 5, std::vector<double>{1}, pastEnd, {}, {}},
        {"no delimiter, whole run", b.itemAt[3], std::nullopt, pastEnd, {}, {}},
        {"no delimiter, frames [3,1]: reads on", b.itemAt[3], std::vector<double>{3, 1}, pastEnd, {}, {}},
        {"no delimiter, frames [4]", b.itemAt[3], std::vector<double>{4}, pastEnd, {}, {}},
        {"no delimiter, frames [5]", b.itemAt[3], std::vector<double>{5}, pastEnd, {}, {}},
        {"no delimiter, frames [1,3]: done before it", b.itemAt[3], std::vector<double>{1, 3}, "", {{}, f1, f3}, {}},
        {"ends in fragment 2's header, whole run", b.itemAt[1] + 4, std::nullopt, pastEnd, {}, {}},
        {"ends in fragment 2's header, frames [2]", b.itemAt[1] + 4, std::vector<double>{2}, pastEnd, {}, {}},
        {"ends in fragment 2's header, frames [1]", b.itemAt[1] + 4, std::vector<double>{1}, "", {{}, f1}, {}},
        {"ends in fragment 2's value, whole run", f2Value + 2, std::nullopt, pastEnd, {}, {}},
        {"ends in fragment 2's value, frames [3]", f2Value + 2, std::vector<double>{3}, pastEnd, {}, {}},
        {"ends in fragment 2's value, frames [2]: read short", f2Value + 2, std::vector<double>{2}, "",
         {{}, {f2[0], f2[1], 0, 0, 0, 0}},
         {"ravik::tagwalk::shortImport(6, " + std::to_string(f2Value) + ", 2)"}},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(b.prefix(c.size));
        Harness h;
        Call call = read(h, file.path(), c.frames);
        EXPECT_EQ(describeAll(call.warnings), c.warnings);
        if (c.error.empty()) {
            ASSERT_TRUE(call.ok) << describe(call.error);
            const Attribute* px = pixelsOf(call);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(px->data, packed("L", c.entries));
        } else {
            ASSERT_FALSE(call.ok);
            EXPECT_EQ(describe(call.error), c.error);
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// The first odd length is a warning; a later one is counted, and fatal
// when its header ends at or past the file size the caller gave. The size
// is the end of the scan too: with one byte more the next header cannot be
// read whole, whatever the file holds behind it.
TEST(EncapsulatedPixels, SecondOddLengthAtTheEndOfTheFile) {
    ItemRun r;
    r.items = {fragment(pattern(3, 0x50)), fragment(pattern(5, 0x60)), fragment(f3)};
    Built b = build(r);
    const std::size_t behindSecondHeader = b.itemAt[1] + 8;
    const std::string oddLength3 = "ravik::tagwalk::oddLength(\"FFFE\", \"E000\", 3)";
    TempFile whole(b.file);
    TempFile cut(b.prefix(behindSecondHeader));
    struct Case {
        const char* name;
        const TempFile* file;
        std::optional<double> fileSize;
        std::optional<std::vector<double>> frames;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"file cut behind the second odd header, whole run", &cut, std::nullopt, std::nullopt, true},
        {"file cut behind the second odd header, frames [3]", &cut, std::nullopt, std::vector<double>{3}, true},
        {"file size given as the end of that header", &whole, double(behindSecondHeader), std::nullopt, true},
        {"file size given one byte further", &whole, double(behindSecondHeader + 1), std::nullopt, true},
        {"whole file", &whole, std::nullopt, std::nullopt, false},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        Call call = read(h, c.file->path(), c.frames, "L", c.fileSize);
        EXPECT_EQ(describeAll(call.warnings), (std::vector<std::string>{oddLength3}));
        if (c.fails) {
            ASSERT_FALSE(call.ok);
            EXPECT_EQ(describe(call.error), pastEnd);
        } else {
            ASSERT_TRUE(call.ok) << describe(call.error);
            const Attribute* px = pixelsOf(call);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(px->data, b.run());
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// The first odd length is reported and not counted; each later one is
// counted silently; one met with the count already above 100 is fatal. So
// 102 odd fragments pass (the count ends at 101) and the 103rd is too many.
TEST(EncapsulatedPixels, TooManyOddLengths) {
    for (std::size_t oddCount : {102u, 103u}) {
        ItemRun r;
        r.items.clear();
        for (std::size_t i = 0; i < oddCount; ++i) r.items.push_back(fragment({static_cast<std::uint8_t>(i)}));
        r.items.push_back(fragment(f2));
        Built b = build(r);
        TempFile file(b.file);
        for (bool frames : {false, true}) {
            SCOPED_TRACE(std::to_string(oddCount) + " odd fragments, " + (frames ? "frames [200]" : "whole run"));
            Harness h;
            Call call = read(h, file.path(),
                             frames ? std::optional<std::vector<double>>(std::vector<double>{200}) : std::nullopt);
            EXPECT_EQ(describeAll(call.warnings),
                      (std::vector<std::string>{"ravik::tagwalk::oddLength(\"FFFE\", \"E000\", 1)"}));
            if (oddCount == 102) {
                ASSERT_TRUE(call.ok) << describe(call.error);
                const Attribute* px = pixelsOf(call);
                ASSERT_NE(px, nullptr);
                EXPECT_EQ(px->data, frames ? packed("L", {{}}) : b.run());
            } else {
                ASSERT_FALSE(call.ok);
                EXPECT_EQ(describe(call.error), "ravik::tagwalk::tooManyOddLengths()");
            }
            EXPECT_TRUE(h.nothingLeft(call));
        }
    }
}

// Odd lengths and short reads share one count: after the first odd length
// (reported, not counted) and 99 more, a short read brings it to 100 and
// passes; after 100 more it brings it to 101 and is fatal.
TEST(EncapsulatedPixels, OddLengthsAndAShortReadShareTheCount) {
    for (std::size_t oddCount : {100u, 101u}) {
        SCOPED_TRACE(std::to_string(oddCount) + " odd fragments, then a fragment the file cuts short");
        ItemRun r;
        r.items.clear();
        for (std::size_t i = 0; i < oddCount; ++i) r.items.push_back(fragment({static_cast<std::uint8_t>(i)}));
        r.items.push_back(fragment(f2));
        Built b = build(r);
        const std::size_t lastValue = b.itemAt[oddCount] + 8;
        TempFile file(b.prefix(lastValue + 2));
        Harness h;
        Call call = read(h, file.path(), std::vector<double>{static_cast<double>(oddCount + 1)});
        EXPECT_EQ(describeAll(call.warnings),
                  (std::vector<std::string>{"ravik::tagwalk::oddLength(\"FFFE\", \"E000\", 1)",
                                            "ravik::tagwalk::shortImport(6, " + std::to_string(lastValue) + ", 2)"}));
        if (oddCount == 100) {
            ASSERT_TRUE(call.ok) << describe(call.error);
            const Attribute* px = pixelsOf(call);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(px->data, packed("L", {{}, {f2[0], f2[1], 0, 0, 0, 0}}));
        } else {
            ASSERT_FALSE(call.ok);
            EXPECT_EQ(describe(call.error), "ravik::tagwalk::freadError()");
        }
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// A delimiter whose value runs past the end of the file: the run is
// measured to the end of that value, read short with a warning, and keeps
// its length with zeros.
TEST(EncapsulatedPixels, WholeRunReadShort) {
    ItemRun r;
    r.delimiterLength = 4;
    Built b = build(r);
    const std::size_t cutAt = b.itemAt[3] + 8 + 1;  // one of the delimiter's 4 value bytes
    std::vector<std::uint8_t> bytes = b.prefix(b.itemAt[3] + 8);
    bytes.push_back(0x77);
    ASSERT_EQ(bytes.size(), cutAt);
    TempFile file(bytes);
    Harness h;
    Call call = read(h, file.path(), std::nullopt);
    ASSERT_TRUE(call.ok) << describe(call.error);
    const std::size_t runLength = b.itemAt[3] + 12 - b.runStart;
    EXPECT_EQ(describeAll(call.warnings),
              (std::vector<std::string>{"ravik::tagwalk::shortImport(" + std::to_string(runLength) + ", " +
                                        std::to_string(b.runStart) + ", " + std::to_string(runLength - 3) + ")"}));
    const Attribute* px = pixelsOf(call);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->length, static_cast<double>(runLength));
    ByteVector expected(bytes.begin() + static_cast<long>(b.runStart), bytes.end());
    expected.resize(runLength, 0);
    EXPECT_EQ(px->data, expected);
    EXPECT_TRUE(h.nothingLeft(call));
}
