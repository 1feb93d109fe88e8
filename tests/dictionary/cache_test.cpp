// The dictionary cache across calls: when the file is read, what a reload
// and a failed reload leave, first-match lookups, and unloading.
//
// A load is seen through the host: it allocates host memory for every
// entry, a lookup served from the cache allocates none. Which file content
// a lookup sees tells whether the file was read again.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "call/call.h"
#include "dictionary/entries.h"
#include "support/rows.h"

using dictionarytest::hostText;

namespace {

// Exercises the dictionary cache that findDictionaryEntry keeps in registry.dictionary and
// registry.loadedPath between calls. Tests in the first part write small files into a TempDir,
// rewrite or swap them between calls, and look up a tag through lookupInCall, which sets
// registry.requestedPath for one call and copies the outcome into a Lookup. The VR in the result
// shows which text was read, and the allocation count shows whether a load took place. Later tests
// work on the registry directly: they walk its entries, link a second Grouping to it, unload the
// module, or go through a full parse. Cached state carries over from one call to the next, so the
// order of the calls inside a test matters.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Same number of entries whatever the VR, so the harness's measure of the
// cached dictionary holds while the file changes under it.
std::string oneTag(const char* vr) { return std::string("(0010,0010)\t") + vr + "\tPatientName\t1\n"; }

// The VR is copied into a string because the Attr it comes from belongs to the cached dictionary
// and goes away with the next reload. A lookup that finds nothing has ok true and found false; one
// that raised an error has ok false and keeps the defaults of found, vr and allocations.
struct Lookup {
    bool ok = false;
    hst::Message error;
    bool found = false;
    std::string vr;
    long allocations = 0;  // host allocations of the lookup: > 0 when it loaded
};

// One call that names `path` as its dictionary and looks up one tag. With
// failAt > 0, the failAt-th host allocation of the lookup fails.
Lookup lookupInCall(support::Harness& harness, const std::string& path, std::uint16_t group,
                    std::uint16_t element, long failAt = 0) {
    Lookup lookup;
    hst::CallResult result = harness.run([&] {
        clearCallSlots();
        registry.requestedPath = hostText(path);
        // Armed, and the count taken, only after hostText has made its own allocation. So failAt =
        // 1 means the first allocation of the lookup itself, and a lookup served from the cache
        // counts 0 although the call did allocate the path.
        hst::failHostAllocationAt(failAt);
        const long before = hst::hostAllocationCount();
        const Attr* entry = findDictionaryEntry(group, element);
        // Reached only when the lookup returns. An error raised inside findDictionaryEntry leaves
        // the lambda at that point, so the steps from here to the end of the lambda are skipped.
        lookup.allocations = hst::hostAllocationCount() - before;
        hst::failHostAllocationAt(0);
        if (entry) {
            lookup.found = true;
            lookup.vr = entry->vr;
        }
        hvFree(registry.requestedPath);
        registry.requestedPath = nullptr;
    });
    // Repeated outside the call because a raised error skips the reset inside the lambda.
    // nothingLeft below can load the dictionary again to measure the cache, and that load must not
    // meet an armed failure.
    hst::failHostAllocationAt(0);
    lookup.ok = result.ok;
    lookup.error = result.error;
    EXPECT_TRUE(harness.nothingLeft(result));
    return lookup;
}

// Looks up the one tag that oneTag writes, so the callers vary only the path and the VR stored in
// the file.
Lookup patientNameIn(support::Harness& harness, const std::string& path) {
    return lookupInCall(harness, path, 0x0010, 0x0010);
}

// The identifier and the path; the reason (the errno text) is the loader
// test's concern.
std::string dictionaryOpen(const std::string& path) {
    // The text ends without the closing quote because withoutReason cuts there as well. For the
    // path /t/x.dic both sides end in (\"/t/x.dic.
    return "ravik::lexload::dictionaryOpen(\"" + path;
}

std::string withoutReason(const hst::Message& message) {
    const std::string text = support::describe(message);
    // A described message lists its arguments quoted and separated by commas, so the first quote,
    // comma, blank, quote marks the end of the path. The cut drops the path's closing quote too.
    // When there is no second argument, find gives npos and the whole text stays, which then fails
    // the comparison.
    return text.substr(0, text.find("\", \""));
}

TEST(DictionaryCache, SamePathTwiceReadsTheFileOnce) {
    support::Harness harness;
    support::TempDir dir;
    const std::string a = dir.path() + "/a.dic";
    writeFile(a, oneTag("PN"));

    Lookup first = patientNameIn(harness, a);
    ASSERT_TRUE(first.ok) << support::describe(first.error);
    EXPECT_EQ(first.vr, "PN");
    EXPECT_GT(first.allocations, 0) << "the first lookup loads";

    // A changed file under the same path: the cached dictionary serves.
    writeFile(a, oneTag("LO"));
    Lookup second = patientNameIn(harness, a);
    ASSERT_TRUE(second.ok) << support::describe(second.error);
    EXPECT_EQ(second.vr, "PN");
    EXPECT_EQ(second.allocations, 0) << "the second call must not read the file";
}

// The cache holds one dictionary, the last one loaded. Going back to the first path is therefore a
// load again, not a hit on an older copy.
TEST(DictionaryCache, PathsABAGiveThreeLoads) {
    support::Harness harness;
    support::TempDir dir;
    const std::string a = dir.path() + "/a.dic";
    const std::string b = dir.path() + "/b.dic";
    writeFile(a, oneTag("PN"));
    writeFile(b, oneTag("LO"));

    Lookup first = patientNameIn(harness, a);
    Lookup second = patientNameIn(harness, b);
    // Rewritten after both files were loaded once. The third lookup can give SH only by reading
    // the file anew; a retained first dictionary would still answer PN.
    writeFile(a, oneTag("SH"));
    Lookup third = patientNameIn(harness, a);
    const Lookup* calls[] = {&first, &second, &third};
    const char* wantVR[] = {"PN", "LO", "SH"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        ASSERT_TRUE(calls[i]->ok) << support::describe(calls[i]->error);
        EXPECT_EQ(calls[i]->vr, wantVR[i]);
        EXPECT_GT(calls[i]->allocations, 0) << "each call loads";
    }
}

TEST(DictionaryCache, PathsAreComparedAsTextNotAsFiles) {
    support::Harness harness;
    support::TempDir dir;
    // Three spellings of one file. The loop writes through the first spelling and reads through
    // each in turn, so a comparison by file identity would serve the second lookup from the cache
    // and return PN instead of LO.
    const std::string spellings[] = {dir.path() + "/a.dic", dir.path() + "/./a.dic", dir.path() + "//a.dic"};
    const char* vrs[] = {"PN", "LO", "SH"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(spellings[i]);
        writeFile(spellings[0], oneTag(vrs[i]));
        Lookup lookup = patientNameIn(harness, spellings[i]);
        ASSERT_TRUE(lookup.ok) << support::describe(lookup.error);
        EXPECT_EQ(lookup.vr, vrs[i]);
        EXPECT_GT(lookup.allocations, 0) << "another spelling loads again";
    }
    // The same text as the last lookup of the loop, so this one is a hit. It shows that the loads
    // above came from the spelling and not from reloading on every call.
    Lookup again = patientNameIn(harness, spellings[2]);
    EXPECT_EQ(again.vr, "SH");
    EXPECT_EQ(again.allocations, 0);
}

TEST(DictionaryCache, FailedReloadLeavesTheCacheEmptyAndTheNextCallLoads) {
    support::Harness harness;
    support::TempDir dir;
    const std::string good = dir.path() + "/good.dic";
    writeFile(good, oneTag("PN"));
    const std::string badPaths[] = {dir.path() + "/missing.dic", dir.path(), ""};
    support::eachRow(badPaths, [&](const std::string& bad) {
        SCOPED_TRACE("bad path \"" + bad + "\"");
        // Fills the cache first, so that the failure below happens while a loaded dictionary is
        // being replaced and not on a first load.
        ASSERT_TRUE(patientNameIn(harness, good).ok);

        Lookup failed = patientNameIn(harness, bad);
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(withoutReason(failed.error), dictionaryOpen(bad));
        // The earlier dictionary is not kept as a fallback. Both slots have to be empty together:
        // a loadedPath left behind would equal the path of the next request although there is no
        // dictionary to serve.
        EXPECT_EQ(registry.dictionary, nullptr);
        EXPECT_EQ(registry.loadedPath, nullptr);
        EXPECT_EQ(hst::memoryCounts().persistent, 0u);

        Lookup next = patientNameIn(harness, good);
        ASSERT_TRUE(next.ok) << support::describe(next.error);
        EXPECT_EQ(next.vr, "PN");
        EXPECT_GT(next.allocations, 0);
    });
}

// A load of three plain lines asks the host for: the Grouping; per entry the
// record and its name buffer; the index; the copy of the path. Each of them
// failing, during a reload, raises its identifier and leaves nothing.
TEST(DictionaryCache, AllocationFailureAnywhereInALoadLeavesNothing) {
    support::Harness harness;
    support::TempDir dir;
    const std::string earlier = dir.path() + "/earlier.dic";
    const std::string three = dir.path() + "/three.dic";
    writeFile(earlier, oneTag("LO"));
    writeFile(three,
              "(0010,0010)\tPN\tPatientName\t1\n(0010,0020)\tLO\tPatientID\t1\n(0010,0030)\tDA\tPatientBirthDate\t1\n");
    const std::string grouping = "ravik::tagwalk::memAllocateGrouping";
    // Indexed by n - 1. One Grouping, three entries of two allocations each, the index and the
    // path copy make 1 + 3 * 2 + 1 + 1 = 9. The index and the path copy raise the same identifier
    // as the Grouping, so that name is expected for n = 1, 8 and 9.
    const std::string want[] = {grouping,
                                "ravik::tagwalk::memAllocateAttr",
                                "ravik::tagwalk::memAllocateAttrName",
                                "ravik::tagwalk::memAllocateAttr",
                                "ravik::tagwalk::memAllocateAttrName",
                                "ravik::tagwalk::memAllocateAttr",
                                "ravik::tagwalk::memAllocateAttrName",
                                grouping,
                                grouping};
    for (long n = 1; n <= 9; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        // Needed in each round, because the failure of the round before has emptied the cache. It
        // makes every failing load a reload that has an earlier dictionary to release.
        ASSERT_TRUE(patientNameIn(harness, earlier).ok);
        Lookup failed = lookupInCall(harness, three, 0x0010, 0x0020, n);
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(support::describe(failed.error), support::describe(hst::Message{want[n - 1], {}, ""}));
        EXPECT_EQ(registry.dictionary, nullptr);
        EXPECT_EQ(registry.loadedPath, nullptr);
        EXPECT_EQ(hst::memoryCounts().persistent, 0u);
    }
    // The tenth allocation is never asked for, so this load succeeds. Its count of 9 proves that
    // the loop above failed every allocation there is; a load that gains one has to extend the
    // table and the loop.
    Lookup loaded = lookupInCall(harness, three, 0x0010, 0x0020, 10);
    ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
    EXPECT_EQ(loaded.vr, "LO");
    EXPECT_EQ(loaded.allocations, 9);
}

TEST(DictionaryCache, FirstMatchWins) {
    support::Harness harness;
    support::TempDir dir;
    const std::string path = dir.path() + "/duplicates.dic";
    writeFile(path,
              "(0010,0010)\tPN\tPatientName\t1\n"
              "(0010,0010)\tLO\tLater\t1\n"
              "(60xx,3000)\tOW\tOverlayData\t1\n"
              "(6000,3000)\tOB\tAfterTheRange\t1\n"
              "(6102,3000)\tOB\tBeforeTheRange\t1\n"
              "(61xx,3000)\tOW\tOverlayData\t1\n"
              "(0020,31xx)\tCS\tSourceImageIDs\t1-n\n"
              "(0020,3105)\tUS\tAfterTheRange\t1\n");
    // The file holds range and plain lines for the same tag in both orders. (6000,3000) is OW
    // because the range comes first, (6102,3000) is OB because its plain line precedes the range,
    // and (6104,3000) has only the range. The absent tags are an odd group, the low byte FF that
    // an element range leaves out, and a tag no line names.
    struct Case {
        std::uint16_t group;
        std::uint16_t element;
        const char* vr;  // none: no entry
    } cases[] = {
        {0x0010, 0x0010, "PN"}, {0x6000, 0x3000, "OW"}, {0x6102, 0x3000, "OB"}, {0x6104, 0x3000, "OW"},
        {0x0020, 0x3105, "CS"}, {0x6001, 0x3000, nullptr}, {0x0020, 0x31FF, nullptr}, {0x0010, 0x0011, nullptr},
    };
    for (const Case& c : cases) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "(%04X,%04X)", c.group, c.element);
        SCOPED_TRACE(tag);
        // The path stays the same, so the first case loads the file and the others are answered
        // from the cache.
        Lookup lookup = lookupInCall(harness, path, c.group, c.element);
        ASSERT_TRUE(lookup.ok) << support::describe(lookup.error);
        EXPECT_EQ(lookup.found, c.vr != nullptr);
        if (c.vr) {
            EXPECT_EQ(lookup.vr, c.vr);
        }
    }
}

