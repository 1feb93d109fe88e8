// The resource registry: what releaseAll frees, what survives a call and an
// error, and every allocation failure a call can meet, each of which must
// leave nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "call/call.h"
#include "dictionary/dictionary.h"
#include "parse/parse.h"
#include "pixels/pixels.h"
#include "support/fixture.h"
#include "support/harness.h"

using namespace support;

namespace {

// Preamble, marker, explicit little endian, with sequences three levels deep in
// every combination of defined and undefined lengths:
//   (0010,0010) PN
//   (0008,1110) SQ undefined
//     item undefined
//       (0008,1150) UI
//       (0008,1115) SQ defined
//         item defined
//           (0008,1155) UI
//           (0008,1199) SQ undefined
//             item defined: (0008,1160) IS
//           sequence end
//     item end
//   sequence end
//   (0020,000D) UI
Bytes nestedFile() {
    Bytes innermostItem;
    innermostItem.element(0x0008, 0x1160, "IS", "12");
    Bytes deepItem;
    deepItem.element(0x0008, 0x1155, "UI", "1.2.3.4")
        .header(0x0008, 0x1199, "SQ", undefined)
        .item(static_cast<std::uint32_t>(innermostItem.size()))
        .raw(innermostItem.bytes())
        .sequenceEnd();
    Bytes definedSequence;
    definedSequence.item(static_cast<std::uint32_t>(deepItem.size())).raw(deepItem.bytes());

    Bytes f;
    f.partTen()
        .metaGroup(explicitLittle)
        .element(0x0010, 0x0010, "PN", "DOE^JO")
        .header(0x0008, 0x1110, "SQ", undefined)
        .item()
        .element(0x0008, 0x1150, "UI", "1.2.840")
        .header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(definedSequence.size()))
        .raw(definedSequence.bytes())
        .itemEnd()
        .sequenceEnd()
        .element(0x0020, 0x000D, "UI", "1.2.9.");
    return f;
}

const char* const nestedOutline =
    "(0002,0000) (0002,0010) (0010,0010) "
    "(0008,1110){(FFFE,E000){(0008,1150) (0008,1115){(FFFE,E000){(0008,1155) "
    "(0008,1199){(FFFE,E000){(0008,1160)} (FFFE,E0DD)}}}} (FFFE,E00D) (FFFE,E0DD)} (0020,000D)";

}  // namespace

TEST(Registry, ReleaseAllWithEmptySlotsDoesNothing) {
    Harness h;
    hst::CallResult r = h.run([] {
        clearCallSlots();
        const long heapBefore = heapLiveBlocks();
        const hst::MemoryCounts before = hst::memoryCounts();
        releaseAll();
        releaseAll();
        EXPECT_EQ(heapLiveBlocks(), heapBefore);
        EXPECT_EQ(hst::memoryCounts().persistent, before.persistent);
        EXPECT_EQ(hst::memoryCounts().callScoped, before.callScoped);
    });
    ASSERT_TRUE(r.ok) << describe(r.error);
    EXPECT_TRUE(h.nothingLeft(r));
}

