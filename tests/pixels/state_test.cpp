// What a pixel data read does to the call's state: where it leaves the
// file, the problem count it shares with every short read, and the
// registry after each allocation that fails on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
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

using ByteVector = std::vector<std::uint8_t>;

ByteVector pattern(std::size_t count, std::uint8_t seed) {
    ByteVector out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
    return out;
}

ByteVector prefix(const Bytes& b, std::size_t size) {
    return ByteVector(b.bytes().begin(), b.bytes().begin() + static_cast<long>(size));
}

Bytes& us(Bytes& f, std::uint16_t element, std::uint16_t value) {
    return f.header(0x0028, element, "US", 2).u16(value);
}

// Three frames of 2 x 3 8-bit samples (6 bytes each), then padding.
struct Native {
    Bytes file;
    std::size_t value = 0;
};
Native native(std::uint32_t declaredLength = 18) {
    Native n{Bytes(), 0};
    n.file.partTen().metaGroup(explicitLittle);
    n.file.element(0x0028, 0x0008, "IS", "3 ");
    us(n.file, 0x0010, 2);
    us(n.file, 0x0011, 3);
    us(n.file, 0x0100, 8);
    n.file.header(0x7FE0, 0x0010, "OW", declaredLength);
    n.value = n.file.size();
    n.file.raw(pattern(18, 0x21));
    n.file.element(0xFFFC, 0xFFFC, "OB", ByteVector(8, 0));
    return n;
}

// An item run: a 12-byte offset table, then the given fragments and the
// delimiter (with a value of `delimiterLength` bytes), then padding.
struct Encapsulated {
    Bytes file;
    std::size_t runStart = 0;
    std::vector<std::size_t> itemAt;  // tags of the fragments, then the delimiter's
    std::size_t runEnd = 0;
};
Encapsulated encapsulated(const std::vector<ByteVector>& fragments, std::uint32_t delimiterLength = 0) {
    Encapsulated e{Bytes(), 0, {}, 0};
    e.file.partTen().metaGroup(explicitLittle);
    e.file.header(0x7FE0, 0x0010, "OB", undefined);
    e.runStart = e.file.size();
    e.file.item(12).raw(pattern(12, 0xC1));
    for (const ByteVector& f : fragments) {
        e.itemAt.push_back(e.file.size());
        e.file.item(static_cast<std::uint32_t>(f.size())).raw(f);
    }
    e.itemAt.push_back(e.file.size());
    e.file.tag(0xFFFE, 0xE0DD).u32(delimiterLength).raw(ByteVector(delimiterLength, 0xDD));
    e.runEnd = e.file.size();
    e.file.element(0xFFFC, 0xFFFC, "OB", ByteVector(8, 0));
    return e;
}

// The attribute loop run directly inside a call, so that the record can be
// looked at afterwards. `shortReadsFirst` reads past the end of the file
// that many times before the loop starts, as earlier short reads of the
// same call would have.
struct LoopRun {
    hst::CallResult call;
    std::int64_t position = -1;
    std::int32_t problemCount = -1;
    bool warned = false;
    ByteVector pixels;
    double length = -1;
};

struct LoopArgs {
    hst::ArrayPtr dictionary = hst::makeString(bundledDictionary());
    hst::ArrayPtr frames;
};

LoopRun runLoop(Harness& h, const std::string& path, const LoopArgs& args, int shortReadsFirst = 0) {
    LoopRun out;
    out.call = h.run([&] {
        clearCallSlots();
        registry.requestedPath = hvArrayToString(args.dictionary.get());
        DICOM* dicom = openRecord(path);
        for (int i = 0; i < shortReadsFirst; ++i) {
            std::uint8_t byte = 0;
            streamSeek(dicom, 0, SEEK_END);
            readBytes(&byte, 1, 1, dicom);
        }
        streamSeek(dicom, 0, SEEK_SET);
        determineEncoding(dicom);
        const hvArray* frames = args.frames.get();
        Attr* head = readAttributes(dicom, true, frames != nullptr && !hvIsEmpty(frames), frames);
        out.position = streamTell(dicom);
        out.problemCount = dicom->problemCount;
        out.warned = dicom->warned;
        const Attr* last = head;
        while (last != nullptr && last->next != nullptr) last = last->next;
        if (last != nullptr) {
            out.length = last->length;
            if (last->data != nullptr) out.pixels.assign(last->data, last->data + last->length);
        }
        registry.attrs = nullptr;
        freeAttrList(head);
        closeRecord(dicom);
        hvFree(registry.requestedPath);
        registry.requestedPath = nullptr;
    });
    return out;
}

