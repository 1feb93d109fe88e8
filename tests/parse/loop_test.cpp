// The top-level attribute loop: where it stops, the transfer syntax switch
// at the first element past group 0002 (and where it does not happen), and
// the capture of (0002,0010).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

TempFile loopDictionary() {
    return writeDictionary({{0xFFFE, 0xE000, "na", "Item", "1"},
                            {0x0010, 0x0010, "PN", "PatientName", "1"},
                            {0x0010, 0x0020, "LO", "PatientID", "1"}});
}

Call parseWith(Harness& h, const TempFile& file, const TempFile& dictionary, bool pixels = false) {
    Args args{file.path()};
    args.dictionary = dictionary.path();
    args.pixels = pixels;
    return h.parse(args);
}

}  // namespace

// Pixel flag clear: the list ends in front of (7FE0,0010). Set: it is the
// last record. Nothing behind it is read either way.
TEST(AttributeLoop, StopsAtPixelData) {
    Bytes f;
    f.partTen()
        .metaGroup(explicitLittle)
        .element(0x0010, 0x0010, "PN", "DOE^JO")
        .element(0x7FE0, 0x0010, "OB", std::vector<std::uint8_t>{9, 8, 7, 6})
        .element(0x7FE1, 0x0010, "OB", std::vector<std::uint8_t>{1, 2});
    TempFile file(f);
    TempFile dictionary = loopDictionary();
    for (bool pixels : {false, true}) {
        SCOPED_TRACE(pixels ? "pixel flag set" : "pixel flag clear");
        Harness h;
        Call call = parseWith(h, file, dictionary, pixels);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(outline(call.attrs), pixels ? "(0002,0000) (0002,0010) (0010,0010) (7FE0,0010)"
                                              : "(0002,0000) (0002,0010) (0010,0010)");
        if (pixels) {
            EXPECT_EQ(call.attrs.back().data, (std::vector<std::uint8_t>{9, 8, 7, 6}));
        }
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// The switch waits for the first element with a group above 0002 that is
// not (FFFC,FFFC); until then the meta group's encoding holds.
TEST(AttributeLoop, SwitchPoint) {
    TempFile dictionary = loopDictionary();
    struct Case {
        const char* name;
        Bytes file;
        std::string outline;
        std::vector<std::string> vrs;  // of the records behind the meta group
        const char* vr;                // reported VR mode
    };
    auto meta = [](const char* uid) {
        Bytes b;
        b.partTen().metaGroup(uid);
        return b;
    };
    auto implicitPatient = [](Bytes b) {
        b.mode(VRMode::implicitVR).element(0x0010, 0x0010, "PN", "DOE^JO");
        return b;
    };
    std::vector<Case> cases;
    {
        // (FFFC,FFFC) first: still explicit; the element behind it switches.
        Bytes b = meta(implicitLittle);
        b.explicitHeader(0xFFFC, 0xFFFC, "OB", 2).raw({0, 0});
        cases.push_back({"(FFFC,FFFC) first does not switch", implicitPatient(b),
                         "(0002,0000) (0002,0010) (FFFC,FFFC) (0010,0010)", {"OB", "PN"}, "IMPLICIT"});
    }
    {
        Bytes b = meta(implicitLittle);
        b.implicitHeader(0xFFFC, 0x0001, 2).raw({0, 0});
        cases.push_back({"(FFFC,0001) switches", implicitPatient(b), "(0002,0000) (0002,0010) (FFFC,0001) (0010,0010)",
                         {"", "PN"}, "IMPLICIT"});
    }
    {
        // Groups 0000 and 0001 do not switch: still explicit.
        Bytes b = meta(implicitLittle);
        b.explicitHeader(0x0000, 0x0010, "UL", 4).u32(7).explicitHeader(0x0001, 0x0010, "LO", 2).text("ab");
        cases.push_back({"groups 0000 and 0001 do not switch", implicitPatient(b),
                         "(0002,0000) (0002,0010) (0000,0010) (0001,0010) (0010,0010)", {"UL", "LO", "PN"},
                         "IMPLICIT"});
    }
    {
        // Two (0002,0010): the later is applied.
        Bytes b;
        b.partTen().metaGroup(explicitBig).element(0x0002, 0x0010, "UI", std::string(implicitLittle) + '\0');
        cases.push_back({"the later of two (0002,0010) is applied", implicitPatient(b),
                         "(0002,0000) (0002,0010) (0002,0010) (0010,0010)", {"UI", "PN"}, "IMPLICIT"});
    }
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Call call = parseWith(h, file, dictionary);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty()) << describeAll(call.warnings).front();
        ASSERT_EQ(outline(call.attrs), c.outline);
        std::vector<std::string> vrs;
        for (std::size_t i = call.attrs.size() - c.vrs.size(); i < call.attrs.size(); ++i) {
            vrs.push_back(call.attrs[i].vr);
        }
        EXPECT_EQ(vrs, c.vrs);
        EXPECT_EQ(call.attrs.back().dataText(), "DOE^JO");
        EXPECT_EQ(call.info.vr, c.vr);
        EXPECT_EQ(call.info.txfr, implicitLittle);
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// What Txfr reports and what is applied when (0002,0010) is odd.
TEST(AttributeLoop, TransferSyntaxCapture) {
    TempFile dictionary = loopDictionary();
    struct Case {
        const char* name;
        Bytes file;
        const char* txfr;
        const char* endian;
        const char* vr;
    };
    std::vector<Case> cases;
    {
        Bytes b;
        b.partTen().metaGroup(explicitLittle).element(0x0010, 0x0010, "PN", "DOE^JO")
            .element(0x0002, 0x0010, "UI", std::string(explicitBig) + '\0')
            .element(0x0010, 0x0020, "LO", "12");
        cases.push_back({"a (0002,0010) after the switch is reported, not applied", b, explicitBig, "L", "EXPLICIT"});
    }
    {
        Bytes b;
        b.partTen()
            .explicitHeader(0x0002, 0x0000, "UL", 4)
            .u32(8)
            .explicitHeader(0x0002, 0x0010, "UI", 0)
            .element(0x0010, 0x0010, "PN", "DOE^JO")
            .element(0x0010, 0x0020, "LO", "12");
        cases.push_back({"a (0002,0010) of length 0 gives \"\"", b, "", "L", "EXPLICIT"});
    }
    {
        Bytes b;
        b.partTen()
            .explicitHeader(0x0002, 0x0000, "UL", 4)
            .u32(8)
            .explicitHeader(0x0002, 0x0010, "UI", 18)
            .text("1.2.840.10008.1.2 ")  // blank padding still matches row 6
            .mode(VRMode::implicitVR)
            .element(0x0010, 0x0010, "PN", "DOE^JO")
            .element(0x0010, 0x0020, "LO", "12");
        cases.push_back({"blank padding", b, "1.2.840.10008.1.2 ", "L", "IMPLICIT"});
    }
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Call call = parseWith(h, file, dictionary);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(call.info.txfr, c.txfr);
        EXPECT_EQ(call.info.endian, c.endian);
        EXPECT_EQ(call.info.vr, c.vr);
        ASSERT_GE(call.attrs.size(), 2u);
        EXPECT_EQ(call.attrs.back().tag(), "(0010,0020)");
        EXPECT_EQ(call.attrs.back().dataText(), "12");
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Pixel data met before any element past group 0002 ends the loop before
// the switch, so the file description shows detection alone. In a
// big-endian data set the pixel decision is made on the tag as first read,
// in the meta group's order, and stands after the re-read.
TEST(AttributeLoop, PixelDataDecisionIsMadeOnTheFirstRead) {
    TempFile dictionary = loopDictionary();
    struct Case {
        const char* name;
        Bytes file;
        bool pixels;
        std::string outline;
        const char* endian;
        const char* vr;
    };
    std::vector<Case> cases;
    {
        Bytes b;
        b.partTen().metaGroup(implicitLittle).raw({0xE0, 0x7F, 0x10, 0x00, 4, 0, 0, 0, 1, 2, 3, 4});
        cases.push_back({"pixel data first, flag clear: no switch", b, false, "(0002,0000) (0002,0010)", "L",
                         "EXPLICIT"});
    }
    {
        // Big endian (7FE0,0010) reads first as (E07F,1000): no pixel data,
        // so it becomes a plain element and the loop goes on.
        Bytes b;
        b.partTen()
            .metaGroup(explicitBig)
            .raw({0x7F, 0xE0, 0x00, 0x10, 'O', 'W', 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})
            .raw({0x00, 0x10, 0x00, 0x20, 'L', 'O', 0x00, 0x02, '1', '2'});
        cases.push_back({"big-endian pixel data first, flag clear", b, false,
                         "(0002,0000) (0002,0010) (7FE0,0010) (0010,0020)", "B", "EXPLICIT"});
        cases.push_back({"big-endian pixel data first, flag set", b, true,
                         "(0002,0000) (0002,0010) (7FE0,0010) (0010,0020)", "B", "EXPLICIT"});
    }
    {
        // Big-endian (E07F,1000) reads first as (7FE0,0010): taken as pixel
        // data, before the switch.
        Bytes b;
        b.partTen().metaGroup(explicitBig).raw({0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0, 0, 0, 2, 1, 2});
        cases.push_back({"big-endian tag that first reads as pixel data", b, false, "(0002,0000) (0002,0010)", "L",
                         "EXPLICIT"});
    }
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Call call = parseWith(h, file, dictionary, c.pixels);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(outline(call.attrs), c.outline);
        EXPECT_EQ(call.info.endian, c.endian);
        EXPECT_EQ(call.info.vr, c.vr);
        if (call.attrs.size() == 4) {
            EXPECT_EQ(call.attrs[2].data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
            EXPECT_EQ(call.attrs[2].location, 132 + 12 + 28);
            EXPECT_EQ(call.attrs[3].dataText(), "12");
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// A little-endian meta group followed by a big-endian data set: the first
// data set tag is read, read again after the switch, and keeps the one
// location.
TEST(AttributeLoop, FirstDataSetTagIsReadAgainAfterTheSwitch) {
    TempFile dictionary = loopDictionary();
    Bytes f;
    f.partTen().metaGroup(explicitBig);
    const double first = static_cast<double>(f.size());
    f.order(Order::big).element(0x0010, 0x0010, "PN", "DOE^JO").element(0x0010, 0x0020, "LO", "12");
    TempFile file(f);
    Harness h;
    Call call = parseWith(h, file, dictionary);
    ASSERT_TRUE(call.ok) << describe(call.error);
    ASSERT_EQ(outline(call.attrs), "(0002,0000) (0002,0010) (0010,0010) (0010,0020)");
    EXPECT_EQ(call.attrs[2].location, first);
    EXPECT_EQ(call.attrs[2].length, 6);
    EXPECT_EQ(call.attrs[3].location, first + 14);
    EXPECT_EQ(call.attrs[1].location, 144);
    EXPECT_EQ(call.attrs[0].location, 132);
    EXPECT_TRUE(h.nothingLeft(call));
}
