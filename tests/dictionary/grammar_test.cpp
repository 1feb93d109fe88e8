// One dictionary grammar: every line of one table is read by the module's
// loader and by the command-line host's keyword reader, and both must see
// the same entry (the module keeps 130 characters of a name and suffixes
// range names with the low byte; the host keeps the whole field).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "view/view.h"
#include "dictionary/entries.h"
#include "support/rows.h"

namespace {

// Feeds the same dictionary text to the module's loader and to the host's keyword reader and looks
// up one tag in each. A row holds the text, the tag and both expected names, which differ where
// the module shortens or suffixes a name. The module's side runs inside the harness's call, which
// also checks that nothing it allocated is left; the host's side reads the text once from memory
// and once from a file. The last test covers what a row can't: paths that are no regular files,
// and repeated range lines.
struct Row {
    const char* name;
    std::string text;
    std::uint16_t group, element;            // the tag looked up
    std::optional<std::string> moduleName;   // none: the module has no entry for it
    std::string keyword;                     // what the host finds ("" for none)
};

std::vector<Row> rows() {
    const std::string longName(200, 'N');
    // The tag, the VR and two tabs take 15 characters, and 134 more make exactly the 149 at which
    // a piece ends. What follows in the row thus starts a new piece with its tag at the front; one
    // x more or less would break that. The long name row uses the same sum: the host keeps 134
    // characters, the module 130.
    const std::string firstPiece = "(0008,0020)\tDA\t" + std::string(134, 'x');
    return {
        {"exact line", "(0010,0010)\tPN\tPatientName\t1\n", 0x0010, 0x0010, "PatientName", "PatientName"},
        {"spaces between fields", "(0010,0020) LO PatientID 1\n", 0x0010, 0x0020, "PatientID", "PatientID"},
        {"no separator after the tag", "(0008,0016)UI SOPClassUID 1\n", 0x0008, 0x0016, "SOPClassUID",
         "SOPClassUID"},
        {"group range, even group", "(60xx,3000)\tOB\tOverlayData\t1\n", 0x6002, 0x3000, "OverlayData_2",
         "OverlayData"},
        {"group range, odd group", "(60xx,3000)\tOB\tOverlayData\t1\n", 0x6001, 0x3000, std::nullopt, ""},
        {"element range", "(0028,31xx)\tUS\tSomeRange\t1\n", 0x0028, 0x3105, "SomeRange_5", "SomeRange"},
        {"element range, low byte FF", "(0028,31xx)\tUS\tSomeRange\t1\n", 0x0028, 0x31FF, std::nullopt, ""},
        {"upper-case XX is no range", "(60XX,3000)\tOB\tUpper\t1\n", 0x6000, 0x3000, std::nullopt, ""},
        {"both halves ranges: the element is its two digits", "(60xx,10xx)\tOB\tBoth\t1\n", 0x6000, 0x0010,
         "Both_0", "Both"},
        {"a tag without a name loads with an empty one", "(0008,0018)\r\n", 0x0008, 0x0018, "", ""},
        {"blank-led line", " (0008,0016)\tUI\tBlankFirst\t1\n", 0x0008, 0x0016, std::nullopt, ""},
        {"comment", "#(0008,0016)\tUI\tCommented\t1\n", 0x0008, 0x0016, std::nullopt, ""},
        {"x in the first digits", "(0008,xx50)\tSH\tBad\t1\n", 0x0008, 0x0050, std::nullopt, ""},
        {"a NUL ends the line", std::string("(0008,0050)\tSH\tAcc\0ession\t1\n", 28), 0x0008, 0x0050, "Acc",
         "Acc"},
        {"a last line without a line feed is not read", "(0010,0010)\tPN\tPatientName\t1\n(0010,0020)\tLO\tID",
         0x0010, 0x0020, std::nullopt, ""},
        {"long name: the piece ends at 149 characters", "(0008,0020)\tDA\t" + longName + "\t1\n", 0x0008, 0x0020,
         std::string(130, 'N'), std::string(134, 'N')},
        {"the second piece of a long line is a line of its own", firstPiece + "(0008,0030)\tTM\tHidden\t1\n", 0x0008,
         0x0030, "Hidden", "Hidden"},
        {"the first of two lines for a tag wins",
         "(0010,0010)\tPN\tFirst\t1\n(0010,0010)\tPN\tSecond\t1\n", 0x0010, 0x0010, "First", "First"},
        {"a range line before an exact one wins",
         "(0028,31xx)\tUS\tRange\t1\n(0028,3105)\tUS\tExact\t1\n", 0x0028, 0x3105, "Range_5", "Range"},
    };
}

}  // namespace