std::string shortImport(std::uint64_t requested, std::uint64_t at, std::uint64_t obtained) {
    return "ravik::tagwalk::shortImport(" + std::to_string(requested) + ", " + std::to_string(at) + ", " +
           std::to_string(obtained) + ")";
}

}  // namespace

// The whole value leaves the file behind it; frames leave it behind the
// last frame copied, which is not the last in the file when the list runs
// backwards; the whole item run leaves it behind the delimiter's value.
TEST(PixelState, WhereTheReadLeavesTheFile) {
    const Native n = native();
    const Encapsulated e = encapsulated({pattern(4, 1), pattern(6, 2)}, 4);
    TempFile nativeFile(n.file);
    TempFile encapsulatedFile(e.file);
    struct Case {
        const char* name;
        const TempFile* file;
        std::optional<std::vector<double>> frames;
        std::size_t position;
        double length;
    };
    const std::vector<Case> cases = {
        {"native, whole", &nativeFile, std::nullopt, n.value + 18, 18},
        {"native, frames [3,1]", &nativeFile, std::vector<double>{3, 1}, n.value + 6, 12},
        {"native, frames [1,3]", &nativeFile, std::vector<double>{1, 3}, n.value + 18, 12},
        {"native, frames [2]", &nativeFile, std::vector<double>{2}, n.value + 12, 6},
        {"encapsulated, whole", &encapsulatedFile, std::nullopt, e.runEnd, double(e.runEnd - e.runStart)},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        LoopArgs args;
        if (c.frames) args.frames = hst::makeDoubleRow(*c.frames);
        LoopRun r = runLoop(h, c.file->path(), args);
        ASSERT_TRUE(r.call.ok) << describe(r.call.error);
        EXPECT_TRUE(r.call.warnings.empty());
        EXPECT_EQ(r.position, static_cast<std::int64_t>(c.position));
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.problemCount, 0);
        EXPECT_FALSE(r.warned);
        EXPECT_TRUE(h.nothingLeft(r.call));
    });
}

// Every pixel reader tests the shared count after its own short read: with
// 99 short reads before, its own is the 100th and the call goes on; with
// 100 before, its own is the 101st and it raises freadError.
TEST(PixelState, EveryReaderStopsAtTheHundredAndFirstShortRead) {
    const Native n = native(24);  // declares 24 bytes; the file is cut behind 18 of them
    const Native whole = native();
    const std::size_t nativeEnd = whole.value + 18;
    const Encapsulated e = encapsulated({pattern(4, 1), pattern(6, 2)});
    const Encapsulated withDelimiterValue = encapsulated({pattern(4, 1)}, 4);
    const std::size_t tableValue = e.runStart + 8;
    const std::size_t secondFragment = e.itemAt[1] + 8;
    const std::size_t delimiterValue = withDelimiterValue.itemAt[1] + 8;
    const std::size_t runLength = delimiterValue + 4 - withDelimiterValue.runStart;

    TempFile nativeWhole(prefix(n.file, n.value + 18));
    TempFile nativeCut(prefix(whole.file, nativeEnd));
    TempFile tableCut(prefix(e.file, tableValue + 5));
    TempFile fragmentCut(prefix(e.file, secondFragment + 2));
    TempFile runCut(prefix(withDelimiterValue.file, delimiterValue + 1));
    struct Case {
        const char* name;
        const TempFile* file;
        std::optional<std::vector<double>> frames;
        std::string shortRead;
        std::string errorWithin;  // after 99 earlier short reads: "" when the call returns
    };
    const std::vector<Case> cases = {
        {"whole native value", &nativeWhole, std::nullopt, shortImport(24, n.value, 18), ""},
        {"native frame past the end", &nativeCut, std::vector<double>{4, 1}, shortImport(6, nativeEnd, 0), ""},
        {"whole item run", &runCut, std::nullopt,
         shortImport(runLength, withDelimiterValue.runStart, runLength - 3), ""},
        {"offset table", &tableCut, std::vector<double>{1}, shortImport(12, tableValue, 5),
         "ravik::tagwalk::encapsulatedReadPastEOF()"},
        {"selected fragment", &fragmentCut, std::vector<double>{2}, shortImport(6, secondFragment, 2), ""},
    };
    for (const Case& c : cases) {
        for (int before : {99, 100}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(before) + " short reads before");
            Harness h;
            LoopArgs args;
            if (c.frames) args.frames = hst::makeDoubleRow(*c.frames);
            LoopRun r = runLoop(h, c.file->path(), args, before);
            ASSERT_EQ(r.call.warnings.size(), static_cast<std::size_t>(before) + 1);
            EXPECT_EQ(describe(r.call.warnings.back()), c.shortRead);
            if (before == 100) {
                ASSERT_FALSE(r.call.ok);
                EXPECT_EQ(describe(r.call.error), "ravik::tagwalk::freadError()");
            } else if (!c.errorWithin.empty()) {
                ASSERT_FALSE(r.call.ok);
                EXPECT_EQ(describe(r.call.error), c.errorWithin);
            } else {
                ASSERT_TRUE(r.call.ok) << describe(r.call.error);
                EXPECT_EQ(r.problemCount, 100);
            }
            EXPECT_TRUE(h.nothingLeft(r.call));
        }
    }
}

