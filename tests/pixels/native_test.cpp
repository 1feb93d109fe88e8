// Native pixel data: the whole value, and frames cut out of it by the image
// geometry of the attributes in front of it, in the order of the frame list.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

using ByteVector = std::vector<std::uint8_t>;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

const char* uidFor(Order order, VRMode mode) {
    if (mode == VRMode::implicitVR) return implicitLittle;
    return order == Order::big ? explicitBig : explicitLittle;
}

// Preamble, marker and meta group; the data set follows in `order` and `mode`.
Bytes dataSet(Order order = Order::little, VRMode mode = VRMode::explicitVR) {
    Bytes f(order, mode);
    f.partTen().metaGroup(uidFor(order, mode));
    return f;
}

Bytes& us(Bytes& f, std::uint16_t element, std::uint16_t value) {
    return f.header(0x0028, element, "US", 2).u16(value);
}

// The pixel data element; returns the file offset of its first value byte.
std::size_t pixelData(Bytes& f, const ByteVector& value) {
    f.header(0x7FE0, 0x0010, "OW", static_cast<std::uint32_t>(value.size()));
    const std::size_t at = f.size();
    f.raw(value);
    return at;
}

// Bytes no two frames of the tests share, even 512 bytes apart.
ByteVector pattern(std::size_t count, std::uint8_t seed = 0) {
    ByteVector out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8) * 17 + seed);
    return out;
}