TEST(DictionaryGrammar, ModuleAndCommandLineReadEveryLineAlike) {
    support::Harness harness;
    support::eachRow(rows(), [&](const Row& r) {
        SCOPED_TRACE(r.name);
        // Stays empty when the module has no entry, which differs from an entry whose name is "".
        // The host gives "" for both, so only this side can tell them apart.
        std::optional<std::string> moduleName;
        support::TempFile file(r.text, ".dic");
        hst::CallResult result = harness.run([&] {
            Grouping* grouping = loadDictionary(file.path().c_str());
            // The name is copied into a string here because the entry belongs to the grouping,
            // which is freed on the next line.
            if (const Attr* entry = findGroupingEntry(grouping, r.group, r.element)) moduleName = entry->name;
            freeGroupings(grouping);
        });
        // A failed assertion leaves only this row's lambda, not the whole test function.
        ASSERT_TRUE(result.ok) << support::describe(result.error);
        EXPECT_TRUE(harness.nothingLeft(result));
        EXPECT_EQ(moduleName, r.moduleName);

        view::Keywords fromText;
        fromText.parse(r.text);
        EXPECT_EQ(fromText.find(r.group, r.element), r.keyword);
        view::Keywords fromFile;
        // Reads the same temporary file as the module did, so splitting lines from a file must
        // agree with parse on text in memory.
        ASSERT_TRUE(fromFile.load(file.path()));
        EXPECT_EQ(fromFile.find(r.group, r.element), r.keyword);
    });
}

// The host's reader: special files are refused without waiting on them,
// and a thousand copies of one range line cost what one does.
TEST(DictionaryGrammar, KeywordReaderRefusesSpecialFilesAndKeepsOneCopyOfARange) {
    support::TempDir dir;
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test. /dev/zero has no end, and the third path is a directory.
    const std::string fifo = dir.path() + "/fifo.dic";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(path);
        view::Keywords k;
        EXPECT_FALSE(k.load(path));
        // A refused load must leave no keywords behind.
        EXPECT_EQ(k.size(), 0u);
    }
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "(60xx,3000)\tOB\tOverlayData\t1\n";
    text += "(0028,31xx)\tUS\tSomeRange\t1\n";
    view::Keywords k;
    k.parse(text);
    // The size counts range lines kept, not the tags they cover: one for the thousand copies and
    // one for SomeRange.
    EXPECT_EQ(k.size(), 2u);
    EXPECT_EQ(k.find(0x6010, 0x3000), "OverlayData");
    EXPECT_EQ(k.find(0x0028, 0x3110), "SomeRange");

    support::Harness harness;
    dictionarytest::Loaded once = dictionarytest::loadText(harness, "(60xx,3000)\tOB\tOverlayData\t1\n");
    dictionarytest::Loaded repeated = dictionarytest::loadText(harness, text);
    ASSERT_TRUE(once.ok);
    ASSERT_TRUE(repeated.ok);
    // A group range covers the even groups only, 6000 to 60FE, which makes 256 / 2 = 128 entries.
    EXPECT_EQ(once.entries.size(), 128u);
    // The element range adds low bytes 00 to FE, 255 entries without FF, for 383 in all. Unlike
    // the host, the module stores one entry for each tag of a range, so copies that were kept
    // would show here as thousands more.
    EXPECT_EQ(repeated.entries.size(), 128u + 255u) << "repeated range lines add no entries";
}
