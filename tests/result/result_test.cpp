// Result conversion: attribute trees made with the record operations,
// converted, and read back as the caller sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call/call.h"
#include "parse/parse.h"
#include "result/result.h"
#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

// The tests compare this list as a whole, so the order of the fields in the struct array counts as
// much as their names.
const std::vector<std::string> nineFields = {"Group", "Element", "VR",       "Length",        "VM",
                                             "Name",  "Data",    "Location", "IsLittleEndian"};

// Reads the names by field index, so the result keeps the array's own order. The names are held as
// std::string copies and stay valid after the array is destroyed.
std::vector<std::string> fieldsOf(const hvArray* a) {
    std::vector<std::string> names;
    for (int f = 0; f < hst::fieldCount(a); ++f) names.push_back(hst::fieldName(a, f));
    return names;
}

// Builds one unlinked element in the shape a parse would leave it: newAttr supplies the defaults,
// and only the header fields and the value are set here. The value buffer comes from heapMalloc
// and belongs to the element, so releasing the list has to release it too. Tests that need a
// length that disagrees with the buffer overwrite it afterwards.
Attr* record(std::uint16_t group, std::uint16_t element, const char* vr, const std::string& value) {
    Attr* a = newAttr();
    a->group = group;
    a->element = element;
    // At most sizeof a->vr - 1 characters are copied, so the last byte of the field stays as
    // newAttr left it. Letters that fill the field depend on that byte for their terminator.
    std::strncpy(a->vr, vr, sizeof a->vr - 1);
    a->length = static_cast<std::uint32_t>(value.size());
    // An empty value allocates nothing and leaves data as newAttr set it, which is how the tests
    // get an element without a buffer.
    if (!value.empty()) {
        a->data = static_cast<std::uint8_t*>(heapMalloc(value.size()));
        std::memcpy(a->data, value.data(), value.size());
    }
    return a;
}

// Converts `head` inside a call, reads the array back, releases both.
struct Converted {
    std::vector<Attribute> attrs;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::string> fields;
    // Text describing what layoutProblems found; tests that check it expect "".
    std::string layout;
};

// The tree is built, converted, read and released within one run, and the expectations on the call
// itself come after it. The build function therefore has to make its records when it is called,
// not before.
Converted convert(Harness& h, const std::function<Attr*()>& build) {
    Converted out;
    hst::CallResult r = h.run([&] {
        Attr* head = build();
        hvArray* array = attrsToStruct(head);
        out.rows = hst::rowsOf(array);
        out.cols = hst::colsOf(array);
        out.fields = fieldsOf(array);
        out.layout = layoutProblems(array);
        out.attrs = readAttributeArray(array);
        // Everything taken from the array must be read above this line. The conversion leaves the
        // list with the caller, so array and list are released separately, and a null head passes
        // through here as well.
        hst::destroyArray(array);
        freeAttrList(head);
    });
    // These are EXPECT and not ASSERT because a fatal assertion needs a function returning void.
    // After a failed run the result may still hold its defaults, so callers assert the element
    // count before indexing.
    EXPECT_TRUE(r.ok) << describe(r.error);
    EXPECT_TRUE(h.nothingLeft(r));
    return out;
}

}  // namespace

TEST(Result, EmptyListIsZeroByOneWithTheNineFields) {
    Harness h;
    Converted c = convert(h, [] { return static_cast<Attr*>(nullptr); });
    // Zero elements still give one column and the full set of fields, so a caller can ask for a
    // field without treating the empty result as a special case.
    EXPECT_EQ(c.rows, 0u);
    EXPECT_EQ(c.cols, 1u);
    EXPECT_EQ(c.fields, nineFields);
    EXPECT_TRUE(c.attrs.empty());
}

TEST(Result, NewRecordConvertsToItsInitialFields) {
    Harness h;
    Converted c = convert(h, [] { return newAttr(); });
    ASSERT_EQ(c.attrs.size(), 1u);
    EXPECT_EQ(c.fields, nineFields);
    EXPECT_EQ(c.layout, "");
    const Attribute& a = c.attrs[0];
    EXPECT_EQ(a.group, 0u);
    EXPECT_EQ(a.element, 0u);
    EXPECT_EQ(a.vr, "");
    EXPECT_EQ(a.length, 0);
    EXPECT_EQ(a.vm, "");
    EXPECT_EQ(a.name, "");
    // The class is checked next to the size because an empty array of another class would pass the
    // two size checks below.
    EXPECT_EQ(a.dataClass, HV_CLASS_UINT8);
    EXPECT_EQ(a.dataRows, 0u);
    EXPECT_EQ(a.dataCols, 0u);
    EXPECT_EQ(a.location, 0);
    EXPECT_EQ(a.isLittleEndian, 1);
}

