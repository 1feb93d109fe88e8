// Values and sequences: the trees that defined and undefined sequences and
// items build, delimiters kept in them, levels that close by length one per
// pass, and the elements that may not stand where they stand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

// Pieces of explicit little-endian files. Tags in the outlines below:
// A (0008,1150), B (0008,1155), C (0008,1160): 12-byte UI elements;
// SQ (0008,1110) and SQ2 (0008,1115); END (0010,0020), the element after
// the sequence under test.
Bytes operator+(Bytes a, const Bytes& b) {
    a.raw(b.bytes());
    return a;
}
Bytes el(std::uint16_t element) {
    Bytes b;
    b.element(0x0008, element, "UI", "1.20");
    return b;
}
const Bytes A = el(0x1150);
const Bytes B = el(0x1155);
const Bytes C = el(0x1160);
std::uint32_t sizeOf(const Bytes& b) { return static_cast<std::uint32_t>(b.size()); }
// Item of defined length / of undefined length closed by an item end.
Bytes item(const Bytes& body) { return Bytes().item(sizeOf(body)) + body; }
Bytes itemU(const Bytes& body) { return (Bytes().item() + body).itemEnd(); }
// Sequence of defined length / of undefined length closed by a sequence end.
Bytes sq(std::uint16_t element, const Bytes& body) {
    return Bytes().explicitHeader(0x0008, element, "SQ", sizeOf(body)) + body;
}
Bytes sqU(std::uint16_t element, const Bytes& body) {
    return (Bytes().explicitHeader(0x0008, element, "SQ", undefined) + body).sequenceEnd();
}
const std::uint16_t SQ = 0x1110;
const std::uint16_t SQ2 = 0x1115;

// (0008,0005) CS first, so that the VR probe finds explicit VR.
Bytes start() {
    Bytes b;
    b.element(0x0008, 0x0005, "CS", "ISO_IR 100");
    return b;
}
Bytes end() {
    Bytes b;
    b.element(0x0010, 0x0020, "LO", "END!");
    return b;
}

const char* const S = "(0008,0005) ";
const char* const E = " (0010,0020)";
std::string withEnds(const std::string& inner) { return S + inner + E; }

struct TreeCase {
    std::string name;
    Bytes file;
    std::string outline;
    std::vector<std::string> warnings;
    bool pixels;
};