// The index must give what a walk of the entries from the first gives, for
// every tag a dictionary holds, its neighbours and tags it lacks.
TEST(DictionaryCache, LookupsAgreeWithAWalkOfTheEntries) {
    support::Harness harness;
    support::TempDir dir;
    // Many duplicates and overlapping ranges, in a narrow tag space.
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        char line[64];
        // About one line in 50 is a group range and one in 50 an element range. The plain lines
        // share 6 * 40 = 240 possible tags, so nearly 4000 lines give each tag many duplicates.
        // The group's low byte e % 3 is 0, 1 or 2, which mixes tags that group ranges cover with
        // odd ones that they do not.
        const unsigned g = random() % 6, e = random() % 40, kind = random() % 50;
        if (kind == 0) {
            std::snprintf(line, sizeof line, "(%02Xxx,%04X)\tR%d\tGroupRange\t1\n", 0x60 + g, e, i);
        } else if (kind == 1) {
            std::snprintf(line, sizeof line, "(%04X,%02Xxx)\tR%d\tElementRange\t1\n", 0x6000 + g, e % 4, i);
        } else {
            std::snprintf(line, sizeof line, "(%04X,%04X)\tP%d\tPlain\t1\n", 0x6000 + g * 0x100 + e % 3, e, i);
        }
        text += line;
    }
    const std::string synthetic = dir.path() + "/synthetic.dic";
    writeFile(synthetic, text);

    for (const std::string& path : {support::bundledDictionary(), synthetic}) {
        SCOPED_TRACE(path);
        hst::CallResult result = harness.run([&] {
            clearCallSlots();
            registry.requestedPath = hostText(path);
            // Called only to make the cache load the requested file; its result does not matter.
            findDictionaryEntry(0, 0);
            // Inside the lambda an ASSERT returns from the lambda only. The test goes on after
            // harness.run, and the freeing of the path at the end of the lambda is skipped.
            ASSERT_NE(registry.dictionary, nullptr);
            std::unordered_map<std::uint32_t, const Attr*> firstOf;
            std::vector<std::uint32_t> tags;
            for (const Attr* a = registry.dictionary->entries; a; a = a->next) {
                const std::uint32_t tag = static_cast<std::uint32_t>(a->group) << 16 | a->element;
                // emplace leaves an existing key alone, so the map keeps the earliest entry of
                // each tag, which is the answer the index has to give.
                firstOf.emplace(tag, a);
                tags.push_back(tag);
                tags.push_back(tag + 1);
                // The neighbours are taken on the packed 32-bit tag. They may cross into the next
                // or previous group, and 0 - 1 wraps to FFFFFFFF; both are valid tags to look up.
                tags.push_back(tag - 1);
            }
            for (int i = 0; i < 20000; ++i) tags.push_back(static_cast<std::uint32_t>(random()));
            std::size_t mismatches = 0;
            for (std::uint32_t tag : tags) {
                auto found = firstOf.find(tag);
                const Attr* want = found == firstOf.end() ? nullptr : found->second;
                const Attr* got = findDictionaryEntry(static_cast<std::uint16_t>(tag >> 16),
                                                      static_cast<std::uint16_t>(tag & 0xFFFF));
                // Pointers are compared, so a later duplicate with equal fields still counts as
                // wrong. Each mismatch is counted, but only the first five are reported.
                if (got != want && ++mismatches <= 5) ADD_FAILURE() << "tag " << std::hex << tag;
            }
            EXPECT_EQ(mismatches, 0u);
            // Keeps the comparison from passing on a dictionary that loaded next to nothing.
            EXPECT_GT(firstOf.size(), 100u);
            hvFree(registry.requestedPath);
            registry.requestedPath = nullptr;
        });
        ASSERT_TRUE(result.ok) << support::describe(result.error);
        EXPECT_TRUE(harness.nothingLeft(result));
    }
}