// Every per-call slot filled: releaseAll frees all of it, closes the file,
// clears the slots, and leaves the cached dictionary alone; a second
// releaseAll finds nothing.
TEST(Registry, ReleaseAllFreesEveryPerCallSlotAndKeepsTheDictionary) {
    TempFile data(std::string(64, '\0'));
    TempFile dictionary = writeDictionary(itemLines());
    Harness h;
    const int descriptors = openDescriptors();
    Grouping* cached = nullptr;
    hst::CallResult r = h.run([&] {
        clearCallSlots();
        ensureDictionary(dictionary.path().c_str());
        cached = registry.dictionary;
        const hst::MemoryCounts dictionaryOnly = hst::memoryCounts();
        const long heapDictionaryOnly = heapLiveBlocks();

        DICOM* dicom = openRecord(data.path());
        dicom->txfr = static_cast<char*>(heapMalloc(4));
        ASSERT_EQ(openDescriptors(), descriptors + 1);

        // registry.attrs: a list of two records, the first a sequence with an item
        // holding a valued element.
        Attr* sequence = newAttr();
        Attr* item = newAttr();
        Attr* element = newAttr();
        element->length = 3;
        element->data = static_cast<std::uint8_t*>(heapMalloc(3));
        appendChild(item, element);
        appendChild(sequence, item);
        sequence->next = newAttr();
        registry.attrs = sequence;

        // registry.levels: three levels.
        LevelNode* outer = newLevelNode(dicom, sequence);
        LevelNode* middle = newLevelNode(dicom, item);
        LevelNode* inner = newLevelNode(dicom, element);
        outer->child = middle;
        middle->parent = outer;
        middle->child = inner;
        inner->parent = middle;
        registry.levels = outer;

        // registry.frames: two frame nodes.
        FrameNode* first = newFrameNode(10);
        first->next = newFrameNode(20);
        registry.frames = first;

        // registry.requestedPath.
        hst::ArrayPtr path = hst::makeString("requested.dic");
        registry.requestedPath = hvArrayToString(path.get());

        releaseAll();
        EXPECT_EQ(registry.dicom, nullptr);
        EXPECT_EQ(registry.attrs, nullptr);
        EXPECT_EQ(registry.levels, nullptr);
        EXPECT_EQ(registry.frames, nullptr);
        EXPECT_EQ(registry.requestedPath, nullptr);
        EXPECT_EQ(registry.dictionary, cached);
        EXPECT_NE(registry.loadedPath, nullptr);
        EXPECT_EQ(heapLiveBlocks(), heapDictionaryOnly);
        EXPECT_EQ(hst::memoryCounts().persistent, dictionaryOnly.persistent);
        EXPECT_EQ(hst::memoryCounts().callScoped, dictionaryOnly.callScoped);
        EXPECT_EQ(openDescriptors(), descriptors);

        releaseAll();
        EXPECT_EQ(registry.dictionary, cached);
        EXPECT_EQ(heapLiveBlocks(), heapDictionaryOnly);
        EXPECT_EQ(hst::memoryCounts().persistent, dictionaryOnly.persistent);
    });
    ASSERT_TRUE(r.ok) << describe(r.error);
    EXPECT_NE(cached, nullptr);
    EXPECT_TRUE(h.nothingLeft(r));
}

// Across calls only the dictionary stays named; an error in between and an
// allocation failure of the next call's DICOM record leave it usable and
// release nothing of the earlier call.
TEST(Registry, SlotsAcrossCallsAndAfterErrors) {
    TempFile dictionary = writeDictionary(itemLines());
    TempFile good(nestedFile());
    Bytes bad;  // a plain element directly inside a sequence
    bad.partTen()
        .metaGroup(explicitLittle)
        .header(0x0008, 0x1110, "SQ", undefined)
        .element(0x0010, 0x0010, "PN", "DOE^JO")
        .sequenceEnd();
    TempFile badFile(bad);

    Harness h;
    Args goodArgs{good.path()};
    goodArgs.dictionary = dictionary.path();
    Args badArgs{badFile.path()};
    badArgs.dictionary = dictionary.path();

    Call first = h.parse(goodArgs);
    ASSERT_TRUE(first.ok) << describe(first.error);
    EXPECT_EQ(outline(first.attrs), nestedOutline);
    Grouping* cached = registry.dictionary;
    ASSERT_NE(cached, nullptr);
    EXPECT_STREQ(registry.loadedPath, dictionary.path().c_str());
    EXPECT_TRUE(h.nothingLeft(first));

    Call failed = h.parse(badArgs);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(describe(failed.error), "ravik::tagwalk::addAttrsToItems()");
    EXPECT_EQ(registry.dictionary, cached);
    EXPECT_TRUE(h.nothingLeft(failed));

    heapFailAt(1);
    Call noRecord = h.parse(goodArgs);
    heapFailAt(0);
    ASSERT_FALSE(noRecord.ok);
    EXPECT_EQ(describe(noRecord.error), "ravik::tagwalk::memoryAllocation(\"newDICOM\")");
    EXPECT_EQ(registry.dictionary, cached);
    EXPECT_TRUE(h.nothingLeft(noRecord));

    Call again = h.parse(goodArgs);
    ASSERT_TRUE(again.ok) << describe(again.error);
    EXPECT_EQ(outline(again.attrs), nestedOutline);
    EXPECT_EQ(registry.dictionary, cached) << "the cache was reloaded";
    EXPECT_TRUE(h.nothingLeft(again));
}

