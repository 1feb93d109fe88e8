// Element headers as the file states them: short and long explicit
// layouts, unknown VR letters, group 0xFFFE, both byte orders against both
// machine orders, and the short reads of values.
#include <gtest/gtest.h>

#include <sys/epoll.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call/call.h"
#include "parse/parse.h"
#include "stream/stream.h"
#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

// (0008,0005) CS "ISO_IR 100": 18 bytes that make the VR probe find
// explicit VR in a file without the marker.
Bytes explicitStart() {
    Bytes f;
    f.raw({0x08, 0x00, 0x05, 0x00, 'C', 'S', 0x0A, 0x00}).text("ISO_IR 100");
    return f;
}

// (0010,0020) LO "END!" behind the element under test: its location and
// tag show where the header under test ended.
void appendEnd(Bytes& f) { f.raw({0x10, 0x00, 0x20, 0x00, 'L', 'O', 0x04, 0x00}).text("END!"); }

struct HeaderCase {
    std::string name;
    std::vector<std::uint8_t> bytes;  // header and value
    unsigned group, element;
    std::string vr;
    double length;
    std::string value;
};

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Each header followed by a known element, on both machine orders: the
// fields, the value and where the next element starts.
TEST(ElementHeader, ExplicitLayouts) {
    std::vector<HeaderCase> cases = {
        {"PN, short length", concat({0x10, 0x00, 0x10, 0x00, 'P', 'N', 0x08, 0x00}, "DOE^JOHN"), 0x0010, 0x0010,
         "PN", 8, "DOE^JOHN"},
        {"OB, reserved bytes skipped unread",
         concat({0x09, 0x00, 0x10, 0x00, 'O', 'B', 0xAA, 0xBB, 0x04, 0x00, 0x00, 0x00}, "abcd"), 0x0009, 0x0010,
         "OB", 4, "abcd"},
        {"unknown letters XY read like OB",
         concat({0x09, 0x00, 0x11, 0x00, 'X', 'Y', 0x02, 0x00, 0x04, 0x00, 0x00, 0x00}, "wxyz"), 0x0009, 0x0011,
         "XY", 4, "wxyz"},
        {"lower-case pn is no short VR",
         concat({0x09, 0x00, 0x12, 0x00, 'p', 'n', 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, "ab"), 0x0009, 0x0012, "pn",
         2, "ab"},
        {"length 0", {0x10, 0x00, 0x30, 0x00, 'D', 'A', 0x00, 0x00}, 0x0010, 0x0030, "DA", 0, ""},
        {"16-bit length widened unsigned", concat({0x09, 0x00, 0x13, 0x00, 'L', 'T', 0x02, 0x80}, std::string(0x8002, 'x')),
         0x0009, 0x0013, "LT", 0x8002, std::string(0x8002, 'x')},
    };
    // The other 20 short-length VRs, and the other long ones.
    for (const char* vr : {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "SH", "SL", "SS",
                           "ST", "TM", "UI", "UL", "US"}) {
        cases.push_back({std::string("short ") + vr,
                         concat({0x09, 0x00, 0x20, 0x00, std::uint8_t(vr[0]), std::uint8_t(vr[1]), 0x04, 0x00}, "1234"),
                         0x0009, 0x0020, vr, 4, "1234"});
    }
    for (const char* vr : {"OF", "OW", "UN", "UT"}) {
        cases.push_back({std::string("long ") + vr,
                         concat({0x09, 0x00, 0x21, 0x00, std::uint8_t(vr[0]), std::uint8_t(vr[1]), 0x00, 0x00, 0x04,
                                 0x00, 0x00, 0x00},
                                "5678"),
                         0x0009, 0x0021, vr, 4, "5678"});
    }
    for (const char* machine : {"L", "B"}) {
        eachRow(cases, [&](const HeaderCase& c) {
            SCOPED_TRACE(c.name + " on machine " + machine);
            Bytes f = explicitStart();
            f.raw(c.bytes);
            const double endAt = static_cast<double>(f.size());
            appendEnd(f);
            TempFile file(f);
            Harness h;
            Args args{file.path()};
            args.machineOrder = machine;
            Call call = h.parse(args);
            ASSERT_TRUE(call.ok) << describe(call.error);
            EXPECT_TRUE(call.warnings.empty()) << describeAll(call.warnings).front();
            ASSERT_EQ(call.attrs.size(), 3u) << outline(call.attrs);
            const Attribute& a = call.attrs[1];
            EXPECT_EQ(a.group, c.group);
            EXPECT_EQ(a.element, c.element);
            EXPECT_EQ(a.vr, c.vr);
            EXPECT_EQ(a.length, c.length);
            EXPECT_EQ(a.dataText(), c.value);
            EXPECT_EQ(a.location, 18);
            EXPECT_EQ(a.isLittleEndian, 1);
            EXPECT_EQ(call.attrs[2].tag(), "(0010,0020)");
            EXPECT_EQ(call.attrs[2].location, endAt);
            EXPECT_EQ(call.attrs[2].dataText(), "END!");
            EXPECT_EQ(call.info.endian, "L");
            EXPECT_EQ(call.info.vr, "EXPLICIT");
            EXPECT_EQ(call.info.machineOrder, machine);
            EXPECT_TRUE(h.nothingLeft(call));
        });
    }
}

// Group 0xFFFE has no VR bytes in an explicit file either: tag, 4-byte
// length, VR from the dictionary ("" when it lacks the tag).
TEST(ElementHeader, GroupFFFEInExplicitFileTakesItsVRFromTheDictionary) {
    TempFile dictionary = writeDictionary(itemLines());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        unsigned element;
        const char* vr;
        double length;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"item delimiter", {0xFE, 0xFF, 0x0D, 0xE0, 0x00, 0x00, 0x00, 0x00}, 0xE00D, "na", 0, ""},
        {"unknown FFFE tag with a value",
         concat({0xFE, 0xFF, 0x34, 0x12, 0x04, 0x00, 0x00, 0x00}, std::string("OB\0\0", 4)), 0x1234, "", 4,
         std::string("OB\0\0", 4)},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Bytes f = explicitStart();
        f.raw(c.bytes);
        appendEnd(f);
        TempFile file(f);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        ASSERT_EQ(call.attrs.size(), 3u) << outline(call.attrs);
        EXPECT_EQ(call.attrs[1].group, 0xFFFEu);
        EXPECT_EQ(call.attrs[1].element, c.element);
        EXPECT_EQ(call.attrs[1].vr, c.vr);
        EXPECT_EQ(call.attrs[1].length, c.length);
        EXPECT_EQ(call.attrs[1].dataText(), c.value);
        EXPECT_EQ(call.attrs[2].location, 18.0 + c.bytes.size());
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// A big-endian data set behind a little-endian meta group, on either
// machine: tags and lengths read right, values handed back as they stand.
TEST(ElementHeader, BigEndianDataSetOnBothMachineOrders) {
    Bytes f;
    f.partTen().metaGroup(explicitBig);
    const double first = static_cast<double>(f.size());
    f.raw({0x00, 0x28, 0x00, 0x10, 'U', 'S', 0x00, 0x02, 0x00, 0x05})  // (0028,0010) US 2: 00 05
        .raw({0x00, 0x09, 0x00, 0x10, 'O', 'B', 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 1, 2, 3})  // OB 3
        .raw({0x00, 0x10, 0x00, 0x10, 'P', 'N', 0x00, 0x04})
        .text("A^B ");
    TempFile file(f);
    for (const char* machine : {"L", "B"}) {
        SCOPED_TRACE(machine);
        Harness h;
        Args args{file.path()};
        args.machineOrder = machine;
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        ASSERT_EQ(outline(call.attrs), "(0002,0000) (0002,0010) (0028,0010) (0009,0010) (0010,0010)");
        EXPECT_EQ(call.attrs[0].isLittleEndian, 1);  // the meta group is little endian
        EXPECT_EQ(call.attrs[1].isLittleEndian, 1);
        const Attribute& rows = call.attrs[2];
        EXPECT_EQ(rows.vr, "US");
        EXPECT_EQ(rows.length, 2);
        EXPECT_EQ(rows.data, (std::vector<std::uint8_t>{0x00, 0x05}));
        EXPECT_EQ(rows.location, first);
        EXPECT_EQ(rows.isLittleEndian, 0);
        EXPECT_EQ(call.attrs[3].length, 3);
        EXPECT_EQ(call.attrs[3].data, (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(call.attrs[3].isLittleEndian, 0);
        EXPECT_EQ(call.attrs[4].dataText(), "A^B ");
        EXPECT_EQ(call.info.endian, "B");
        EXPECT_EQ(call.info.vr, "EXPLICIT");
        EXPECT_EQ(call.info.txfr, explicitBig);
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// A value that the file delivers in part: the element keeps its declared
// length, the delivered bytes and zeros behind them, with one warning that
// states what was asked, where and what came.
TEST(ShortRead, TopLevelValueKeepsItsLengthWithZerosBehind) {
    Bytes f;
    f.element(0x0008, 0x0005, "CS", std::string(80, 'C'))                  // 88 bytes
        .raw({0x09, 0x00, 0x10, 0x00, 'O', 'B', 0x00, 0x00, 10, 0, 0, 0})  // value at 100
        .raw({1, 2, 3, 4});                                                // 4 of the 10
    ASSERT_EQ(f.size(), 104u);
    TempFile file(f);
    Harness h;
    Call call = h.parse(Args{file.path()});
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(describeAll(call.warnings), (std::vector<std::string>{"ravik::tagwalk::shortImport(10, 100, 4)"}));
    EXPECT_EQ(call.console, "");
    ASSERT_EQ(call.attrs.size(), 2u);
    EXPECT_EQ(call.attrs[1].length, 10);
    EXPECT_EQ(call.attrs[1].data, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(h.nothingLeft(call));
}

// A file that ends inside the last element's header: a field cut short
// reads as 0, so the element holds no value. Read as the bytes that came
// plus zeros, one FF byte of a big-endian length would declare 4 GB.
TEST(ShortRead, HeaderCutShortHoldsNoMadeUpField) {
    struct Encoding {
        const char* name;
        Order order;
        VRMode mode;
        const char* uid;
        std::size_t headerSize;
    };
    const Encoding encodings[] = {
        {"explicit little", Order::little, VRMode::explicitVR, explicitLittle, 12},
        {"explicit big", Order::big, VRMode::explicitVR, explicitBig, 12},
        {"implicit little", Order::little, VRMode::implicitVR, implicitLittle, 8},
    };
    eachRow(encodings, [&](const Encoding& e) {
        Bytes whole(e.order, e.mode);
        whole.partTen().metaGroup(e.uid).element(0x0010, 0x0010, "PN", "DOE^JO");
        const std::size_t start = whole.size();
        whole.header(0x0009, 0x0011, "UN", undefined);
        ASSERT_EQ(whole.size(), start + e.headerSize);
        for (std::size_t cut = 1; cut < e.headerSize; ++cut) {
            SCOPED_TRACE(std::string(e.name) + ", " + std::to_string(cut) + " header bytes");
            Bytes f = whole;
            f.cut(e.headerSize - cut);
            TempFile file(f);
            Harness h;
            Call call = h.parse(Args{file.path()});
            ASSERT_TRUE(call.ok) << describe(call.error);
            ASSERT_FALSE(call.attrs.empty());
            const Attribute& last = call.attrs.back();
            ASSERT_EQ(last.location, static_cast<double>(start));
            EXPECT_EQ(last.length, 0);
            EXPECT_TRUE(last.data.empty());
            // The fields delivered whole keep what the file says.
            const unsigned group = cut >= 2 ? 0x0009u : 0u;
            const unsigned element = cut >= 4 ? 0x0011u : 0u;
            EXPECT_EQ(last.group, group);
            EXPECT_EQ(last.element, element);
            if (e.mode == VRMode::explicitVR) {
                EXPECT_EQ(last.vr, cut >= 6 ? "UN" : "");
            }
            EXPECT_TRUE(h.nothingLeft(call));
        }
    });
}

// readBytes itself: counting, the warned flag, the inserts, and nothing
// for a read of zero elements.
TEST(ShortRead, ReadBytesCountsAndReportsEachShortRead) {
    Bytes f;
    f.zeros(100).raw({1, 2, 3, 4});
    TempFile file(f);
    Harness h;
    std::vector<std::uint8_t> buffer(16, 0xEE);
    hst::CallResult r = h.run([&] {
        DICOM* dicom = openRecord(file.path());
        streamSeek(dicom, 100, SEEK_SET);
        EXPECT_FALSE(readBytes(buffer.data(), 1, 10, dicom));
        EXPECT_EQ(dicom->problemCount, 1);
        EXPECT_TRUE(dicom->warned);
        EXPECT_TRUE(readBytes(buffer.data(), 1, 0, dicom));
        EXPECT_EQ(dicom->problemCount, 1);
        EXPECT_FALSE(readBytes(buffer.data(), 1, 6, dicom));
        EXPECT_EQ(dicom->problemCount, 2);
        streamSeek(dicom, 100, SEEK_SET);
        EXPECT_FALSE(readBytes(buffer.data(), 2, 5, dicom));  // 4 of 10 bytes: 2 elements
        EXPECT_EQ(dicom->problemCount, 3);
        streamSeek(dicom, 0, SEEK_SET);
        EXPECT_TRUE(readBytes(buffer.data(), 4, 2, dicom));
        EXPECT_EQ(dicom->problemCount, 3);
        closeRecord(dicom);
    });
    ASSERT_TRUE(r.ok) << describe(r.error);
    EXPECT_EQ(describeAll(r.warnings), (std::vector<std::string>{"ravik::tagwalk::shortImport(10, 100, 4)",
                                                                 "ravik::tagwalk::shortImport(6, 104, 0)",
                                                                 "ravik::tagwalk::shortImport(10, 100, 4)"}));
    EXPECT_EQ(r.console, "") << "reading past the end is no stream error";
    EXPECT_TRUE(h.nothingLeft(r));
}

// A real stream error prints the errno line (for EINVAL also the hint about
// network locations: see the fault tests); then the call ends with readFailed naming the position
// and the error, never with a short read taken for the end of the file.
TEST(ReadError, EndsTheCallWithTheErrnoText) {
    TempDir dir;
    TempFile any(std::string(8, 'x'));
    struct Case {
        const char* name;
        std::function<FILE*()> open;
        std::string console;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a directory: EISDIR", [&] { return std::fopen(dir.path().c_str(), "rb"); },
         "fread() error: 21 - Is a directory\n", "ravik::tagwalk::readFailed(0, \"Is a directory\")"},
        {"an epoll descriptor, which has no positions: ESPIPE", [] { return fdopen(epoll_create1(0), "rb"); },
         "fread() error: 29 - Illegal seek\n", "ravik::tagwalk::readFailed(0, \"Illegal seek\")"},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        hst::CallResult r = h.run([&] {
            clearCallSlots();
            clearHolds();
            DICOM* dicom = openRecord(any.path());
            std::fclose(dicom->file);
            dicom->file = c.open();
            ASSERT_NE(dicom->file, nullptr);
            streamStart(dicom, 8);
            ADD_FAILURE() << "the stream went on after a read error";
        });
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(describe(r.error), c.error);
        EXPECT_EQ(r.console, c.console);
        EXPECT_TRUE(r.warnings.empty());
        EXPECT_TRUE(h.nothingLeft(r));
    });
}

// The limit: a reader tests the count after the short read is counted, so
// the 100th short read of a call is a warning and the 101st is fatal. A
// parse of this readers meets at most one short read per call (the
// file is at its end after it), so the count is set up in front of the
// reader.
TEST(ShortRead, HundredthIsAWarningHundredAndFirstIsFatal) {
    Bytes f;
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100").raw({0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 8, 0, 0, 0, 1, 2});
    TempFile file(f);
    TempFile dictionary = writeDictionary(itemLines());
    // Inside a sequence too: (0008,1110) SQ undefined, item, (0009,0010)
    // OB 8 with 2 bytes delivered.
    Bytes s;
    s.element(0x0008, 0x0005, "CS", "ISO_IR 100")
        .header(0x0008, 0x1110, "SQ", undefined)
        .item()
        .raw({0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 8, 0, 0, 0, 1, 2});
    TempFile nested(s);
    struct Case {
        const char* name;
        const TempFile* file;
        std::int32_t countBefore;
        bool fatal;
    };
    const std::vector<Case> cases = {
        {"99 before: the 100th warns", &file, 99, false},
        {"100 before: the 101st is fatal", &file, 100, true},
        {"inside a sequence, 99 before", &nested, 99, false},
        {"inside a sequence, 100 before", &nested, 100, true},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::string kept;
        hst::CallResult r = h.run([&] {
            clearCallSlots();
            DICOM* dicom = openRecord(c.file->path());
            hst::ArrayPtr path = hst::makeString(dictionary.path());
            registry.requestedPath = hvArrayToString(path.get());
            determineEncoding(dicom);
            dicom->problemCount = c.countBefore;
            Attr* head = readAttributes(dicom, false, false, nullptr);
            registry.attrs = nullptr;
            EXPECT_EQ(dicom->problemCount, c.countBefore + 1);
            kept = "";
            if (head != nullptr && head->next != nullptr) {
                const Attr* last = head->next;
                while (last->items != nullptr) {
                    last = last->items;
                    while (last->next != nullptr) last = last->next;
                }
                char text[32];
                std::snprintf(text, sizeof text, "%04X,%04X %u", last->group, last->element, last->length);
                kept = text;
            }
            freeAttrList(head);
            closeRecord(dicom);
            hvFree(registry.requestedPath);
            registry.requestedPath = nullptr;
        });
        ASSERT_EQ(r.warnings.size(), 1u);
        EXPECT_EQ(r.warnings[0].identifier, "ravik::tagwalk::shortImport");
        if (c.fatal) {
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(describe(r.error), "ravik::tagwalk::freadError()");
        } else {
            ASSERT_TRUE(r.ok) << describe(r.error);
            EXPECT_EQ(kept, "0009,0010 8");
        }
        EXPECT_TRUE(h.nothingLeft(r));
    });
}