// The rules for Data, first match wins: children, then no buffer or
// undefined length (0x0), then the value bytes (1xN).
TEST(Result, DataRules) {
    struct Case {
        const char* name;
        std::function<Attr*()> build;
        bool children;
        // Size of Data itself: a 1xN row for value bytes, but one row per child when Data is a
        // struct array.
        std::size_t rows, cols;
        std::string bytes;
        double length;
    };
    // The first row has a zero byte inside its value. The string is built with an explicit count
    // of 4, since a plain literal would stop after "DO", and all four bytes must come back.
    const std::vector<Case> cases = {
        {"value bytes", [] { return record(0x0010, 0x0010, "PN", std::string("DO\0E", 4)); }, false, 1, 4,
         std::string("DO\0E", 4), 4},
        {"length 0", [] { return record(0x0010, 0x0010, "PN", ""); }, false, 0, 0, "", 0},
        {"undefined length without children",
         [] {
             Attr* a = record(0x0009, 0x0010, "UN", "");
             // Replaces the 0 that record() took from the empty value. The expected 4294967295 is
             // this marker seen as an unsigned number.
             a->length = undefinedLength;
             return a;
         },
         false, 0, 0, "", 4294967295.0},
        {"undefined length with a buffer still 0x0",
         [] {
             Attr* a = record(0x0009, 0x0010, "UN", "abcd");
             // The buffer holds 4 bytes, but the length now claims 4294967295. Taking the size of
             // Data from the length would read far past the buffer, so the undefined length has to
             // be tested first.
             a->length = undefinedLength;
             return a;
         },
         false, 0, 0, "", 4294967295.0},
        {"children win over a value buffer",
         [] {
             Attr* a = record(0x0008, 0x1110, "SQ", "raw!");
             // The child now hangs below the parent, so releasing the head covers both. Length
             // stays 4 from "raw!" although Data shows the child and not those bytes.
             appendChild(a, record(0xFFFE, 0xE000, "na", ""));
             return a;
         },
         true, 1, 1, "", 4},
    };
    Harness h;
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Converted out = convert(h, c.build);
        ASSERT_EQ(out.attrs.size(), 1u);
        const Attribute& a = out.attrs[0];
        EXPECT_EQ(a.hasChildren, c.children);
        EXPECT_EQ(a.dataRows, c.rows);
        EXPECT_EQ(a.dataCols, c.cols);
        EXPECT_EQ(a.dataText(), c.bytes);
        EXPECT_EQ(a.length, c.length);
        // With children Data is a struct array, so the byte class applies to the other rows only.
        if (!c.children) {
            EXPECT_EQ(a.dataClass, HV_CLASS_UINT8);
        }
    });
}

// Numbers reach the caller unsigned and exact, offsets past 4 GiB included.
TEST(Result, NumbersAreUnsignedAndExact) {
    Harness h;
    Converted c = convert(h, [] {
        Attr* a = record(0xFFFE, 0xE0DD, "na", "");
        // This is 2^32 + 5, expected back as 4294967301. Cut to 32 bits it would come back as 5.
        a->location = 0x100000005ull;
        a->isLittleEndian = 0;
        // Both numbers have the top bit set: read as signed 16-bit values they would be -32767 and
        // -1.
        Attr* b = record(0x8001, 0xFFFF, "OB", "");
        // One below the undefined length, so it counts as a defined length and only the missing
        // buffer makes Data empty.
        b->length = 0xFFFFFFFEu;  // no buffer: Data 0x0
        b->location = 0xFFFFFFFFull;
        a->next = b;
        return a;
    });
    ASSERT_EQ(c.attrs.size(), 2u);
    EXPECT_EQ(c.attrs[0].group, 0xFFFEu);
    EXPECT_EQ(c.attrs[0].element, 0xE0DDu);
    EXPECT_EQ(c.attrs[0].location, 4294967301.0);
    EXPECT_EQ(c.attrs[0].isLittleEndian, 0);
    EXPECT_EQ(c.attrs[1].group, 0x8001u);
    EXPECT_EQ(c.attrs[1].element, 0xFFFFu);
    EXPECT_EQ(c.attrs[1].length, 4294967294.0);
    EXPECT_EQ(c.attrs[1].location, 4294967295.0);
    EXPECT_EQ(c.attrs[1].dataRows, 0u);
}