void runTreeCases(const std::vector<TreeCase>& cases) {
    TempFile dictionary = writeDictionary(itemLines());
    eachRow(cases, [&](const TreeCase& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        args.pixels = c.pixels;
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(outline(call.attrs), c.outline);
        EXPECT_EQ(describeAll(call.warnings), c.warnings);
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

}  // namespace

// The four rows of defined and undefined sequences and items, and the
// small ones around them.
TEST(Sequence, OutcomeTable) {
    const std::string a = "(0008,1150)", b = "(0008,1155)", c = "(0008,1160)";
    const std::string it = "(FFFE,E000)", ie = "(FFFE,E00D)", se = "(FFFE,E0DD)";
    const std::string sqTag = "(0008,1110)", sq2Tag = "(0008,1115)";
    runTreeCases({
        {"defined sequence, defined items", start() + sq(SQ, item(A) + item(B)) + end(),
         withEnds(sqTag + "{" + it + "{" + a + "} " + it + "{" + b + "}}"), {}, false},
        {"defined sequence, undefined items", start() + sq(SQ, itemU(A) + itemU(B)) + end(),
         withEnds(sqTag + "{" + it + "{" + a + "} " + ie + " " + it + "{" + b + "} " + ie + "}"), {}, false},
        {"undefined sequence, defined items", start() + sqU(SQ, item(A) + item(B)) + end(),
         withEnds(sqTag + "{" + it + "{" + a + "} " + it + "{" + b + "} " + se + "}"), {}, false},
        {"undefined sequence, undefined items", start() + sqU(SQ, itemU(A) + itemU(B)) + end(),
         withEnds(sqTag + "{" + it + "{" + a + "} " + ie + " " + it + "{" + b + "} " + ie + " " + se + "}"), {},
         false},
        {"sequence of length 0", start() + sq(SQ, Bytes()) + end(), withEnds(sqTag), {}, false},
        {"undefined sequence holding only its end", start() + sqU(SQ, Bytes()) + end(),
         withEnds(sqTag + "{" + se + "}"), {}, false},
        {"item of length 0", start() + sqU(SQ, item(Bytes()) + item(A)) + end(),
         withEnds(sqTag + "{" + it + " " + it + "{" + a + "} " + se + "}"), {}, false},
        {"sequence nested in an item, elements after it back in the item",
         start() + sqU(SQ, itemU(A + sqU(SQ2, itemU(B)) + C)) + end(),
         withEnds(sqTag + "{" + it + "{" + a + " " + sq2Tag + "{" + it + "{" + b + "} " + ie + " " + se + "} " + c +
                  "} " + ie + " " + se + "}"),
         {}, false},
        {"defined nesting, four levels ending at one position", start() + sq(SQ, item(sq(SQ2, item(A)))) + end(),
         withEnds(sqTag + "{" + it + "{" + sq2Tag + "{" + it + "{" + a + "}}}}"), {}, false},
        {"defined sequence nested in an undefined item", start() + sqU(SQ, itemU(sq(SQ2, item(B)) + C)) + end(),
         withEnds(sqTag + "{" + it + "{" + sq2Tag + "{" + it + "{" + b + "}} " + c + "} " + ie + " " + se + "}"), {},
         false},
    });
}

// With the pixel flag set a top-level sequence of defined length is raw
// bytes; one of undefined length, and every nested one, is still parsed.
TEST(Sequence, PixelFlagReadsDefinedTopLevelSequencesRaw) {
    const Bytes body = item(A + sq(SQ2, item(B)));
    TempFile dictionary = writeDictionary(itemLines());
    struct Case {
        const char* name;
        Bytes file;
        bool pixels;
        std::string outline;
        bool raw;
    };
    const std::vector<Case> cases = {
        {"defined, flag set: raw", start() + sq(SQ, body) + end(), true, withEnds("(0008,1110)"), true},
        {"defined, flag clear: parsed", start() + sq(SQ, body) + end(), false,
         withEnds("(0008,1110){(FFFE,E000){(0008,1150) (0008,1115){(FFFE,E000){(0008,1155)}}}}"), false},
        {"undefined, flag set: parsed", start() + sqU(SQ, body) + end(), true,
         withEnds("(0008,1110){(FFFE,E000){(0008,1150) (0008,1115){(FFFE,E000){(0008,1155)}}} (FFFE,E0DD)}"),
         false},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        args.pixels = c.pixels;
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(outline(call.attrs), c.outline);
        ASSERT_EQ(call.attrs.size(), 3u);
        if (c.raw) {
            EXPECT_EQ(call.attrs[1].data, body.bytes());
            EXPECT_EQ(call.attrs[1].length, body.size());
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Records inside a sequence: header fields, lengths as read, locations at
// their tags, no value for items and delimiters.
TEST(Sequence, NestedRecordsCarryTheirHeaders) {
    TempFile dictionary = writeDictionary(itemLines());
    const Bytes file = start() + sqU(SQ, item(A) + itemU(B)) + end();
    TempFile f(file);
    Harness h;
    Args args{f.path()};
    args.dictionary = dictionary.path();
    Call call = h.parse(args);
    ASSERT_TRUE(call.ok) << describe(call.error);
    ASSERT_EQ(call.attrs.size(), 3u);
    const Attribute& seq = call.attrs[1];
    EXPECT_EQ(seq.vr, "SQ");
    EXPECT_EQ(seq.length, 4294967295.0);
    EXPECT_EQ(seq.location, 18);
    ASSERT_EQ(seq.children.size(), 4u);
    struct Want {
        const char* tag;
        const char* vr;
        double length;
        double location;
    };
    // SQ header 12 bytes at 18; item 8 + A 12; item 8 + B 12; item end 8.
    const Want want[] = {{"(FFFE,E000)", "na", 12, 30},
                         {"(FFFE,E000)", "na", 4294967295.0, 50},
                         {"(FFFE,E00D)", "na", 0, 70},
                         {"(FFFE,E0DD)", "na", 0, 78}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].tag);
        EXPECT_EQ(seq.children[i].tag(), want[i].tag);
        EXPECT_EQ(seq.children[i].vr, want[i].vr);
        EXPECT_EQ(seq.children[i].length, want[i].length);
        EXPECT_EQ(seq.children[i].location, want[i].location);
        EXPECT_EQ(seq.children[i].isLittleEndian, 1);
    }
    EXPECT_EQ(seq.children[2].dataRows, 0u);  // a delimiter has no value
    ASSERT_EQ(seq.children[0].children.size(), 1u);
    const Attribute& a = seq.children[0].children[0];
    EXPECT_EQ(a.vr, "UI");
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(a.location, 38);
    EXPECT_EQ(a.dataText(), "1.20");
    EXPECT_EQ(seq.children[1].children[0].location, 58);
    EXPECT_EQ(call.attrs[2].location, 86);
    EXPECT_TRUE(h.nothingLeft(call));
}

// Elements of undefined length that are not SQ are parsed like sequences,
// at top level and inside an item; implicit files with a sequence tag the
// dictionary lacks: raw when defined, parsed when undefined.
TEST(Sequence, UndefinedLengthAndUnknownSequences) {
    const Bytes unUndefined = (Bytes().explicitHeader(0x0009, 0x0010, "UN", undefined) + item(B)).sequenceEnd();
    runTreeCases({
        {"UN of undefined length at top level", start() + unUndefined + end(),
         withEnds("(0009,0010){(FFFE,E000){(0008,1155)} (FFFE,E0DD)}"), {}, false},
        {"UN of undefined length inside an item", start() + sqU(SQ, itemU(A + unUndefined)) + end(),
         withEnds("(0008,1110){(FFFE,E000){(0008,1150) (0009,0010){(FFFE,E000){(0008,1155)} (FFFE,E0DD)}} "
                  "(FFFE,E00D) (FFFE,E0DD)}"),
         {}, false},
    });

    TempFile dictionary = writeDictionary({{0xFFFE, 0xE000, "na", "Item", "1"},
                                           {0xFFFE, 0xE00D, "na", "ItemDelimitationItem", "1"},
                                           {0xFFFE, 0xE0DD, "na", "SequenceDelimitationItem", "1"},
                                           {0x0008, 0x0005, "CS", "SpecificCharacterSet", "1-n"},
                                           {0x0008, 0x1110, "SQ", "ReferencedStudySequence", "1"}});
    auto implicitItem = [](std::uint32_t length) {
        Bytes b(Order::little, VRMode::implicitVR);
        b.item(length).implicitHeader(0x0008, 0x1150, 4).text("1.20");
        return b;
    };
    struct Case {
        const char* name;
        std::uint16_t group;
        std::uint32_t length;  // of the sequence
        std::string outline;
        std::string vr;
        bool raw;
    };
    const std::vector<Case> cases = {
        {"known SQ, defined: parsed", 0x0008, 20, "(0008,1110){(FFFE,E000){(0008,1150)}}", "SQ", false},
        {"unknown tag, defined: raw", 0x0009, 20, "(0009,1110)", "", true},
        {"unknown tag, undefined: parsed", 0x0009, undefined, "(0009,1110){(FFFE,E000){(0008,1150)} (FFFE,E0DD)}",
         "", false},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Bytes f(Order::little, VRMode::implicitVR);
        f.implicitHeader(0x0008, 0x0005, 10).text("ISO_IR 100").implicitHeader(c.group, 0x1110, c.length);
        const Bytes body = implicitItem(12);
        f.raw(body.bytes());
        if (c.length == undefined) f.sequenceEnd();
        TempFile file(f);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_EQ(call.info.vr, "IMPLICIT");
        ASSERT_EQ(call.attrs.size(), 2u);
        EXPECT_EQ(outline({call.attrs[1]}), c.outline);
        EXPECT_EQ(call.attrs[1].vr, c.vr);
        if (c.raw) {
            EXPECT_EQ(call.attrs[1].data, body.bytes());
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Malformed nesting that still parses: an item whose elements overrun its
// length, delimiters in the wrong place, a data set that ends inside.
TEST(Sequence, MisplacedDelimitersAndOverruns) {
    Bytes overrun;  // item of length 10 holding a 12-byte element
    overrun.item(10).raw(A.bytes()).raw(B.bytes()).itemEnd();
    Bytes missingItemEnd;  // SQ2's item lacks its item end
    missingItemEnd.explicitHeader(0x0008, SQ2, "SQ", undefined).item().raw(B.bytes()).sequenceEnd();
    missingItemEnd.sequenceEnd();  // ... so SQ2 needs a second end
    Bytes itemEndInNested;  // an item end while SQ2's level is current
    itemEndInNested.explicitHeader(0x0008, SQ2, "SQ", undefined).raw(item(B).bytes()).itemEnd();
    Bytes topLevelItem;  // an item of undefined length at top level
    topLevelItem.item().raw(A.bytes()).itemEnd();

    runTreeCases({
        {"elements past a defined item's end stay in it", start() + sqU(SQ, overrun) + end(),
         withEnds("(0008,1110){(FFFE,E000){(0008,1150) (0008,1155)} (FFFE,E00D) (FFFE,E0DD)}"), {}, false},
        {"sequence end where an item end is missing, not outermost",
         start() + sqU(SQ, itemU(missingItemEnd + C)) + end(),
         withEnds("(0008,1110){(FFFE,E000){(0008,1115){(FFFE,E000){(0008,1155) (FFFE,E0DD)} (FFFE,E0DD)} "
                  "(0008,1160)} (FFFE,E00D) (FFFE,E0DD)}"),
         {}, false},
        {"item end while a nested sequence is current",
         start() + sqU(SQ, (Bytes().item() + itemEndInNested + C).itemEnd()) + end(),
         withEnds("(0008,1110){(FFFE,E000){(0008,1115){(FFFE,E000){(0008,1155)}} (FFFE,E00D) (0008,1160)} "
                  "(FFFE,E00D) (FFFE,E0DD)}"),
         {}, false},
        {"item end at the outermost level stays with the sequence", start() + sqU(SQ, item(A).itemEnd()) + end(),
         withEnds("(0008,1110){(FFFE,E000){(0008,1150)} (FFFE,E00D) (FFFE,E0DD)}"), {}, false},
        {"top-level item: its end stays in it, the parse goes on to the end of the file",
         start() + topLevelItem + end(), "(0008,0005) (FFFE,E000){(0008,1150) (FFFE,E00D) (0010,0020)}", {}, false},
    });
}

// Files that end inside a sequence: the element whose header runs into the
// end is dropped quietly; a value cut short is kept with a warning.
TEST(Sequence, FileEndingInsideASequence) {
    const Bytes open = start() + Bytes().explicitHeader(0x0008, SQ, "SQ", undefined);
    Bytes cutValue = open;  // A declares 4 bytes, the file has 3
    cutValue.item().raw(A.bytes()).cut(1);
    Bytes cutHeader = open;  // a header of which 4 bytes remain
    cutHeader.item().raw(A.bytes()).raw({0x08, 0x00, 0x55, 0x11});
    Bytes cutItem = open;  // an item header of which 6 bytes remain
    cutItem.item().cut(2);
    Bytes afterItem = open;  // ends right behind an item header
    afterItem.item();
    Bytes cutLongHeader = open;  // OB header without its length
    cutLongHeader.item().raw({0x09, 0x00, 0x10, 0x00, 'O', 'B', 0x00, 0x00});
    runTreeCases({
        {"value cut short", cutValue, "(0008,0005) (0008,1110){(FFFE,E000){(0008,1150)}}",
         {"ravik::tagwalk::shortImport(4, 46, 3)"}, false},
        {"header cut short", cutHeader, "(0008,0005) (0008,1110){(FFFE,E000){(0008,1150)}}", {}, false},
        {"item header cut short", cutItem, "(0008,0005) (0008,1110)", {}, false},
        {"ends behind an item header", afterItem, "(0008,0005) (0008,1110){(FFFE,E000)}", {}, false},
        {"long header without its length", cutLongHeader, "(0008,0005) (0008,1110){(FFFE,E000)}", {}, false},
    });

    // The cut value holds the delivered bytes and zeros.
    TempFile dictionary = writeDictionary(itemLines());
    TempFile file(cutValue);
    Harness h;
    Args args{file.path()};
    args.dictionary = dictionary.path();
    Call call = h.parse(args);
    ASSERT_TRUE(call.ok) << describe(call.error);
    ASSERT_EQ(call.attrs.size(), 2u);
    ASSERT_EQ(call.attrs[1].children.size(), 1u);
    ASSERT_EQ(call.attrs[1].children[0].children.size(), 1u);
    const Attribute& a = call.attrs[1].children[0].children[0];
    EXPECT_EQ(a.length, 4);
    EXPECT_EQ(a.data, (std::vector<std::uint8_t>{'1', '.', '2', 0}));
    EXPECT_TRUE(h.nothingLeft(call));
}

// A plain element directly inside a sequence or an element of undefined
// length: addAttrsToItems, whatever depth, and nothing left.
TEST(Sequence, PlainElementOutsideAnItemIsAnError) {
    TempFile dictionary = writeDictionary(itemLines());
    const Bytes unOpen = Bytes().explicitHeader(0x0009, 0x0010, "UN", undefined);
    struct Case {
        const char* name;
        Bytes file;
    };
    const std::vector<Case> cases = {
        {"first child of a sequence", start() + sqU(SQ, A) + end()},
        {"first child of a defined sequence", start() + sq(SQ, A) + end()},
        {"after an item of the sequence", start() + sqU(SQ, item(B) + A) + end()},
        {"three levels deep", start() + sqU(SQ, itemU(sqU(SQ2, itemU(sqU(SQ, C))))) + end()},
        {"nested sequence directly inside a sequence", start() + sqU(SQ, sqU(SQ2, item(A))) + end()},
        {"inside an element of undefined length", start() + unOpen + A + end()},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), "ravik::tagwalk::addAttrsToItems()");
        EXPECT_TRUE(h.nothingLeft(call));
        // The cached dictionary still serves the next call.
        TempFile good(start() + sqU(SQ, item(A)) + end());
        Args goodArgs{good.path()};
        goodArgs.dictionary = dictionary.path();
        Call next = h.parse(goodArgs);
        ASSERT_TRUE(next.ok) << describe(next.error);
        EXPECT_EQ(outline(next.attrs), withEnds("(0008,1110){(FFFE,E000){(0008,1150)} (FFFE,E0DD)}"));
        EXPECT_TRUE(h.nothingLeft(next));
    });
}

// Records inside sequences of a big-endian data set carry IsLittleEndian 0
// like the top-level ones; their headers are read in that order too.
TEST(Sequence, BigEndianNestedRecords) {
    TempFile dictionary = writeDictionary(itemLines());
    Bytes inner(Order::big);
    inner.element(0x0008, 0x1150, "UI", "1.20");
    Bytes f;
    f.partTen().metaGroup(explicitBig).order(Order::big);
    f.explicitHeader(0x0008, 0x1110, "SQ", undefined)
        .item(static_cast<std::uint32_t>(inner.size()))
        .raw(inner.bytes())
        .sequenceEnd()
        .element(0x0010, 0x0020, "LO", "END!");
    TempFile file(f);
    for (const char* machine : {"L", "B"}) {
        SCOPED_TRACE(machine);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        args.machineOrder = machine;
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        ASSERT_EQ(outline(call.attrs),
                  "(0002,0000) (0002,0010) (0008,1110){(FFFE,E000){(0008,1150)} (FFFE,E0DD)} (0010,0020)");
        const Attribute& seq = call.attrs[2];
        EXPECT_EQ(seq.isLittleEndian, 0);
        EXPECT_EQ(seq.children[0].length, 12);
        EXPECT_EQ(seq.children[0].isLittleEndian, 0);
        EXPECT_EQ(seq.children[0].children[0].isLittleEndian, 0);
        EXPECT_EQ(seq.children[0].children[0].dataText(), "1.20");
        EXPECT_EQ(seq.children[1].isLittleEndian, 0);
        EXPECT_EQ(call.attrs[3].dataText(), "END!");
        EXPECT_TRUE(h.nothingLeft(call));
    }
}