// Once a short read has been reported, the first odd length is counted and
// not reported; the limit then counts both kinds together.
TEST(PixelState, OddLengthAfterAShortRead) {
    const Encapsulated e = encapsulated({pattern(4, 1), pattern(5, 2), pattern(6, 3)});
    TempFile file(e.file);
    struct Case {
        int shortReadsFirst;
        std::string error;  // "" when the call returns
        std::vector<std::string> ownWarnings;
        std::int32_t problemCount;
    };
    const std::vector<Case> cases = {
        {0, "", {"ravik::tagwalk::oddLength(\"FFFE\", \"E000\", 5)"}, 0},
        {1, "", {}, 2},
        {100, "", {}, 101},
        {101, "ravik::tagwalk::tooManyOddLengths()", {}, 0},
    };
    for (const Case& c : cases) {
        for (bool frames : {false, true}) {
            SCOPED_TRACE(std::to_string(c.shortReadsFirst) + " short reads first, " +
                         (frames ? "frames [3]" : "whole run"));
            Harness h;
            LoopArgs args;
            if (frames) args.frames = hst::makeDoubleRow({3});
            LoopRun r = runLoop(h, file.path(), args, c.shortReadsFirst);
            std::vector<std::string> expected(static_cast<std::size_t>(c.shortReadsFirst),
                                              shortImport(1, e.file.size(), 0));
            expected.insert(expected.end(), c.ownWarnings.begin(), c.ownWarnings.end());
            EXPECT_EQ(describeAll(r.call.warnings), expected);
            if (c.error.empty()) {
                ASSERT_TRUE(r.call.ok) << describe(r.call.error);
                EXPECT_EQ(r.problemCount, c.problemCount);
                EXPECT_TRUE(r.warned);
            } else {
                ASSERT_FALSE(r.call.ok);
                EXPECT_EQ(describe(r.call.error), c.error);
            }
            EXPECT_TRUE(h.nothingLeft(r.call));
        }
    }
}