// A chain of Groupings is searched in order, and a Grouping without an
// index is walked.
TEST(DictionaryCache, ChainIsSearchedInOrder) {
    support::Harness harness;
    support::TempDir dir;
    const std::string a = dir.path() + "/a.dic";
    const std::string b = dir.path() + "/b.dic";
    writeFile(a, "(0010,0010)\tPN\tPatientName\t1\n");
    writeFile(b, "(0010,0010)\tLO\tShadowed\t1\n(0010,0020)\tLO\tPatientID\t1\n");
    hst::CallResult result = harness.run([&] {
        clearCallSlots();
        registry.requestedPath = hostText(a);
        ASSERT_NE(findDictionaryEntry(0x0010, 0x0010), nullptr);
        // Loaded directly, so this Grouping is not in the registry and belongs to the test until
        // it is linked below. From then on releasing the cache frees it together with the first.
        Grouping* second = loadDictionary(b.c_str());
        hvFree(second->index);
        // Without the null the lookup would use the freed index. With it, PatientID can be found
        // only by walking the entries of the second Grouping.
        second->index = nullptr;
        registry.dictionary->next = second;

        const Attr* shadowed = findDictionaryEntry(0x0010, 0x0010);
        ASSERT_NE(shadowed, nullptr);
        EXPECT_STREQ(shadowed->vr, "PN");
        const Attr* onlyInSecond = findDictionaryEntry(0x0010, 0x0020);
        ASSERT_NE(onlyInSecond, nullptr);
        EXPECT_STREQ(onlyInSecond->name, "PatientID");
        EXPECT_EQ(findDictionaryEntry(0x0010, 0x0030), nullptr);
        hvFree(registry.requestedPath);
        registry.requestedPath = nullptr;
    });
    ASSERT_TRUE(result.ok) << support::describe(result.error);
    // The harness measures the cache by loading its file again, which gives
    // one Grouping; release the chain so the count compares like with like.
    harness.run([] { releaseDictionaryCache(); });
    EXPECT_EQ(hst::memoryCounts().persistent, 0u);
}

