// Encoding detection with and without the marker, its probes and console
// line, and the transfer syntax table that switches the data set's
// decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

// Supplies the VRs for implicit files. It has no entry for (0009,0010), which the transfer syntax
// test relies on when it expects an empty VR there.
TempFile smallDictionary() {
    return writeDictionary({{0xFFFE, 0xE000, "na", "Item", "1"},
                            {0x0002, 0x0000, "UL", "FileMetaInformationGroupLength", "1"},
                            {0x0002, 0x0010, "UI", "TransferSyntaxUID", "1"},
                            {0x0008, 0x0005, "CS", "SpecificCharacterSet", "1-n"},
                            {0x0010, 0x0010, "PN", "PatientName", "1"}});
}

std::vector<std::uint8_t> v(std::initializer_list<std::uint8_t> bytes) { return bytes; }

}  // namespace

// Files without the marker: the VR probe at offset 0, then for implicit VR
// the byte-order probe on the first group in the machine's order.
TEST(Detection, WithoutMarker) {
    // Each row gives the whole file as raw bytes and the machine order to assume, then the
    // expected detection, output and elements.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* machine;
        const char* endian;
        const char* vr;
        std::string console;
        std::vector<std::string> warnings;
        std::string outline;
        // Expected length of the first element. It is 0 when the length field is cut short: in the
        // five-byte row the single byte 0x43 must not turn into a length of 67.
        double firstLength;
    };
    // Ten characters, matching the 0x0A in the length fields of the rows that use it.
    const std::string iso = "ISO_IR 100";
    // The header is taken by value, so the bytes are appended to a copy.
    auto with = [](std::vector<std::uint8_t> head, const std::string& value) {
        head.insert(head.end(), value.begin(), value.end());
        return head;
    };
    const std::string suspicious = "ravik::tagwalk::suspiciousFile()";
    // The byte-order probe accepts group 0008 only. Bytes 00 08 read as 0x0008 on a big-endian
    // machine and as 0x0800 on a little-endian one, and both mean a big-endian file. Other groups
    // fall back to little endian with a warning, and the console shows the group as the machine
    // read it. So 00 02 on B prints 0002, yet the element comes out as (0200,0100).
    const std::vector<Case> cases = {
        {"implicit LE on L", with(v({0x08, 0x00, 0x05, 0x00, 0x0A, 0, 0, 0}), iso), "L", "L", "IMPLICIT", "", {},
         "(0008,0005)", 10},
        {"implicit BE on L", with(v({0x00, 0x08, 0x00, 0x05, 0, 0, 0, 0x0A}), iso), "L", "B", "IMPLICIT", "", {},
         "(0008,0005)", 10},
        {"implicit LE on B", with(v({0x08, 0x00, 0x05, 0x00, 0x0A, 0, 0, 0}), iso), "B", "L", "IMPLICIT", "", {},
         "(0008,0005)", 10},
        {"implicit BE on B", with(v({0x00, 0x08, 0x00, 0x05, 0, 0, 0, 0x0A}), iso), "B", "B", "IMPLICIT", "", {},
         "(0008,0005)", 10},
        {"explicit on L: no byte-order probe", with(v({0x08, 0x00, 0x05, 0x00, 'C', 'S', 0x0A, 0x00}), iso), "L",
         "L", "EXPLICIT", "", {}, "(0008,0005)", 10},
        {"explicit on B: little endian all the same", with(v({0x08, 0x00, 0x05, 0x00, 'C', 'S', 0x0A, 0x00}), iso),
         "B", "L", "EXPLICIT", "", {}, "(0008,0005)", 10},
        {"implicit, group 0002 as 02 00 on L", v({0x02, 0x00, 0x01, 0x00, 0, 0, 0, 0}), "L", "L", "IMPLICIT",
         "Group = 0002 (2)\n", {suspicious}, "(0002,0001)", 0},
        {"implicit, group 0002 as 00 02 on L", v({0x00, 0x02, 0x00, 0x01, 0, 0, 0, 0}), "L", "L", "IMPLICIT",
         "Group = 0200 (512)\n", {suspicious}, "(0200,0100)", 0},
        {"implicit, group 0002 as 00 02 on B", v({0x00, 0x02, 0x00, 0x01, 0, 0, 0, 0}), "B", "L", "IMPLICIT",
         "Group = 0002 (2)\n", {suspicious}, "(0200,0100)", 0},
        {"implicit, group 0010 on L", with(v({0x10, 0x00, 0x10, 0x00, 4, 0, 0, 0}), "A^B "), "L", "L", "IMPLICIT",
         "Group = 0010 (16)\n", {suspicious}, "(0010,0010)", 4},
        {"implicit, group FFFF on L", v({0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0}), "L", "L", "IMPLICIT",
         "Group = FFFF (65535)\n", {suspicious}, "(FFFF,0000)", 0},
        // Files too short for the probes: no test on bytes never delivered.
        {"empty file", {}, "L", "L", "IMPLICIT", "", {}, "", 0},
        // A field cut short reads as 0, never as the bytes that came.
        {"one byte: the group cut short", v({0x08}), "L", "L", "IMPLICIT", "", {}, "(0000,0000)", 0},
        {"one byte on B", v({0x08}), "B", "L", "IMPLICIT", "", {}, "(0000,0000)", 0},
        {"three bytes, big-endian group", v({0x00, 0x08, 0x05}), "L", "B", "IMPLICIT", "", {}, "(0008,0000)", 0},
        {"five bytes: no VR for the probe, one length byte", v({0x08, 0x00, 0x05, 0x00, 0x43}), "L", "L",
         "IMPLICIT", "", {}, "(0008,0005)", 0},
        {"six bytes: VR found, length missing", v({0x08, 0x00, 0x05, 0x00, 'C', 'S'}), "L", "L", "EXPLICIT", "", {},
         "(0008,0005)", 0},
    };
    TempFile dictionary = smallDictionary();
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.bytes);
        Harness h;
        Args args{file.path()};
        args.machineOrder = c.machine;
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(call.info.endian, c.endian);
        EXPECT_EQ(call.info.vr, c.vr);
        // A transfer syntax comes from the meta group of a file with the marker, so it stays empty
        // in these rows.
        EXPECT_EQ(call.info.txfr, "");
        EXPECT_EQ(call.console, c.console);
        // The whole list is compared, so an extra warning fails the row. The files cut inside a
        // header expect none: such a cut isn't reported as a short import.
        EXPECT_EQ(describeAll(call.warnings), c.warnings);
        EXPECT_EQ(outline(call.attrs), c.outline);
        // The empty file yields no elements, so there is no first one to look at.
        if (!call.attrs.empty()) {
            EXPECT_EQ(call.attrs[0].location, 0);
            EXPECT_EQ(call.attrs[0].length, c.firstLength);
            EXPECT_EQ(call.attrs[0].isLittleEndian, std::string(c.endian) == "L" ? 1 : 0);
            // Length 10 picks out the rows that carry the character set text; the row for group
            // 0010 has another value.
            if (c.firstLength == 10) {
                EXPECT_EQ(call.attrs[0].dataText(), iso);
            }
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// A preamble cut short is no marker: zeros are read as implicit VR with a
// suspicious first group.
TEST(Detection, FileShorterThanTheMarkerHasNone) {
    Bytes f;
    // 128 + 3 = 131 bytes, one short of the 132 that preamble and marker take together.
    f.zeros(128).text("DIC");
    TempFile file(f);
    TempFile dictionary = smallDictionary();
    Harness h;
    Args args{file.path()};
    args.dictionary = dictionary.path();
    Call call = h.parse(args);
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(call.info.vr, "IMPLICIT");
    EXPECT_EQ(call.console, "Group = 0000 (0)\n");
    ASSERT_FALSE(call.warnings.empty());
    EXPECT_EQ(describe(call.warnings[0]), "ravik::tagwalk::suspiciousFile()");
    // Each zero header takes 8 bytes, a tag and a length of 0, so the 128 zeros give 128 / 8 = 16
    // elements. The three letters left over start one more.
    ASSERT_EQ(call.attrs.size(), 17u);  // 16 zero headers, then "DIC"
    EXPECT_EQ(call.attrs[0].tag(), "(0000,0000)");
    // The 17th element starts right behind the zeros, at 16 * 8.
    EXPECT_EQ(call.attrs[16].location, 128);
    EXPECT_TRUE(h.nothingLeft(call));
}

// With the marker the VR probe looks at offset 132 and no byte-order probe
// is made; the meta group may be implicit.
TEST(Detection, MarkerWithImplicitMetaGroup) {
    TempFile dictionary = smallDictionary();
    struct Case {
        const char* name;
        const char* uid;
        // Encoding of the bytes behind the meta group; the meta group itself is implicit in both
        // rows.
        VRMode dataSet;
        const char* vr;
    };
    const std::vector<Case> cases = {
        {"implicit data set", implicitLittle, VRMode::implicitVR, "IMPLICIT"},
        {"explicit data set", explicitLittle, VRMode::explicitVR, "EXPLICIT"},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        std::string uid = c.uid;
        // Values take an even number of bytes, so a UID of 17 characters is written as 18 with a
        // zero byte behind it.
        if (uid.size() % 2) uid.push_back('\0');
        Bytes f(Order::little, VRMode::implicitVR);
        // The group length counts what follows it in the meta group: one 8-byte header plus the
        // padded UID, so 8 + 18 = 26 for a UID of 17 characters. The mode call comes after the UID
        // because it should affect only the data set.
        f.partTen()
            .implicitHeader(0x0002, 0x0000, 4)
            .u32(static_cast<std::uint32_t>(8 + uid.size()))
            .implicitHeader(0x0002, 0x0010, static_cast<std::uint32_t>(uid.size()))
            .text(uid)
            .mode(c.dataSet)
            .element(0x0010, 0x0010, "PN", "DOE^JO");
        TempFile file(f);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        // No group line is printed, as it would be if the byte-order probe ran on group 0002.
        EXPECT_EQ(call.console, "");
        // This is the encoding of the data set. In the second row it differs from that of the meta
        // group, so the switch must have happened between the two.
        EXPECT_EQ(call.info.vr, c.vr);
        // Compared with the unpadded UID: the zero byte added above must not show up in the
        // result.
        EXPECT_EQ(call.info.txfr, c.uid);
        ASSERT_EQ(outline(call.attrs), "(0002,0000) (0002,0010) (0010,0010)");
        EXPECT_EQ(call.attrs[0].vr, "UL");  // from the dictionary
        // The first element starts behind the 128-byte preamble and the 4-byte marker.
        EXPECT_EQ(call.attrs[0].location, 132);
        EXPECT_EQ(call.attrs[2].vr, "PN");
        EXPECT_EQ(call.attrs[2].dataText(), "DOE^JO");
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// The table, first match on a prefix of the listed length, on both machine
// orders; a data set written in the encoding each row names must read back.
TEST(TransferSyntax, TableWithPrefixMatches) {
    struct Case {
        const char* uid;
        const char* endian;
        const char* vr;
    };
    // Order matters in a first-match table, because "1.2.840.10008.1.2" is also a prefix of the
    // explicit syntaxes. Tried first, it would turn "1.2.840.10008.1.2.1" into implicit VR. As the
    // later match it catches what the longer entries leave, such as "1.2.840.10008.1.2.6.1". UIDs
    // that match nothing keep the explicit little endian found in the meta group.
    const std::vector<Case> cases = {
        {"1.2.840.10008.1.2.1", "L", "EXPLICIT"},
        {"1.2.840.10008.1.2.2", "B", "EXPLICIT"},
        {"1.2.840.10008.1.2.4", "L", "EXPLICIT"},
        {"1.2.840.10008.1.2.4.50", "L", "EXPLICIT"},
        {"1.2.840.10008.1.2.5", "L", "EXPLICIT"},
        {"1.2.840.113619.5.2", "L", "IMPLICIT"},
        {"1.2.840.113619.5.2.1", "L", "IMPLICIT"},
        {"1.2.840.10008.1.2", "L", "IMPLICIT"},
        {"1.2.840.10008.1.2.1.99", "L", "EXPLICIT"},
        {"1.2.840.10008.1.2.2.7", "B", "EXPLICIT"},
        {"1.2.840.10008.1.2.6.1", "L", "IMPLICIT"},
        {"1.2.840.10008.1.20", "L", "IMPLICIT"},  // row 6 compares 17 characters
        {"1.2.840.10008.1.3", "L", "EXPLICIT"},    // no row: detection stands
        {"1.2.840.113619.5", "L", "EXPLICIT"},     // too short for row 5
        {"1.2.3", "L", "EXPLICIT"},
    };
    TempFile dictionary = smallDictionary();
    for (const char* machine : {"L", "B"}) {
        eachRow(cases, [&](const Case& c) {
            SCOPED_TRACE(std::string(c.uid) + " on " + machine);
            // The file is written in the encoding the row expects, so a wrong choice by the parser
            // also garbles the tags and values checked below, not just the reported names.
            const Order order = std::string(c.endian) == "B" ? Order::big : Order::little;
            const VRMode mode = std::string(c.vr) == "IMPLICIT" ? VRMode::implicitVR : VRMode::explicitVR;
            Bytes f(order, mode);
            f.partTen()
                .metaGroup(c.uid)
                .element(0x0010, 0x0010, "PN", "DOE^JO")
                .element(0x0009, 0x0010, "OB", std::vector<std::uint8_t>{1, 2});
            TempFile file(f);
            Harness h;
            Args args{file.path()};
            args.machineOrder = machine;
            args.dictionary = dictionary.path();
            Call call = h.parse(args);
            ASSERT_TRUE(call.ok) << describe(call.error);
            // The streamed part is evaluated only when the check fails, and then the list has at
            // least one entry, so front() is never called on an empty list.
            EXPECT_TRUE(call.warnings.empty()) << describeAll(call.warnings).front();
            // The UID is reported in full, not cut to the prefix that matched.
            EXPECT_EQ(call.info.txfr, c.uid);
            EXPECT_EQ(call.info.endian, c.endian);
            EXPECT_EQ(call.info.vr, c.vr);
            EXPECT_EQ(call.info.machineOrder, machine);
            // Fatal, because the checks below index the third and fourth element.
            ASSERT_EQ(outline(call.attrs), "(0002,0000) (0002,0010) (0010,0010) (0009,0010)");
            const double little = order == Order::little ? 1 : 0;
            EXPECT_EQ(call.attrs[2].vr, "PN");
            EXPECT_EQ(call.attrs[2].dataText(), "DOE^JO");
            EXPECT_EQ(call.attrs[2].isLittleEndian, little);
            // An explicit file states OB itself. An implicit one has no VR bytes and the
            // dictionary lacks this tag, so the VR stays empty.
            EXPECT_EQ(call.attrs[3].vr, mode == VRMode::explicitVR ? "OB" : "");
            // The value bytes keep the order they have in the file, also when the data set is big
            // endian.
            EXPECT_EQ(call.attrs[3].data, (std::vector<std::uint8_t>{1, 2}));
            EXPECT_EQ(call.attrs[3].isLittleEndian, little);
            EXPECT_TRUE(h.nothingLeft(call));
        });
    }
}