// The C heap failing at its Nth request, for every N until the call gets
// through, in each of the four ways pixel data is read: each failure is
// memoryAllocation naming its site, leaves nothing behind, and together
// they meet every pixel allocation site.
TEST(PixelState, EveryCHeapFailureIsReportedAndReleased) {
    TempFile nativeFile(native().file);
    TempFile encapsulatedFile(encapsulated({pattern(4, 1), pattern(6, 2), pattern(8, 3)}).file);
    struct Case {
        const char* name;
        const TempFile* file;
        std::optional<std::vector<double>> frames;
        std::set<std::string> pixelSites;
    };
    const std::vector<Case> cases = {
        {"native, whole", &nativeFile, std::nullopt, {"readPixelData"}},
        {"native, frames [3,1]", &nativeFile, std::vector<double>{3, 1}, {"readSubsetOfRawPixels"}},
        {"encapsulated, whole", &encapsulatedFile, std::nullopt, {"readAllEncapsulatedChunks"}},
        {"encapsulated, frames [1,3]", &encapsulatedFile, std::vector<double>{1, 3},
         {"readOffsetTable", "newFrameNode", "putFramesIntoAttr"}},
    };
    const std::set<std::string> pixelSites = {"readPixelData",   "readSubsetOfRawPixels", "readAllEncapsulatedChunks",
                                              "readOffsetTable", "newFrameNode",          "putFramesIntoAttr"};
    const std::set<std::string> otherSites = {"newDICOM", "setTxfr", "readAttrData"};
    std::set<std::string> everyPixelSite;
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        Args args{c.file->path()};
        args.pixels = true;
        args.frames = c.frames;
        Call reference = h.parse(args);  // loads the dictionary, so failures meet the call only
        ASSERT_TRUE(reference.ok) << describe(reference.error);
        ASSERT_FALSE(reference.attrs.empty());
        const ByteVector expected = reference.attrs.back().data;
        ASSERT_TRUE(h.nothingLeft(reference));

        std::set<std::string> seen;
        bool succeeded = false;
        for (long n = 1; n < 200 && !succeeded; ++n) {
            SCOPED_TRACE("C-heap request " + std::to_string(n));
            heapFailAt(n);
            Call call = h.parse(args);
            heapFailAt(0);
            if (call.ok) {
                succeeded = true;
                ASSERT_FALSE(call.attrs.empty());
                EXPECT_EQ(call.attrs.back().data, expected);
            } else {
                ASSERT_EQ(call.error.identifier, "ravik::tagwalk::memoryAllocation") << describe(call.error);
                ASSERT_EQ(call.error.inserts.size(), 1u);
                const std::string& site = call.error.inserts[0].text;
                EXPECT_TRUE(pixelSites.count(site) || otherSites.count(site)) << site;
                if (pixelSites.count(site)) seen.insert(site);
                EXPECT_TRUE(call.warnings.empty());
            }
            ASSERT_TRUE(h.nothingLeft(call));
        }
        EXPECT_TRUE(succeeded);
        EXPECT_EQ(seen, c.pixelSites);
        everyPixelSite.insert(seen.begin(), seen.end());
    });
    EXPECT_EQ(everyPixelSite, pixelSites);
}

// The same for host memory, where the scans keep their scratch record and
// the offset table its record: every failure is one of newAttr's and
// leaves nothing behind, the frame list included.
TEST(PixelState, EveryHostAllocationFailureIsReportedAndReleased) {
    TempFile encapsulatedFile(encapsulated({pattern(4, 1), pattern(6, 2), pattern(8, 3)}).file);
    for (const std::optional<std::vector<double>>& frames :
         {std::optional<std::vector<double>>(), std::optional<std::vector<double>>(std::vector<double>{2, 3})}) {
        SCOPED_TRACE(frames ? "frames [2,3]" : "whole run");
        Harness h;
        Args args{encapsulatedFile.path()};
        args.pixels = true;
        args.frames = frames;
        Call reference = h.parse(args);
        ASSERT_TRUE(reference.ok) << describe(reference.error);
        ASSERT_TRUE(h.nothingLeft(reference));
        const std::size_t records = reference.attrs.size();

        std::set<std::string> seen;
        bool succeeded = false;
        for (long n = 1; n < 200 && !succeeded; ++n) {
            SCOPED_TRACE("host request " + std::to_string(n));
            hst::failHostAllocationAt(n);
            Call call = h.parse(args);
            hst::failHostAllocationAt(0);
            if (call.ok) {
                succeeded = true;
                EXPECT_EQ(call.attrs.size(), records);
                EXPECT_EQ(call.attrs.back().data, reference.attrs.back().data);
            } else {
                const std::string id = describe(call.error);
                EXPECT_TRUE(id == "ravik::tagwalk::memAllocateAttr()" || id == "ravik::tagwalk::memAllocateAttrName()")
                    << id;
                seen.insert(id);
            }
            ASSERT_TRUE(h.nothingLeft(call));
        }
        EXPECT_TRUE(succeeded);
        EXPECT_TRUE(seen.count("ravik::tagwalk::memAllocateAttr()"));
    }
}