TEST(DictionaryCache, UnloadingTheModuleReleasesTheDictionary) {
    support::TempDir dir;
    const std::string a = dir.path() + "/a.dic";
    const std::string b = dir.path() + "/b.dic";
    writeFile(a, oneTag("PN"));
    writeFile(b, "(60xx,3000)\tOW\tOverlayData\t1\n");
    // A dictionary left over from an earlier test would make the counts below meaningless.
    ASSERT_EQ(hst::memoryCounts().persistent, 0u);

    // Uses a module of its own instead of the Harness, because the test itself has to unload it.
    hst::Module module = hst::Module::fromEntry(&hstFunction);
    // Each pass names another path than the one before, so every call replaces the dictionary. The
    // second file has no (0010,0010), but the lookup loads it all the same.
    for (const std::string* path : {&a, &b, &a}) {
        hst::CallResult result = module.run([&] {
            clearCallSlots();
            registry.requestedPath = hostText(*path);
            findDictionaryEntry(0x0010, 0x0010);
            hvFree(registry.requestedPath);
            registry.requestedPath = nullptr;
        });
        ASSERT_TRUE(result.ok) << support::describe(result.error);
    }
    EXPECT_GT(hst::memoryCounts().persistent, 0u);
    ASSERT_NE(registry.dictionary, nullptr);

    module.unload();
    EXPECT_EQ(hst::memoryCounts().persistent, 0u);
    EXPECT_EQ(hst::memoryCounts().callScoped, 0u);
    EXPECT_EQ(registry.dictionary, nullptr);
    EXPECT_EQ(registry.loadedPath, nullptr);
    // With both slots empty it does nothing, however often it runs.
    releaseDictionaryCache();
    EXPECT_EQ(registry.dictionary, nullptr);
    EXPECT_EQ(registry.loadedPath, nullptr);
}

}  // namespace

