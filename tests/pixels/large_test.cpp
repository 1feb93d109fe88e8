// Pixel data beyond 32 bits: frame geometry and seek targets in 64-bit
// arithmetic, and values that would not fit the 32-bit length refused
// before anything is allocated. The big files are sparse: their holes
// cost no disk and are never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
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
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 11);
    return out;
}

// A file of `size` bytes holding `pieces` at their offsets and a hole
// everywhere else.
void writeSparse(const std::string& path, std::uint64_t size,
                 const std::vector<std::pair<std::uint64_t, ByteVector>>& pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const auto& piece : pieces) {
        ASSERT_EQ(::pwrite(fd, piece.second.data(), piece.second.size(), static_cast<off_t>(piece.first)),
                  static_cast<ssize_t>(piece.second.size()));
    }
    ASSERT_EQ(::close(fd), 0);
}

Bytes& us(Bytes& f, std::uint16_t element, std::uint16_t value) {
    return f.header(0x0028, element, "US", 2).u16(value);
}

Bytes image(std::uint16_t rows, std::uint16_t columns, std::uint16_t bits, const std::string& numberOfFrames) {
    Bytes f;
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0028, 0x0008, "IS", numberOfFrames);
    us(f, 0x0010, rows);
    us(f, 0x0011, columns);
    us(f, 0x0100, bits);
    return f;
}

Args pixelArgs(const std::string& path, std::vector<double> frames) {
    Args args{path};
    args.pixels = true;
    args.frames = std::move(frames);
    return args;
}

const std::string noRoom = "ravik::tagwalk::memoryAllocation(\"readSubsetOfRawPixels\")";

// Encapsulated: an empty offset table, a first fragment of almost 4 GiB
// that lies in the hole, a second of 16 bytes beyond 4 GiB, the delimiter.
struct HugeRun {
    TempDir dir;
    std::string path = dir.path() + "/huge-run.dcm";
    ByteVector second = pattern(16, 0x90);
    HugeRun() {
        Bytes head;
        head.partTen().metaGroup(explicitLittle);
        head.header(0x7FE0, 0x0010, "OB", undefined).item(0).item(0xFFFFFFF0u);
        const std::uint64_t tailAt = head.size() + 0xFFFFFFF0ull;
        Bytes tail;
        tail.item(16).raw(second).sequenceEnd();
        writeSparse(path, tailAt + tail.size(), {{0, head.bytes()}, {tailAt, tail.bytes()}});
    }
};

}  // namespace

// Frames whose products pass 32 bits: a frame of more than 4 GiB, or a
// list whose frames together pass it, is refused with the operation's
// name; nothing is read or left behind.
TEST(LargePixels, NativeValueBeyondTheLengthIsRefused) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<double> frames;
    };
    std::vector<Case> cases;
    {
        Bytes f = image(65535, 65535, 16, "1 ");  // 8589672450 bytes a frame
        f.element(0x7FE0, 0x0010, "OW", pattern(64, 1));
        cases.push_back({"one frame of 8 GiB", f, {1}});
    }
    {
        Bytes f = image(1000, 1000, 8, "1 ");  // 1000000 bytes a frame
        f.element(0x7FE0, 0x0010, "OW", pattern(64, 1));
        cases.push_back({"frame 1 4295 times: 4295000000 bytes", f, std::vector<double>(4295, 1)});
    }
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Call call = h.parse(pixelArgs(file.path(), c.frames));
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), noRoom);
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// 65535 x 65535 x 8 bits is 34358689800 bits, past 32 bits, but its bytes
// (4294836225) fit the length: the frame is that long, read short from a
// small file, the rest zero.
TEST(LargePixels, BitsPerFrameBeyondThirtyTwoBits) {
    Bytes f = image(65535, 65535, 8, "1 ");
    f.header(0x7FE0, 0x0010, "OW", 64);
    const std::size_t value = f.size();
    const ByteVector delivered = pattern(64, 7);
    f.raw(delivered);
    TempFile file(f);
    Harness h;
    Call call = h.parse(pixelArgs(file.path(), {1}), false);
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(describeAll(call.warnings),
              (std::vector<std::string>{"ravik::tagwalk::shortImport(4294836225, " + std::to_string(value) + ", 64)"}));
    const hvArray* attrs = call.outputs[0].get();
    const std::size_t last = hst::rowsOf(attrs) - 1;
    EXPECT_EQ(hvGetScalar(hst::fieldAt(attrs, last, hst::fieldNumber(attrs, "Group"))), double(0x7FE0));
    EXPECT_EQ(hvGetScalar(hst::fieldAt(attrs, last, hst::fieldNumber(attrs, "Length"))), 4294836225.0);
    const hvArray* data = hst::fieldAt(attrs, last, hst::fieldNumber(attrs, "Data"));
    ASSERT_EQ(hst::classOf(data), HV_CLASS_UINT8);
    EXPECT_EQ(hst::colsOf(data), 4294836225u);
    const auto* bytes = static_cast<const std::uint8_t*>(hvGetData(data));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(ByteVector(bytes, bytes + 64), delivered);
    EXPECT_EQ(ByteVector(bytes + 64, bytes + 128), ByteVector(64, 0));
    EXPECT_TRUE(h.nothingLeft(call));
}