ByteVector slice(const ByteVector& bytes, std::size_t from, std::size_t count) {
    return ByteVector(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

ByteVector concat(const std::vector<ByteVector>& parts) {
    ByteVector out;
    for (const ByteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string shortImport(std::uint64_t requested, std::uint64_t at, std::uint64_t obtained) {
    return "ravik::tagwalk::shortImport(" + std::to_string(requested) + ", " + std::to_string(at) + ", " +
           std::to_string(obtained) + ")";
}

// The usual image: 2 rows x 3 columns of 8-bit samples, 6 bytes a frame.
struct Image {
    std::optional<std::string> numberOfFrames;
    std::size_t framesInValue = 5;
    ByteVector trailing;  // behind the value; the loop never reads it as elements
};
const std::size_t frameBytes = 6;

struct Built {
    Bytes file;
    std::size_t value = 0;  // offset of the value's first byte
    ByteVector pixels;
};

Built build(const Image& image) {
    Built b{dataSet(), 0, {}};
    if (image.numberOfFrames) b.file.element(0x0028, 0x0008, "IS", *image.numberOfFrames);
    us(b.file, 0x0010, 2);
    us(b.file, 0x0011, 3);
    us(b.file, 0x0100, 8);
    b.pixels = pattern(image.framesInValue * frameBytes, 0x11);
    b.value = pixelData(b.file, b.pixels);
    b.file.raw(image.trailing);
    return b;
}

const Attribute* pixelsOf(const Call& call) {
    if (call.attrs.empty() || call.attrs.back().tag() != "(7FE0,0010)") return nullptr;
    return &call.attrs.back();
}

Call readFrames(Harness& h, const TempFile& file, const std::vector<double>& frames,
                const std::string& machine = "L") {
    Args args{file.path()};
    args.pixels = true;
    args.frames = frames;
    args.machineOrder = machine;
    return h.parse(args);
}

}  // namespace

// Frames in list order, each a slice of the value found by its own seek;
// only the last frame number is held against Number of Frames.
TEST(NativePixels, FramesInListOrder) {
    struct Case {
        const char* name;
        Image image;
        std::vector<double> frames;
        std::vector<std::size_t> expectedFrames;  // 1-based frame of each slot
    };
    const std::vector<Case> cases = {
        {"[2,3] of 5", {"5 ", 5, {}}, {2, 3}, {2, 3}},
        {"[3,1] of 3: frame 3 first", {"3 ", 3, {}}, {3, 1}, {3, 1}},
        {"[2,2]: frame 2 twice", {"3 ", 3, {}}, {2, 2}, {2, 2}},
        {"[1,2,3,4,5] of 5: the whole value again", {"5 ", 5, {}}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {"2.9 is frame 2, not 3", {"2 ", 2, {}}, {2.9}, {2}},
        {"1.9 and 2.9 are frames 1 and 2", {"2 ", 2, {}}, {2.9, 1.9}, {2, 1}},
        {"no Number of Frames: frame 1", {std::nullopt, 2, {}}, {1}, {1}},
        {"no Number of Frames: [2,1], only the last is held against 1", {std::nullopt, 2, {}}, {2, 1}, {2, 1}},
        {"Number of Frames \"-1\" reads as 4294967295", {"-1", 3, {}}, {3}, {3}},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Built b = build(c.image);
        TempFile file(b.file);
        Harness h;
        Call call = readFrames(h, file, c.frames);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty()) << describeAll(call.warnings).front();
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr) << outline(call.attrs);
        std::vector<ByteVector> slots;
        for (std::size_t k : c.expectedFrames) slots.push_back(slice(b.pixels, (k - 1) * frameBytes, frameBytes));
        EXPECT_EQ(px->data, concat(slots));
        EXPECT_EQ(px->length, static_cast<double>(c.expectedFrames.size() * frameBytes));
        EXPECT_EQ(px->dataRows, 1u);
        EXPECT_EQ(px->vr, "OW");
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// [7,2] of 5: 7 passes, since only 2 is tested. Its slice starts 6 frames
// into the value, inside the 8 bytes behind it: two bytes come from the
// file, the rest of the slot is zero, and the short read is a warning.
TEST(NativePixels, FrameBeyondTheValueIsReadShort) {
    Image image{"5 ", 5, pattern(8, 0xA0)};
    Built b = build(image);
    TempFile file(b.file);
    Harness h;
    Call call = readFrames(h, file, {7, 2});
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(describeAll(call.warnings), (std::vector<std::string>{shortImport(6, b.value + 36, 2)}));
    const Attribute* px = pixelsOf(call);
    ASSERT_NE(px, nullptr);
    const ByteVector frame7 = {image.trailing[6], image.trailing[7], 0, 0, 0, 0};
    EXPECT_EQ(px->data, concat({frame7, slice(b.pixels, 6, 6)}));
    EXPECT_EQ(px->length, 12.0);
    EXPECT_TRUE(h.nothingLeft(call));
}

// Frame numbers far beyond the file, in front of a valid last one: their
// slots are short reads of nothing and stay zero; a target past the 64-bit
// range reads at the end of the file, with no arithmetic wrapping around.
TEST(NativePixels, FramesNoSeekCanReach) {
    Built b = build({"5 ", 5, {}});
    TempFile file(b.file);
    struct Case {
        const char* name;
        double frame;
        std::optional<std::size_t> at;  // where the short read began, when fixed
    };
    const std::vector<Case> cases = {
        {"9e18: six times that passes 64 bits", 9e18, b.file.size()},
        {"9.22e18: still below the 64-bit limit", 9.22e18, b.file.size()},
        {"2e18", 2e18, b.file.size()},
        {"1e18: the filesystem decides whether the seek goes through", 1e18, std::nullopt},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        Call call = readFrames(h, file, {c.frame, 1});
        ASSERT_TRUE(call.ok) << describe(call.error);
        ASSERT_EQ(call.warnings.size(), 1u);
        const hst::Message& w = call.warnings[0];
        EXPECT_EQ(w.identifier, "ravik::tagwalk::shortImport");
        ASSERT_EQ(w.inserts.size(), 3u);
        EXPECT_EQ(w.inserts[0].number, 6);
        if (c.at) {
            EXPECT_EQ(w.inserts[1].number, static_cast<std::int64_t>(*c.at));
        }
        EXPECT_EQ(w.inserts[2].number, 0);
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->data, concat({ByteVector(6, 0), slice(b.pixels, 0, 6)}));
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Bits per frame = Rows x Columns x Bits Allocated x Samples per Pixel,
// rounded up to whole bytes; Samples per Pixel is 1 when absent.
TEST(NativePixels, FrameGeometry) {
    struct Case {
        const char* name;
        std::uint16_t rows, columns, bits;
        std::optional<std::uint16_t> samples;
        std::size_t frameBytes;
    };
    const std::vector<Case> cases = {
        {"8-bit, Samples per Pixel absent", 2, 3, 8, std::nullopt, 6},
        {"8-bit, Samples per Pixel 1", 2, 3, 8, 1, 6},
        {"8-bit RGB", 2, 3, 8, 3, 18},
        {"16-bit", 2, 3, 16, std::nullopt, 12},
        {"1-bit 3x3: 9 bits take 2 bytes", 3, 3, 1, 1, 2},
        {"1-bit 4x2: exactly one byte", 4, 2, 1, std::nullopt, 1},
        {"12-bit single sample: 2 bytes", 1, 1, 12, std::nullopt, 2},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Bytes f = dataSet();
        if (c.samples) us(f, 0x0002, *c.samples);
        f.element(0x0028, 0x0008, "IS", "3 ");
        us(f, 0x0010, c.rows);
        us(f, 0x0011, c.columns);
        us(f, 0x0100, c.bits);
        const ByteVector value = pattern(3 * c.frameBytes + 2, 0x40);
        pixelData(f, value);
        TempFile file(f);
        Harness h;
        Call call = readFrames(h, file, {2, 1});
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->data, concat({slice(value, c.frameBytes, c.frameBytes), slice(value, 0, c.frameBytes)}));
        EXPECT_EQ(px->length, 2.0 * static_cast<double>(c.frameBytes));
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Rows 0: frames of no bytes. The value exists and is empty (1x0), which
// is no failed allocation.
TEST(NativePixels, RowsZeroGivesAnEmptyValue) {
    Bytes f = dataSet();
    f.element(0x0028, 0x0008, "IS", "2 ");
    us(f, 0x0010, 0);
    us(f, 0x0011, 3);
    us(f, 0x0100, 8);
    pixelData(f, pattern(12));
    TempFile file(f);
    for (const std::vector<double>& frames : {std::vector<double>{1}, std::vector<double>{2, 1, 2}}) {
        SCOPED_TRACE(std::to_string(frames.size()) + " frames");
        Harness h;
        Call call = readFrames(h, file, frames);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->length, 0.0);
        EXPECT_EQ(px->dataClass, HV_CLASS_UINT8);
        EXPECT_EQ(px->dataRows, 1u);
        EXPECT_EQ(px->dataCols, 0u);
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// The image numbers are read in the data set's order, whatever the
// machine's: Rows 512 must not turn into 2 (or 512 into 2 the other way).
TEST(NativePixels, ImageNumbersInTheDataSetsByteOrder) {
    struct Case {
        const char* name;
        Order order;
        VRMode mode;
        const char* machine;
    };
    const std::vector<Case> cases = {
        {"little-endian file, L machine", Order::little, VRMode::explicitVR, "L"},
        {"big-endian file, L machine", Order::big, VRMode::explicitVR, "L"},
        {"little-endian file, B machine", Order::little, VRMode::explicitVR, "B"},
        {"big-endian file, B machine", Order::big, VRMode::explicitVR, "B"},
        {"implicit little-endian file, L machine", Order::little, VRMode::implicitVR, "L"},
        {"implicit little-endian file, B machine", Order::little, VRMode::implicitVR, "B"},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Bytes f = dataSet(c.order, c.mode);
        us(f, 0x0002, 1);
        f.element(0x0028, 0x0008, "IS", "2 ");
        us(f, 0x0010, 512);  // 02 00 in a big-endian set
        us(f, 0x0011, 1);
        us(f, 0x0100, 8);
        const ByteVector value = pattern(1024, 0x05);
        pixelData(f, value);
        TempFile file(f);
        Harness h;
        Call call = readFrames(h, file, {2}, c.machine);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->length, 512.0);
        EXPECT_EQ(px->data, slice(value, 512, 512));
        EXPECT_EQ(px->isLittleEndian, c.order == Order::little ? 1.0 : 0.0);
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Bad frame numbers: above Number of Frames as the last of the list, below
// 1 anywhere, not finite, or beyond a 64-bit integer. Each is
// invalidFrameNumber, and leaves nothing behind.
TEST(NativePixels, InvalidFrameNumbers) {
    struct Case {
        const char* name;
        std::optional<std::string> numberOfFrames;
        std::vector<double> frames;
    };
    const std::vector<Case> cases = {
        {"no Number of Frames, frame 2", std::nullopt, {2}},
        {"no Number of Frames, [1,2]", std::nullopt, {1, 2}},
        {"Number of Frames \"0\", frame 1", "0 ", {1}},
        {"last frame 6 of 5", "5 ", {1, 6}},
        {"frame 3.0 of 2", "2 ", {3.0}},
        {"frame 0", "5 ", {0}},
        {"frame 0.5 truncates to 0", "5 ", {0.5}},
        {"frame -0.5", "5 ", {-0.5}},
        {"frame -1", "5 ", {-1}},
        {"frame -1 with Number of Frames \"-1\"", "-1", {-1}},
        {"frame 0 in front of a valid last", "5 ", {0, 1}},
        {"frame -1 in front of a valid last", "5 ", {-1, 2}},
        {"frame 0 behind a valid first", "5 ", {2, 0}},
        {"NaN", "5 ", {nan}},
        {"NaN in front of a valid last", "5 ", {nan, 1}},
        {"+Inf in front of a valid last", "5 ", {inf, 1}},
        {"-Inf", "5 ", {-inf}},
        {"1e19 in front of a valid last", "5 ", {1e19, 1}},
        {"9.3e18 in front of a valid last", "5 ", {9.3e18, 1}},
        {"2^63 in front of a valid last", "5 ", {9223372036854775808.0, 1}},
        {"-1e19 in front of a valid last", "5 ", {-1e19, 1}},
        {"1e300 as last", "-1", {1e300}},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Built b = build({c.numberOfFrames, 5, {}});
        TempFile file(b.file);
        Harness h;
        Call call = readFrames(h, file, c.frames);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), "ravik::pixfetch::invalidFrameNumber()");
        EXPECT_TRUE(call.warnings.empty()) << describeAll(call.warnings).front();
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// A frame list that is not a double array cannot name frames.
TEST(NativePixels, FrameListOfTextIsInvalid) {
    Built b = build({"5 ", 5, {}});
    TempFile file(b.file);
    Harness h;
    Args args{file.path()};
    args.pixels = true;
    std::vector<hst::ArrayPtr> owned = h.buildArguments(args);
    owned.push_back(hst::makeString("2"));
    std::vector<const hvArray*> arguments;
    for (const hst::ArrayPtr& a : owned) arguments.push_back(a.get());
    Call call = h.parseWith(arguments);
    ASSERT_FALSE(call.ok);
    EXPECT_EQ(describe(call.error), "ravik::pixfetch::invalidFrameNumber()");
    EXPECT_TRUE(h.nothingLeft(call));
}

// Rows, Columns and Bits Allocated are searched among the top-level
// elements, each from where the one before it was found: absent, out of
// order or only inside a sequence, the first one missed is named.
TEST(NativePixels, MissingImageAttributes) {
    enum Kind { frames, rows, columns, bits, rowsInSequence };
    struct Case {
        const char* name;
        std::vector<Kind> elements;  // in file order
        std::vector<double> frameList;
        std::string error;
    };
    const std::string rowsMissing = "ravik::tagwalk::missingRequiredAttr(\"0028\", \"0010\")";
    const std::string columnsMissing = "ravik::tagwalk::missingRequiredAttr(\"0028\", \"0011\")";
    const std::string bitsMissing = "ravik::tagwalk::missingRequiredAttr(\"0028\", \"0100\")";
    const std::vector<Case> cases = {
        {"no Rows", {frames, columns, bits}, {1}, rowsMissing},
        {"no Rows, and a frame number out of range: the search comes first", {frames, columns, bits}, {9}, rowsMissing},
        {"Rows in front of Number of Frames", {rows, frames, columns, bits}, {1}, rowsMissing},
        {"Rows only inside a sequence", {frames, rowsInSequence, columns, bits}, {1}, rowsMissing},
        {"no Columns", {frames, rows, bits}, {1}, columnsMissing},
        {"Columns in front of Rows", {columns, rows, bits}, {1}, columnsMissing},
        {"no Bits Allocated", {frames, rows, columns}, {1}, bitsMissing},
        {"Bits Allocated in front of Columns", {rows, bits, columns}, {1}, bitsMissing},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Bytes f = dataSet();
        for (Kind k : c.elements) {
            switch (k) {
                case frames: f.element(0x0028, 0x0008, "IS", "5 "); break;
                case rows: us(f, 0x0010, 2); break;
                case columns: us(f, 0x0011, 3); break;
                case bits: us(f, 0x0100, 8); break;
                case rowsInSequence:
                    f.header(0x0028, 0x3010, "SQ", undefined).item();
                    us(f, 0x0010, 2);
                    f.itemEnd().sequenceEnd();
                    break;
            }
        }
        pixelData(f, pattern(30));
        TempFile file(f);
        Harness h;
        Call call = readFrames(h, file, c.frameList);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), c.error);
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Samples per Pixel is searched from the head and moves no later search,
// so it may stand anywhere; short image values count missing bytes as 0.
TEST(NativePixels, LooseImageAttributes) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> attributes;
        std::size_t frameBytes;  // 0: the call fails with invalidFrameNumber
    };
    const std::vector<Case> cases = {
        {"Samples per Pixel 3 behind Bits Allocated",
         [](Bytes& f) {
             f.element(0x0028, 0x0008, "IS", "3 ");
             us(f, 0x0010, 2);
             us(f, 0x0011, 3);
             us(f, 0x0100, 8);
             us(f, 0x0002, 3);
         },
         18},
        {"Rows with one value byte",
         [](Bytes& f) {
             f.element(0x0028, 0x0008, "IS", "3 ");
             f.element(0x0028, 0x0010, "US", ByteVector{2});
             us(f, 0x0011, 3);
             us(f, 0x0100, 8);
         },
         6},
        {"Number of Frames without value bytes",
         [](Bytes& f) {
             f.element(0x0028, 0x0008, "IS", "");
             us(f, 0x0010, 2);
             us(f, 0x0011, 3);
             us(f, 0x0100, 8);
         },
         0},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Bytes f = dataSet();
        c.attributes(f);
        const ByteVector value = pattern(60, 0x19);
        pixelData(f, value);
        TempFile file(f);
        Harness h;
        Call call = readFrames(h, file, {2});
        if (c.frameBytes == 0) {
            ASSERT_FALSE(call.ok);
            EXPECT_EQ(describe(call.error), "ravik::pixfetch::invalidFrameNumber()");
        } else {
            ASSERT_TRUE(call.ok) << describe(call.error);
            const Attribute* px = pixelsOf(call);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(px->data, slice(value, c.frameBytes, c.frameBytes));
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Without frames the value is read whole, exactly as in the file, and the
// loop reads nothing behind it.
TEST(NativePixels, WholeValue) {
    for (const char* machine : {"L", "B"}) {
        SCOPED_TRACE(machine);
        Bytes f = dataSet();
        f.element(0x0010, 0x0010, "PN", "DOE^JO");
        const ByteVector value = pattern(40, 0x33);
        pixelData(f, value);
        f.element(0xFFFC, 0xFFFC, "OB", ByteVector(6, 0));  // padding behind the pixel data
        TempFile file(f);
        Harness h;
        Args args{file.path()};
        args.pixels = true;
        args.machineOrder = machine;
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_EQ(outline(call.attrs), "(0002,0000) (0002,0010) (0010,0010) (7FE0,0010)");
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr);
        EXPECT_EQ(px->data, value);
        EXPECT_EQ(px->length, 40.0);
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// A whole value the file delivers only in part keeps its declared length:
// the bytes that came, then zeros, and one warning.
TEST(NativePixels, WholeValueReadShort) {
    Bytes f = dataSet();
    f.header(0x7FE0, 0x0010, "OB", 100);
    const std::size_t at = f.size();
    const ByteVector delivered = pattern(40, 0x70);
    f.raw(delivered);
    TempFile file(f);
    Harness h;
    Args args{file.path()};
    args.pixels = true;
    Call call = h.parse(args);
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(describeAll(call.warnings), (std::vector<std::string>{shortImport(100, at, 40)}));
    const Attribute* px = pixelsOf(call);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->length, 100.0);
    EXPECT_EQ(px->data, concat({delivered, ByteVector(60, 0)}));
    EXPECT_TRUE(h.nothingLeft(call));
}

// Length 0 is decided first: nothing is read or searched, whatever the
// frame list says; Data is 0x0.
TEST(NativePixels, LengthZero) {
    Bytes withImage = dataSet();
    withImage.element(0x0028, 0x0008, "IS", "2 ");
    us(withImage, 0x0010, 2);
    us(withImage, 0x0011, 3);
    us(withImage, 0x0100, 8);
    pixelData(withImage, {});
    Bytes bare = dataSet();
    bare.element(0x0010, 0x0010, "PN", "DOE^JO");
    pixelData(bare, {});
    TempFile imageFile(withImage);
    TempFile bareFile(bare);
    struct Case {
        const char* name;
        const TempFile* file;
        std::optional<std::vector<double>> frames;
    };
    const std::vector<Case> cases = {
        {"no frames", &imageFile, std::nullopt},
        {"frame 1", &imageFile, std::vector<double>{1}},
        {"frame 9 of 2", &imageFile, std::vector<double>{9}},
        {"frame -1", &imageFile, std::vector<double>{-1}},
        {"no image attributes, frame 1", &bareFile, std::vector<double>{1}},
        {"no image attributes, no frames", &bareFile, std::nullopt},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        Args args{c.file->path()};
        args.pixels = true;
        args.frames = c.frames;
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        const Attribute* px = pixelsOf(call);
        ASSERT_NE(px, nullptr) << outline(call.attrs);
        EXPECT_EQ(px->length, 0.0);
        EXPECT_EQ(px->dataClass, HV_CLASS_UINT8);
        EXPECT_EQ(px->dataRows, 0u);
        EXPECT_EQ(px->dataCols, 0u);
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Frames past the end of the file, not last in the list, are short reads:
// 100 of them are warnings and the call returns; the 101st is its warning
// and then freadError.
TEST(NativePixels, HundredShortFrameReadsAndTheHundredAndFirst) {
    Built b = build({"2 ", 2, {}});
    TempFile file(b.file);
    const std::string beyond = shortImport(6, b.value + 36, 0);  // frame 7 starts 36 bytes in
    for (std::size_t shortReads : {99u, 100u, 101u}) {
        SCOPED_TRACE(std::to_string(shortReads) + " short reads");
        std::vector<double> frames(shortReads, 7);
        frames.push_back(1);
        Harness h;
        Call call = readFrames(h, file, frames);
        EXPECT_EQ(describeAll(call.warnings), std::vector<std::string>(shortReads, beyond));
        if (shortReads <= 100) {
            ASSERT_TRUE(call.ok) << describe(call.error);
            const Attribute* px = pixelsOf(call);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(px->length, static_cast<double>((shortReads + 1) * frameBytes));
            EXPECT_EQ(px->data, concat({ByteVector(shortReads * frameBytes, 0), slice(b.pixels, 0, 6)}));
        } else {
            ASSERT_FALSE(call.ok);
            EXPECT_EQ(describe(call.error), "ravik::tagwalk::freadError()");
        }
        EXPECT_TRUE(h.nothingLeft(call));
    }
}
