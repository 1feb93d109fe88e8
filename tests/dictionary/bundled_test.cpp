// The bundled dictionary: every line the generator wrote loads, and the tags
// whose VR a reader depends on come out as the generator's rules say.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dictionary/entries.h"

namespace {

TEST(BundledDictionary, EveryLineLoads) {
    std::ifstream in(support::bundledDictionary());
    ASSERT_TRUE(in) << support::bundledDictionary();
    std::size_t want = 0;
    std::size_t plainLines = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        ASSERT_GE(line.size(), 11u) << line;
        ASSERT_LT(line.size(), 149u) << line;
        if (line.compare(3, 2, "xx") == 0) {
            want += 128;
        } else if (line.compare(8, 2, "xx") == 0) {
            want += 255;
        } else {
            want += 1;
            ++plainLines;
        }
    }
    EXPECT_GT(plainLines, 4000u);

    support::Harness harness;
    dictionarytest::Loaded loaded = dictionarytest::loadFile(harness, support::bundledDictionary());
    ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
    EXPECT_EQ(loaded.entries.size(), want);
    for (const dictionarytest::Entry& e : loaded.entries) {
        ASSERT_EQ(e.vr.size(), 2u) << e.name;
        ASSERT_FALSE(e.name.empty());
        ASSERT_FALSE(e.vm.empty()) << e.name;
    }
}

TEST(BundledDictionary, TagsReadersDependOn) {
    struct Case {
        std::uint16_t group;
        std::uint16_t element;
        const char* vr;  // none: no entry
        const char* name;
    } cases[] = {
        {0x0010, 0x0010, "PN", "PatientName"},
        {0x0008, 0x1110, "SQ", "ReferencedStudySequence"},
        {0x0002, 0x0010, "UI", "TransferSyntaxUID"},
        // Items and delimitation items have no VR in the registry.
        {0xFFFE, 0xE000, "na", "Item"},
        {0xFFFE, 0xE00D, "na", "ItemDelimitationItem"},
        {0xFFFE, 0xE0DD, "na", "SequenceDelimitationItem"},
        // "OB or OW", "US or SS or OW", "US or OW": OW; "US or SS": the first.
        {0x7FE0, 0x0010, "OW", "PixelData"},
        {0x0028, 0x1200, "OW", "GrayLookupTableData"},
        {0x0028, 0x3006, "OW", "LUTData"},
        {0x0028, 0x0106, "US", "SmallestImagePixelValue"},
        // Range lines, and the plain tags they overlap winning over them.
        {0x6000, 0x3000, "OW", "OverlayData_0"},
        {0x60FE, 0x0010, "US", "OverlayRows_FE"},
        {0x6001, 0x0010, nullptr, nullptr},
        {0x0020, 0x3100, "CS", "SourceImageIDs_0"},
        {0x0020, 0x31FE, "CS", "SourceImageIDs_FE"},
        {0x0020, 0x31FF, nullptr, nullptr},
        {0x7F00, 0x0010, "OW", "VariablePixelData_0"},
        {0x7FE0, 0x0020, "OW", "CoefficientsSDVN"},
        // A small mask expanded into plain lines; large ones left out.
        {0x0028, 0x0410, "US", "RowsForNthOrderCoefficients"},
        {0x0028, 0x04F2, "LO", "CoefficientCoding"},
        {0x1000, 0x0010, nullptr, nullptr},
        // Private tags are not in the registry.
        {0x0009, 0x0010, nullptr, nullptr},
    };
    support::Harness harness;
    hst::CallResult result = harness.run([&] {
        clearCallSlots();
        registry.requestedPath = dictionarytest::hostText(support::bundledDictionary());
        for (const Case& c : cases) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "(%04X,%04X)", c.group, c.element);
            SCOPED_TRACE(tag);
            const Attr* entry = findDictionaryEntry(c.group, c.element);
            if (!c.vr) {
                EXPECT_EQ(entry, nullptr) << (entry ? entry->name : "");
                continue;
            }
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry->vr, c.vr);
            EXPECT_STREQ(entry->name, c.name);
        }
        hvFree(registry.requestedPath);
        registry.requestedPath = nullptr;
    });
    ASSERT_TRUE(result.ok) << support::describe(result.error);
    EXPECT_TRUE(harness.nothingLeft(result));
}

}  // namespace