// Sequence, items, nested sequence: each level a struct array of its
// children in append order, with the nine fields; an empty item is 0x0.
TEST(Result, NestedItemsKeepOrderAndShape) {
    Harness h;
    Converted c = convert(h, [] {
        // Sequence and items are linked by appendChild, while the last element is joined through
        // next and so stays at the top level.
        Attr* sequence = record(0x0008, 0x1110, "SQ", "");
        sequence->length = undefinedLength;
        Attr* first = record(0xFFFE, 0xE000, "na", "");
        first->length = undefinedLength;
        appendChild(first, record(0x0008, 0x1150, "UI", "1.2"));
        Attr* inner = record(0x0008, 0x1115, "SQ", "");
        inner->length = undefinedLength;
        Attr* innerItem = record(0xFFFE, 0xE000, "na", "");
        appendChild(innerItem, record(0x0010, 0x0010, "PN", "A^B"));
        appendChild(inner, innerItem);
        appendChild(first, inner);
        appendChild(first, record(0x0008, 0x1155, "UI", "9"));
        appendChild(sequence, first);
        appendChild(sequence, record(0xFFFE, 0xE00D, "na", ""));
        appendChild(sequence, record(0xFFFE, 0xE000, "na", ""));  // empty item
        appendChild(sequence, record(0xFFFE, 0xE0DD, "na", ""));
        sequence->next = record(0x0020, 0x000D, "UI", "7");
        return sequence;
    });
    EXPECT_EQ(c.layout, "");
    // Braces enclose the children of the element before them and spaces separate siblings, so one
    // string checks both nesting and order.
    EXPECT_EQ(outline(c.attrs),
              "(0008,1110){(FFFE,E000){(0008,1150) (0008,1115){(FFFE,E000){(0010,0010)}} (0008,1155)} "
              "(FFFE,E00D) (FFFE,E000) (FFFE,E0DD)} (0020,000D)");
    ASSERT_EQ(c.attrs.size(), 2u);
    const Attribute& sequence = c.attrs[0];
    EXPECT_EQ(sequence.length, 4294967295.0);
    // The four children are the first item, its delimiter, the empty item and the sequence
    // delimiter; delimiters count as rows like the others.
    EXPECT_EQ(sequence.dataRows, 4u);
    EXPECT_EQ(sequence.dataCols, 1u);
    // Index 2, because the first item and its delimiter come before it.
    const Attribute& emptyItem = sequence.children[2];
    EXPECT_FALSE(emptyItem.hasChildren);
    EXPECT_EQ(emptyItem.dataClass, HV_CLASS_UINT8);
    EXPECT_EQ(emptyItem.dataRows, 0u);
    EXPECT_EQ(emptyItem.dataCols, 0u);
    // The path runs through the first item, its second child (0008,1115), that sequence's only
    // item and the name inside it.
    EXPECT_EQ(sequence.children[0].children[1].children[0].children[0].dataText(), "A^B");
    EXPECT_EQ(c.attrs[1].dataText(), "7");
}

// Name and VM stay "" for elements read from a file even when the
// dictionary names the tag.
TEST(Result, NameAndVMAreEmptyForFileElements) {
    // The dictionary names the tags checked below, so an empty Name can't be put down to a missing
    // entry.
    TempFile dictionary = writeDictionary({{0xFFFE, 0xE000, "na", "Item", "1"},
                                           {0x0010, 0x0010, "PN", "PatientName", "1"},
                                           {0x0008, 0x1110, "SQ", "ReferencedStudySequence", "1"}});
    Bytes f(Order::little, VRMode::implicitVR);
    f.element(0x0010, 0x0010, "PN", "DOE^JO")
        .header(0x0008, 0x1110, "SQ", undefined)
        .item(12)
        .element(0x0010, 0x0010, "PN", "A^B ")  // 8-byte header, 4-byte value
        .sequenceEnd();
    TempFile file(f);
    Harness h;
    Args args{file.path()};
    args.dictionary = dictionary.path();
    Call call = h.parse(args);
    ASSERT_TRUE(call.ok) << describe(call.error);
    ASSERT_EQ(call.attrs.size(), 2u);
    // The file is implicit VR and carries no VR letters, so "PN" shows that the dictionary was
    // found and used. Without this check the empty names would prove little.
    EXPECT_EQ(call.attrs[0].vr, "PN");
    EXPECT_EQ(call.attrs[0].name, "");
    EXPECT_EQ(call.attrs[0].vm, "");
    EXPECT_EQ(call.attrs[1].vr, "SQ");
    EXPECT_EQ(call.attrs[1].name, "");
    ASSERT_FALSE(call.attrs[1].children.empty());
    const Attribute& item = call.attrs[1].children[0];
    EXPECT_EQ(item.vr, "na");
    EXPECT_EQ(item.name, "");
    EXPECT_EQ(item.vm, "");
    EXPECT_TRUE(h.nothingLeft(call));
}