// Through the entry point: the dictionary is opened only by a lookup, and an
// error raised from inside the element reader leaves the next call free to
// load.
TEST(DictionaryCache, OpenedOnlyWhenACallNeedsIt) {
    using support::Bytes;
    using support::Order;
    using support::VRMode;
    support::Harness harness;
    support::TempDir dir;
    const std::string good = dir.path() + "/good.dic";
    const std::string bad = dir.path() + "/missing.dic";
    writeFile(good, oneTag("PN"));
    support::TempFile explicitFile(Bytes(Order::little, VRMode::explicitVR)
                                       .partTen()
                                       .metaGroup(support::explicitLittle)
                                       .element(0x0010, 0x0010, "PN", "DOE^JO"));
    // The meta group is written with explicit VRs and only the data after it without them. The
    // reader then has to ask the dictionary for the VR of (0010,0010).
    support::TempFile implicitFile(Bytes(Order::little, VRMode::explicitVR)
                                       .partTen()
                                       .metaGroup(support::implicitLittle)
                                       .mode(VRMode::implicitVR)
                                       .element(0x0010, 0x0010, "PN", "DOE^JO"));
    auto call = [&](const support::TempFile& file, const std::string& dictionary) {
        support::Args args;
        args.path = file.path();
        args.dictionary = dictionary;
        return harness.parse(args);
    };

    // Names a file that does not exist and still succeeds: every element carries its VR, so no
    // lookup happens and the path is not opened.
    support::Call noLookup = call(explicitFile, bad);
    ASSERT_TRUE(noLookup.ok) << support::describe(noLookup.error);
    EXPECT_EQ(registry.dictionary, nullptr);
    EXPECT_TRUE(harness.nothingLeft(noLookup));

    support::Call failed = call(implicitFile, bad);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(withoutReason(failed.error), dictionaryOpen(bad));
    EXPECT_TRUE(harness.nothingLeft(failed));

    // The same input as the failed call with a readable dictionary. It succeeds only if the error
    // left no half-loaded state in the registry.
    support::Call loaded = call(implicitFile, good);
    ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
    ASSERT_EQ(loaded.attrs.size(), 3u) << support::outline(loaded.attrs);
    EXPECT_EQ(loaded.attrs[2].tag(), "(0010,0010)");
    EXPECT_EQ(loaded.attrs[2].vr, "PN");
    EXPECT_NE(registry.dictionary, nullptr);
    EXPECT_TRUE(harness.nothingLeft(loaded));
}