// The C heap failing at its Nth request, for every N until a call gets
// through: each failure is memoryAllocation naming its site and leaves
// nothing behind, and every site of the parse is met.
TEST(Registry, EveryCHeapFailureIsReportedAndReleased) {
    TempFile dictionary = writeDictionary(itemLines());
    TempFile file(nestedFile());
    Harness h;
    Args args{file.path()};
    args.dictionary = dictionary.path();
    Call warmUp = h.parse(args);  // loads the dictionary, so failures meet the parse only
    ASSERT_TRUE(warmUp.ok) << describe(warmUp.error);
    ASSERT_TRUE(h.nothingLeft(warmUp));

    const std::set<std::string> sites = {"newDICOM", "setTxfr", "readAttrData", "newLevelNode"};
    std::set<std::string> seen;
    bool succeeded = false;
    for (long n = 1; n < 1000 && !succeeded; ++n) {
        SCOPED_TRACE("C-heap request " + std::to_string(n));
        heapFailAt(n);
        Call call = h.parse(args);
        heapFailAt(0);
        if (call.ok) {
            succeeded = true;
            EXPECT_EQ(outline(call.attrs), nestedOutline);
        } else {
            ASSERT_EQ(call.error.identifier, "ravik::tagwalk::memoryAllocation") << describe(call.error);
            ASSERT_EQ(call.error.inserts.size(), 1u);
            EXPECT_TRUE(sites.count(call.error.inserts[0].text)) << describe(call.error);
            seen.insert(call.error.inserts[0].text);
        }
        ASSERT_TRUE(h.nothingLeft(call));
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(seen, sites);
}

// The same for host memory: the records. A file's own elements get no name
// buffer (only dictionary entries hold names), so with the dictionary
// cached no failure can be the name buffer's.
TEST(Registry, EveryHostAllocationFailureIsReportedAndReleased) {
    TempFile dictionary = writeDictionary(itemLines());
    TempFile file(nestedFile());
    Harness h;
    Args args{file.path()};
    args.dictionary = dictionary.path();
    Call warmUp = h.parse(args);
    ASSERT_TRUE(warmUp.ok) << describe(warmUp.error);
    ASSERT_TRUE(h.nothingLeft(warmUp));
    Grouping* cached = registry.dictionary;

    std::set<std::string> seen;
    bool succeeded = false;
    for (long n = 1; n < 1000 && !succeeded; ++n) {
        SCOPED_TRACE("host request " + std::to_string(n));
        hst::failHostAllocationAt(n);
        Call call = h.parse(args);
        hst::failHostAllocationAt(0);
        if (call.ok) {
            succeeded = true;
            EXPECT_EQ(outline(call.attrs), nestedOutline);
        } else {
            const std::string id = describe(call.error);
            EXPECT_EQ(id, "ravik::tagwalk::memAllocateAttr()");
            seen.insert(id);
        }
        EXPECT_EQ(registry.dictionary, cached);
        ASSERT_TRUE(h.nothingLeft(call));
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(seen, (std::set<std::string>{"ravik::tagwalk::memAllocateAttr()"}));
}

// An implicit-VR file needs the dictionary for every element, so the first
// call's allocation failures may also meet the dictionary load. Whatever is
// hit, the call must leave nothing, and the cache must be empty or whole.
TEST(Registry, AllocationFailuresDuringTheFirstDictionaryLoad) {
    TempFile dictionary = writeDictionary({{0xFFFE, 0xE000, "na", "Item", "1"},
                                           {0x0010, 0x0010, "PN", "PatientName", "1"},
                                           {0x0010, 0x0020, "LO", "PatientID", "1"}});
    Bytes f(Order::little, VRMode::implicitVR);
    f.element(0x0010, 0x0010, "PN", "DOE^JO").element(0x0010, 0x0020, "LO", "12");
    TempFile file(f);
    Args args{file.path()};
    args.dictionary = dictionary.path();
    const std::set<std::string> expected = {
        "ravik::tagwalk::memAllocateAttr()", "ravik::tagwalk::memAllocateAttrName()",
        "ravik::tagwalk::memAllocateGrouping()"};
    std::set<std::string> seen;
    bool succeeded = false;
    for (long n = 1; n < 200 && !succeeded; ++n) {
        SCOPED_TRACE("host request " + std::to_string(n));
        Harness h;  // a fresh module each time: the dictionary is not cached
        hst::failHostAllocationAt(n);
        Call call = h.parse(args);
        hst::failHostAllocationAt(0);
        if (call.ok) {
            succeeded = true;
            ASSERT_EQ(call.attrs.size(), 2u);
            EXPECT_EQ(call.attrs[0].vr, "PN");
            EXPECT_EQ(call.attrs[1].vr, "LO");
        } else {
            EXPECT_TRUE(expected.count(describe(call.error))) << describe(call.error);
            seen.insert(describe(call.error));
        }
        ASSERT_TRUE(h.nothingLeft(call));
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(seen, expected);
}
