// The entry point as the host calls it: its arguments, its two outputs and
// the errors it raises before any element is read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "call/call.h"
#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

// A bare explicit little-endian data set of two frames, 1 row x 2 columns
// of 8-bit samples, so a frame is 2 bytes and the frame list shows in the
// length of the pixel data.
Bytes twoFrameImage() {
    Bytes f;
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100")  // probe sees "CS": explicit
        .element(0x0028, 0x0008, "IS", "2 ")        // Number of Frames
        .element(0x0028, 0x0010, "US", std::vector<std::uint8_t>{1, 0})  // Rows
        .element(0x0028, 0x0011, "US", std::vector<std::uint8_t>{2, 0})  // Columns
        .element(0x0028, 0x0100, "US", std::vector<std::uint8_t>{8, 0})  // Bits Allocated
        .element(0x7FE0, 0x0010, "OW", std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44});
    return f;
}

const Attribute* find(const std::vector<Attribute>& attrs, unsigned group, unsigned element) {
    for (const Attribute& a : attrs) {
        if (a.group == group && a.element == element) return &a;
    }
    return nullptr;
}

}  // namespace

// Which arguments count as the frame list: only a sixth of exactly six, and
// only when it is not empty.
TEST(EntryPoint, FrameListIsTheSixthOfExactlySixArguments) {
    TempFile file(twoFrameImage());
    struct Case {
        const char* name;
        std::function<void(std::vector<hst::ArrayPtr>&)> extra;
        std::vector<std::uint8_t> pixels;
    };
    const std::vector<Case> cases = {
        {"five arguments: whole value", [](std::vector<hst::ArrayPtr>&) {}, {0x11, 0x22, 0x33, 0x44}},
        {"six, frame 2: that frame",
         [](std::vector<hst::ArrayPtr>& a) { a.push_back(hst::makeDoubleRow({2})); },
         {0x33, 0x44}},
        {"six, empty sixth: whole value",
         [](std::vector<hst::ArrayPtr>& a) { a.push_back(hst::makeDoubleRow({})); },
         {0x11, 0x22, 0x33, 0x44}},
        {"seven: the sixth is not taken",
         [](std::vector<hst::ArrayPtr>& a) {
             a.push_back(hst::makeDoubleRow({2}));
             a.push_back(hst::makeDouble(0));
         },
         {0x11, 0x22, 0x33, 0x44}},
        {"seven with an invalid frame: not taken, no error",
         [](std::vector<hst::ArrayPtr>& a) {
             a.push_back(hst::makeDoubleRow({9}));
             a.push_back(hst::makeDoubleRow({9}));
         },
         {0x11, 0x22, 0x33, 0x44}},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        Args args{file.path()};
        args.pixels = true;
        std::vector<hst::ArrayPtr> owned = h.buildArguments(args);
        c.extra(owned);
        std::vector<const hvArray*> arguments;
        for (const hst::ArrayPtr& a : owned) arguments.push_back(a.get());
        Call call = h.parseWith(arguments);
        ASSERT_TRUE(call.ok) << describe(call.error);
        ASSERT_FALSE(call.attrs.empty());
        const Attribute& last = call.attrs.back();
        EXPECT_EQ(last.tag(), "(7FE0,0010)");
        EXPECT_EQ(last.data, c.pixels);
        EXPECT_EQ(last.length, static_cast<double>(c.pixels.size()));
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// A frame number past Number of Frames proves that the sixth argument of six
// is read.
TEST(EntryPoint, SixthArgumentReachesTheFrameCheck) {
    TempFile file(twoFrameImage());
    Harness h;
    Args args{file.path()};
    args.pixels = true;
    args.frames = std::vector<double>{3};
    Call call = h.parse(args);
    ASSERT_FALSE(call.ok);
    EXPECT_EQ(describe(call.error), "ravik::pixfetch::invalidFrameNumber()");
    EXPECT_TRUE(h.nothingLeft(call));
}

// Only a logical scalar that is true sets the pixel flag.
TEST(EntryPoint, PixelFlagMustBeALogicalTrue) {
    TempFile file(twoFrameImage());
    struct Case {
        const char* name;
        std::function<hst::ArrayPtr()> flag;
        bool readsPixels;
    };
    const std::vector<Case> cases = {
        {"logical true", [] { return hst::makeLogical(true); }, true},
        {"logical false", [] { return hst::makeLogical(false); }, false},
        {"the number 1", [] { return hst::makeDouble(1); }, false},
        {"the text \"true\"", [] { return hst::makeString("true"); }, false},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::vector<hst::ArrayPtr> owned = h.buildArguments(Args{file.path()});
        owned[3] = c.flag();
        std::vector<const hvArray*> arguments;
        for (const hst::ArrayPtr& a : owned) arguments.push_back(a.get());
        Call call = h.parseWith(arguments);
        ASSERT_TRUE(call.ok) << describe(call.error);
        ASSERT_EQ(call.attrs.size(), c.readsPixels ? 6u : 5u);
        EXPECT_EQ(find(call.attrs, 0x7FE0, 0x0010) != nullptr, c.readsPixels);
        EXPECT_EQ(call.attrs.back().tag(), c.readsPixels ? "(7FE0,0010)" : "(0028,0100)");
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

TEST(EntryPoint, PathThatCannotBeOpenedRaisesFileNotFoundWithThePath) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing file", dir.path() + "/missing.dcm",
         "ravik::tagwalk::fileNotFound(\"" + dir.path() + "/missing.dcm\", \"No such file or directory\")"},
        {"directory", dir.path(), "ravik::tagwalk::notRegularFile(\"" + dir.path() + "\", \"a directory\")"},
        {"empty path", "", "ravik::tagwalk::fileNotFound(\"\", \"No such file or directory\")"},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        Args args{c.path};
        args.fileSize = 0.0;
        Call call = h.parse(args);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), c.error);
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// The file description reports what detection found when no transfer
// syntax was captured, and the machine order exactly as passed.
TEST(EntryPoint, FileDescriptionWithoutTransferSyntax) {
    Bytes f;
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100").element(0x0010, 0x0010, "PN", "DOE^JO");
    TempFile file(f);
    for (const char* order : {"L", "B", "Little"}) {
        SCOPED_TRACE(order);
        Harness h;
        Args args{file.path()};
        args.machineOrder = order;
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(call.info.txfr, "");
        EXPECT_EQ(call.info.endian, "L");
        EXPECT_EQ(call.info.vr, "EXPLICIT");
        EXPECT_EQ(call.info.machineOrder, order);
        EXPECT_EQ(outline(call.attrs), "(0008,0005) (0010,0010)");
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// The number of outputs wanted is not consulted: with one wanted, both are
// stored.
TEST(EntryPoint, StoresBothOutputsWhenOneIsWanted) {
    Bytes f;
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100");
    TempFile file(f);
    Harness h;
    std::vector<hst::ArrayPtr> owned = h.buildArguments(Args{file.path()});
    std::vector<const hvArray*> arguments;
    for (const hst::ArrayPtr& a : owned) arguments.push_back(a.get());
    std::string firstRows;
    std::string description;
    hst::CallResult result = h.run([&] {
        hvArray* outputs[2] = {nullptr, nullptr};
        hstFunction(1, outputs, static_cast<int>(arguments.size()), arguments.data());
        if (outputs[0] != nullptr) firstRows = std::to_string(hst::rowsOf(outputs[0]));
        if (outputs[1] != nullptr) {
            const int field = hst::fieldNumber(outputs[1], "VR");
            description = field < 0 ? "no VR field" : hst::textOf(hst::fieldAt(outputs[1], 0, field));
        }
        hst::destroyArray(outputs[0]);
        hst::destroyArray(outputs[1]);
    });
    ASSERT_TRUE(result.ok) << describe(result.error);
    EXPECT_EQ(firstRows, "1");
    EXPECT_EQ(description, "EXPLICIT");
    EXPECT_TRUE(h.nothingLeft(result));
}

// A file that holds nothing behind the marker gives an empty attribute
// array that still has its nine fields.
TEST(EntryPoint, MarkerOnlyFileGivesEmptyAttributeArray) {
    Bytes f;
    f.partTen();
    TempFile file(f);
    Harness h;
    Call call = h.parse(Args{file.path()});
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(call.attrRows, 0u);
    EXPECT_EQ(call.attrCols, 1u);
    EXPECT_EQ(hst::fieldCount(call.outputs[0].get()), 9);
    EXPECT_TRUE(call.attrs.empty());
    EXPECT_TRUE(call.warnings.empty());
    EXPECT_TRUE(h.nothingLeft(call));
}