// Frames 2 GiB and 4 GiB into the value: the seek targets need 64 bits
// (in 32 bits the second would wrap around to frame 1).
TEST(LargePixels, FramesBeyondFourGigabytes) {
    TempDir dir;
    const std::string path = dir.path() + "/frames.dcm";
    Bytes head = image(1, 16, 8, "268435457 ");  // 16 bytes a frame
    head.header(0x7FE0, 0x0010, "OW", 0xFFFFFFFEu);
    const std::uint64_t value = head.size();
    const ByteVector first = pattern(16, 0x01);
    const ByteVector at2GiB = pattern(16, 0x41);
    const ByteVector at4GiB = pattern(16, 0x81);
    head.raw(first);
    writeSparse(path, value + (1ull << 32) + 16,
                {{0, head.bytes()}, {value + (1ull << 31), at2GiB}, {value + (1ull << 32), at4GiB}});
    if (::testing::Test::HasFatalFailure()) return;
    Harness h;
    Call call = h.parse(pixelArgs(path, {(1 << 27) + 1, 1, double((1u << 28) + 1)}));
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_TRUE(call.warnings.empty());
    ASSERT_FALSE(call.attrs.empty());
    ByteVector expected = at2GiB;
    expected.insert(expected.end(), first.begin(), first.end());
    expected.insert(expected.end(), at4GiB.begin(), at4GiB.end());
    EXPECT_EQ(call.attrs.back().data, expected);
    EXPECT_TRUE(h.nothingLeft(call));
}

// An item run of more than 4 GiB: measured by seeking, refused before it
// is allocated; its frames, when they would not fit together, are refused
// too; a fragment beyond 4 GiB comes back whole.
TEST(LargePixels, EncapsulatedBeyondFourGigabytes) {
    HugeRun run;
    if (::testing::Test::HasFatalFailure()) return;
    {
        SCOPED_TRACE("whole run");
        Harness h;
        Args args{run.path};
        args.pixels = true;
        Call call = h.parse(args);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), "ravik::tagwalk::memoryAllocation(\"readAllEncapsulatedChunks\")");
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_TRUE(h.nothingLeft(call));
    }
    {
        SCOPED_TRACE("frames [1,2]");
        Harness h;
        Call call = h.parse(pixelArgs(run.path, {1, 2}));
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), "ravik::tagwalk::memoryAllocation(\"putFramesIntoAttr\")");
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_TRUE(h.nothingLeft(call));
    }
    {
        SCOPED_TRACE("frames [2]");
        Harness h;
        Call call = h.parse(pixelArgs(run.path, {2}));
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        ASSERT_FALSE(call.attrs.empty());
        ByteVector expected = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0, 16, 0, 0, 0};
        expected.insert(expected.end(), run.second.begin(), run.second.end());
        EXPECT_EQ(call.attrs.back().data, expected);
        EXPECT_TRUE(h.nothingLeft(call));
    }
}
