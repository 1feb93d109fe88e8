// The dictionary text format: which lines load, what each field keeps, the
// two range forms, long lines read in pieces, and files that cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dictionary/entries.h"
#include "support/rows.h"

using dictionarytest::Entry;
using dictionarytest::loadFile;
using dictionarytest::loadText;

namespace {

using namespace std::string_literals;

// Checks how dictionary text becomes a list of entries, by two routes. Hand-written texts go
// through loadText, and the result is compared, in order, with expected entries. Random texts from
// randomDictionary go to a temporary file that both loadFile and referenceLoad read; the latter
// uses fgets and sscanf, and the two lists must agree. Unreadable or oversized files are given to
// loadDictionary inside harness.run, which yields the error to compare and lets the test ask
// whether anything was left behind.
const Entry patientName{0x0010, 0x0010, "PN", "PatientName", "1"};
const Entry patientID{0x0010, 0x0020, "LO", "PatientID", "1"};

std::string repeat(char c, std::size_t count) { return std::string(count, c); }

// One row of the table: a whole file's text and the entries it must give, in load order. An empty
// list means that the load succeeds with no entries, not that it fails.
struct FormatCase {
    const char* name;
    // A std::string rather than a char pointer, so that a text can hold a NUL; the row that does
    // so needs the s suffix on its literal, or the text would end at the NUL.
    std::string text;
    std::vector<Entry> want;
};

const FormatCase formatCases[] = {
    {"tab separated", "(0010,0010)\tPN\tPatientName\t1\n", {patientName}},
    {"blanks for tabs", "(0010,0010) PN  PatientName   1\n", {patientName}},
    {"any white space, or none after the tag", "(0010,0010)PN\v\fPatientName\t \t1\n", {patientName}},
    {"rest after the VM ignored", "(0010,0010)\tPN\tPatientName\t1\tmore words here\n", {patientName}},
    {"lower-case hexadecimal", "(7fe0,00aB)\tOW\tPixelData\t1\n", {{0x7FE0, 0x00AB, "OW", "PixelData", "1"}}},
    {"file order kept", "(0010,0020)\tLO\tPatientID\t1\n(0010,0010)\tPN\tPatientName\t1\n", {patientID, patientName}},
    {"CR-LF line ends and CR-LF empty lines",
     "(0010,0010)\tPN\tPatientName\t1\r\n\r\n(0010,0020)\tLO\tPatientID\t1\r\n",
     {patientName, patientID}},
    {"comments and empty lines only", "# a comment\n\n\r\n#(0010,0010)\tPN\tPatientName\t1\n", {}},
    {"empty file", "", {}},
    {"line feed only", "\n", {}},
    {"last line without a line feed is not loaded", "(0010,0010)\tPN\tPatientName\t1\n(0010,0020)\tLO\tPatientID\t1",
     {patientName}},
    {"single line without a line feed", "(0010,0010)\tPN\tPatientName\t1", {}},
    {"missing VM", "(0010,0010)\tPN\tPatientName\n", {{0x0010, 0x0010, "PN", "PatientName", ""}}},
    {"tag only", "(0010,0010)\n", {{0x0010, 0x0010, "", "", ""}}},
    {"one word, no tab", "(0010,0010)PN\n", {{0x0010, 0x0010, "PN", "", ""}}},
    {"fields of one line do not carry into the next", "(0010,0010)\tPN\tPatientName\t1\n(0010,0020)\tLO\n",
     {patientName, {0x0010, 0x0020, "LO", "", ""}}},
    {"a NUL ends the line's text", "(0010,0010)\tPN\0PatientName\t1\n(0010,0020)\tLO\tPatientID\t1\n"s,
     {{0x0010, 0x0010, "PN", "", ""}, patientID}},
    {"blank-led line skipped", " (0010,0010)\tPN\tPatientName\t1\n", {}},
    {"tab-led line skipped", "\t(0010,0010)\tPN\tPatientName\t1\n", {}},
    {"CR-led line skipped", "\r(0010,0010)\tPN\tPatientName\t1\n", {}},
    {"three-digit group skipped", "(010,0010)\tPN\tPatientName\t1\n", {}},
    {"three-digit element skipped", "(0010,010)\tPN\tPatientName\t1\n", {}},
    {"non-hexadecimal digit skipped", "(00G0,0010)\tPN\tPatientName\t1\n", {}},
    {"0x prefix skipped", "(0x10,0010)\tPN\tPatientName\t1\n", {}},
    {"upper-case XX is no range", "(60XX,3000)\tOW\tOverlayData\t1\n", {}},
    {"x in the wrong place", "(6x00,3000)\tOW\tOverlayData\t1\n(0028,04x0)\tUS\tRows\t1\n", {}},
    {"missing closing parenthesis", "(0010,0010\tPN\tPatientName\t1\n", {}},
    {"other separator", "(0010;0010)\tPN\tPatientName\t1\n", {}},
    {"tag cut short by the line end", "(0010,00\n(0010\n(\n", {}},
    {"skipped lines leave no trace", "(0010,0010)\tPN\tPatientName\t1\n(00G0,0020)\tLO\tX\t1\n(0010,0020)\n",
     {patientName, {0x0010, 0x0020, "", "", ""}}},
    {"duplicate tag: both, earlier first",
     "(0010,0010)\tPN\tPatientName\t1\n(0010,0010)\tLO\tOther\t2\n",
     {patientName, {0x0010, 0x0010, "LO", "Other", "2"}}},
    {"VR keeps 8 characters", "(0010,0010)\tABCDEFGHIJ\tPatientName\t1\n", {{0x0010, 0x0010, "ABCDEFGH", "PatientName", "1"}}},
    {"VM keeps 5 characters", "(0010,0010)\tPN\tPatientName\t1-2n-3\n", {{0x0010, 0x0010, "PN", "PatientName", "1-2n-"}}},
    {"name keeps 130 characters", "(0010,0010)\tPN\t" + repeat('N', 131) + "\t1\n",
     {{0x0010, 0x0010, "PN", repeat('N', 130), "1"}}},
    {"name of 130 characters kept whole", "(0010,0010)\tPN\t" + repeat('N', 130) + "\t1\n",
     {{0x0010, 0x0010, "PN", repeat('N', 130), "1"}}},
};

TEST(DictionaryFormat, LoadsWhatEachLineDefines) {
    support::Harness harness;
    support::eachRow(formatCases, [&](const FormatCase& c) {
        SCOPED_TRACE(c.name);
        dictionarytest::Loaded loaded = loadText(harness, c.text);
        // The ASSERT leaves only this lambda, not the test body. Skipped lines are no error, so
        // even a text of nothing but malformed lines must load with ok set.
        ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
        EXPECT_EQ(loaded.entries, c.want);
    });
}

// A line is read in pieces of at most 149 characters; each piece after the
// first is a line of its own.
TEST(DictionaryFormat, LongLinesAreReadInPiecesOf149) {
    // The row names count from these 15 characters: 15 + 131 N + tab + "1" is 148, and the line
    // feed makes 149, a full piece. With 133 N the first piece ends at the tab, and "1" starts the
    // second, which is skipped because it does not open with a parenthesis.
    const std::string head = "(0010,0010)\tPN\t";  // 15 characters
    struct Case {
        const char* name;
        std::string text;
        std::vector<Entry> want;
    } cases[] = {
        {"148 characters and the line feed: one piece", head + repeat('N', 131) + "\t1\n",
         {{0x0010, 0x0010, "PN", repeat('N', 130), "1"}}},
        {"149 characters: the line feed is a piece of its own, skipped", head + repeat('N', 132) + "\t1\n",
         {{0x0010, 0x0010, "PN", repeat('N', 130), "1"}}},
        {"150 characters: the VM falls into the second piece", head + repeat('N', 133) + "\t1\n",
         {{0x0010, 0x0010, "PN", repeat('N', 130), ""}}},
        {"a second piece that is a well-formed line loads",
         "(0010,0010)\tPN\tPatientName" + repeat(' ', 149 - 26) + "(0010,0020)\tLO\tPatientID\t1\n",
         {{0x0010, 0x0010, "PN", "PatientName", ""}, patientID}},
        {"so does one after a comment's first piece",
         "#" + repeat('c', 148) + "(0010,0020)\tLO\tPatientID\t1\n", {patientID}},
        {"a line of 149 characters ending the file without a line feed still loads",
         head + repeat('N', 132) + "\t1", {{0x0010, 0x0010, "PN", repeat('N', 130), "1"}}},
        {"one of 148 does not", head + repeat('N', 131) + "\t1", {}},
        {"a 400-character line followed by a normal one",
         head + repeat('N', 385) + "\n(0010,0020)\tLO\tPatientID\t1\n",
         {{0x0010, 0x0010, "PN", repeat('N', 130), ""}, patientID}},
    };
    support::Harness harness;
    support::eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        dictionarytest::Loaded loaded = loadText(harness, c.text);
        ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
        EXPECT_EQ(loaded.entries, c.want);
    });
}

// Gives the ending that a range adds to its names, in upper-case hexadecimal without leading
// zeros: 0 gives "_0", 16 gives "_10", 254 gives "_FE". The expected lists and referenceLoad both
// use it, so a change here moves both; the literal names in the range tests do not depend on it.
std::string hexSuffix(unsigned i) {
    char text[8];
    std::snprintf(text, sizeof text, "_%X", i);
    return text;
}

TEST(DictionaryFormat, RepeatingGroupGives128EvenGroups) {
    support::Harness harness;
    dictionarytest::Loaded loaded =
        loadText(harness, "(0010,0010)\tPN\tPatientName\t1\n(60xx,3000)\tOW\tOverlayData\t1\n(0010,0020)\tLO\tPatientID\t1\n");
    ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
    std::vector<Entry> want{patientName};
    // Steps by two, so 0x00 to 0xFE gives 128 groups, 0x6000 to 0x60FE, all even. They stand where
    // the range line stood, between the two patient entries.
    for (unsigned i = 0; i <= 0xFE; i += 2) {
        want.push_back(Entry{static_cast<std::uint16_t>(0x6000 + i), 0x3000, "OW", "OverlayData" + hexSuffix(i), "1"});
    }
    want.push_back(patientID);
    // 1 + 128 + 1 entries. Checked with ASSERT because the indexing below would run past the end
    // of a shorter list.
    ASSERT_EQ(loaded.entries.size(), 130u);
    EXPECT_EQ(loaded.entries, want);
    // Written out as literals, so the form of the suffix is checked without hexSuffix: index 1 is
    // the first of the range and index 128 the last.
    EXPECT_EQ(loaded.entries[1].name, "OverlayData_0");
    EXPECT_EQ(loaded.entries[128].name, "OverlayData_FE");
}

TEST(DictionaryFormat, RepeatingElementGives255ElementsWithoutFF) {
    support::Harness harness;
    dictionarytest::Loaded loaded = loadText(harness, "(0020,31xx)\tCS\tSourceImageIDs\t1-n\n");
    ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
    std::vector<Entry> want;
    // Elements step by one, unlike groups, and stop at 0xFE: 255 entries, 0x3100 to 0x31FE, with
    // 0x31FF left out.
    for (unsigned i = 0; i <= 0xFE; ++i) {
        want.push_back(Entry{0x0020, static_cast<std::uint16_t>(0x3100 + i), "CS", "SourceImageIDs" + hexSuffix(i), "1-n"});
    }
    ASSERT_EQ(loaded.entries.size(), 255u);
    EXPECT_EQ(loaded.entries, want);
    EXPECT_EQ(loaded.entries.back().element, 0x31FE);
}

TEST(DictionaryFormat, RangeFormsAndTheirNames) {
    support::Harness harness;
    struct Case {
        const char* name;
        std::string text;
        // 128 where the group repeats, 255 where only the element does; this tells which of the
        // two forms the loader took.
        std::size_t count;
        Entry first;
        Entry last;
    } cases[] = {
        // The group test comes first; the element then reads as its two digits.
        {"both ranges: a repeating group", "(50xx,10xx)\tUS\tCurve\t1\n", 128, {0x5000, 0x0010, "US", "Curve_0", "1"},
         {0x50FE, 0x0010, "US", "Curve_FE", "1"}},
        {"lower-case digits before xx", "(7fxx,0010)\tOW\tVariablePixelData\t1\n", 128,
         {0x7F00, 0x0010, "OW", "VariablePixelData_0", "1"}, {0x7FFE, 0x0010, "OW", "VariablePixelData_FE", "1"}},
        {"no name", "(0020,31xx)\tCS\n", 255, {0x0020, 0x3100, "CS", "_0", ""}, {0x0020, 0x31FE, "CS", "_FE", ""}},
        {"a name of 127 fits with its suffix", "(60xx,0010)\tUS\t" + repeat('N', 127) + "\t1\n", 128,
         {0x6000, 0x0010, "US", repeat('N', 127) + "_0", "1"}, {0x60FE, 0x0010, "US", repeat('N', 127) + "_FE", "1"}},
        // Too long for name and suffix: the suffix is kept, the name cut.
        {"a longer name is cut before the suffix", "(60xx,0010)\tUS\t" + repeat('N', 131) + "\t1\n", 128,
         {0x6000, 0x0010, "US", repeat('N', 128) + "_0", "1"}, {0x60FE, 0x0010, "US", repeat('N', 127) + "_FE", "1"}},
    };
    support::eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        dictionarytest::Loaded loaded = loadText(harness, c.text);
        ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
        // Must hold before front() and back() are used, which are undefined on an empty vector.
        // Only the two ends are compared here; the full lists are checked in the two tests above.
        ASSERT_EQ(loaded.entries.size(), c.count);
        EXPECT_EQ(loaded.entries.front(), c.first);
        EXPECT_EQ(loaded.entries.back(), c.last);
    });
}

TEST(DictionaryFormat, PathsThatCannotBeReadRaiseDictionaryOpen) {
    support::Harness harness;
    support::TempDir dir;
    const std::string missing = dir.path() + "/missing.dic";
    const std::string fifo = dir.path() + "/fifo.dic";
    // If this failed, the FIFO row would meet a missing path and report another reason, so the
    // test stops here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    // A FIFO is opened without waiting for a writer and refused; /dev/zero,
    // which never ends, is refused before a byte is read.
    const Case cases[] = {
        {missing, "No such file or directory"},
        {dir.path(), "it is a directory, not a regular file"},
        {"", "No such file or directory"},
        {fifo, "it is a FIFO, not a regular file"},
        {"/dev/zero", "it is a character device, not a regular file"},
    };
    support::eachRow(cases, [&](const Case& c) {
        const std::string& path = c.path;
        SCOPED_TRACE(path);
        // The call's own resources go too: here registry.requestedPath.
        hst::CallResult result = harness.run([&] {
            registry.requestedPath = dictionarytest::hostText("a requested path");
            loadDictionary(path.c_str());
            // Reached only if the call came back normally; the expected error leaves the lambda
            // before this line.
            ADD_FAILURE() << "loadDictionary returned";
        });
        ASSERT_FALSE(result.ok);
        EXPECT_EQ(support::describe(result.error), support::describe(hst::Message{
                                                       "ravik::lexload::dictionaryOpen",
                                                       {{true, path, 0}, {true, c.reason, 0}}, ""}));
        EXPECT_TRUE(harness.nothingLeft(result));
    });
}

// A dictionary is bounded before it is read: a file beyond 64 MiB (here a
// sparse one, so the test costs nothing) is refused, one of exactly 64 MiB
// is read (zeros: no entry), and nothing is cached either way.
TEST(DictionaryFormat, AFileBeyondTheSizeLimitIsRefusedUnread) {
    support::Harness harness;
    support::TempDir dir;
    // 67,108,864 bytes, the second argument of the expected error text below. The long long type
    // matters for the rows: 100 << 30 does not fit a 32-bit int.
    const long long limit = 64LL << 20;
    struct Case {
        const char* name;
        long long size;
        bool refused;
    };
    const Case cases[] = {{"one byte beyond", limit + 1, true}, {"100 GB", 100LL << 30, true}, {"at the limit", limit, false}};
    support::eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/sparse.dic";
        // Every row uses the same path; mode "w" empties what the row before left, so each starts
        // from size zero.
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // Extends the empty file without writing data; the added range reads as zeros.
        ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(c.size)), 0);
        std::fclose(file);
        hst::CallResult result = harness.run([&] {
            // Only the row at the limit gets past this call. The caller owns the returned Grouping
            // and frees it here, before nothingLeft is asked below.
            Grouping* loaded = loadDictionary(path.c_str());
            EXPECT_EQ(loaded->entries, nullptr);
            freeGroupings(loaded);
        });
        if (c.refused) {
            ASSERT_FALSE(result.ok);
            EXPECT_EQ(support::describe(result.error),
                      "ravik::lexload::dictionaryTooLarge(\"" + path + "\", 67108864, 1048576)");
        } else {
            EXPECT_TRUE(result.ok) << support::describe(result.error);
        }
        // Asked after a refusal and after a successful read alike, so both ways out of the call
        // must release what they took.
        EXPECT_TRUE(harness.nothingLeft(result));
    });
}

// --- The loader against the C library's own line reading and scanning. ---

bool wellFormedTagText(const char text[5]) {
    const char* hex = "0123456789abcdefABCDEF";
    // Counts the leading hexadecimal digits. "0010" gives 4 and passes; "60xx" gives 2 and passes
    // by its two x; "60XX" and "00G0" also give 2 but fail on the third character; "0x10" gives 1
    // and "010)" gives 3, so both fail.
    const std::size_t digits = std::strspn(text, hex);
    return digits >= 4 || (digits == 2 && text[2] == 'x' && text[3] == 'x');
}

// fgets into 150 bytes and the scan "(%4c,%4c)\t%s\t%s\t%s", as the format
// is defined, with lines whose tag part is not well formed skipped.
std::vector<Entry> referenceLoad(const std::string& path) {
    std::vector<Entry> entries;
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return entries;
    char line[150];
    // The end-of-file flag is set only once a read has run into the end, so a file ending in a
    // line feed takes one more fgets, which returns null and breaks the loop.
    while (!std::feof(file)) {
        if (!std::fgets(line, sizeof line, file)) break;
        // The read met the end of the file before a line feed or a full buffer, so this last line
        // is dropped. A last piece of exactly 149 characters fills the buffer first, leaves the
        // flag unset, and is loaded.
        if (std::feof(file)) continue;
        // A lone line feed can also be the rest of a 149-character line that was split just before
        // it.
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') continue;
        // %4c stores no terminator; the zeroed fifth byte ends each text for strspn and sscanf.
        char group[5] = {0}, element[5] = {0};
        // Stays -1 unless the closing parenthesis matched. The return value of sscanf could not
        // tell: it is 2 with or without the parenthesis, as %n is not counted.
        int tagEnd = -1;
        std::sscanf(line, "(%4c,%4c)%n", group, element, &tagEnd);
        if (tagEnd < 0 || !wellFormedTagText(group) || !wellFormedTagText(element)) continue;
        // A piece holds at most 149 characters, so no field can overflow.
        char vr[150] = "", name[150] = "", vm[150] = "";
        // White space in a scan format matches any run of it, even none, so "(0010,0010)PN" still
        // gives the VR. Fields that are missing keep their empty initial text.
        std::sscanf(line + tagEnd, "\t%s\t%s\t%s", vr, name, vm);
        const std::string vrKept = std::string(vr).substr(0, 8);
        // Not cut yet, because the length that may be kept depends on the suffix, and a plain tag
        // has none.
        const std::string nameField = name;
        const std::string vmKept = std::string(vm).substr(0, 5);
        unsigned short g = 0, e = 0;
        if (group[2] == 'x' && group[3] == 'x') {
            // Without the zeros, %hx would stop at the x and read "60xx" as 0x60 instead of
            // 0x6000. The element is not rewritten here, so in a double range "10xx" does read as
            // 0x10.
            group[2] = group[3] = '0';
            std::sscanf(group, "%hx", &g);
            std::sscanf(element, "%hx", &e);
            for (unsigned i = 0; i <= 0xFE; i += 2) {
                const std::string suffix = hexSuffix(i);
                // The low byte of g is zero, so adding up to 0xFE never carries into the high
                // byte. Cutting the name first keeps the total within 130: 128 characters with
                // "_0", 127 with "_FE".
                entries.push_back(Entry{static_cast<std::uint16_t>(g + i), e, vrKept,
                                        nameField.substr(0, 130 - suffix.size()) + suffix, vmKept});
            }
        } else if (element[2] == 'x' && element[3] == 'x') {
            element[2] = element[3] = '0';
            std::sscanf(group, "%hx", &g);
            std::sscanf(element, "%hx", &e);
            for (unsigned i = 0; i <= 0xFE; ++i) {
                const std::string suffix = hexSuffix(i);
                entries.push_back(Entry{g, static_cast<std::uint16_t>(e + i), vrKept,
                                        nameField.substr(0, 130 - suffix.size()) + suffix, vmKept});
            }
        } else {
            std::sscanf(group, "%hx", &g);
            std::sscanf(element, "%hx", &e);
            entries.push_back(Entry{g, e, vrKept, nameField.substr(0, 130), vmKept});
        }
    }
    std::fclose(file);
    return entries;
}

// Lines near the format: well formed, slightly broken, and long enough to
// split, with every kind of white space and line end.
std::string randomDictionary(std::mt19937& random, int lineCount) {
    // Gives 0 to n - 1; n must be positive, since the remainder by zero is undefined.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char* hex = "0123456789abcdefABCDEF";
    // The empty string lets a field run into the one before it, or into the tag. The count must
    // match the pick(8) that indexes this array.
    const char* spaces[] = {"", " ", "\t", "\t\t", " \t", "\v", "\f", "\r"};
    auto hexText = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += hex[pick(22)];
        return s;
    };
    // Picks 6 to 11, half of them, give four hexadecimal digits, and pick 0 gives a range. Picks 1
    // to 5 give texts that wellFormedTagText turns down, so both loaders must skip those lines.
    auto tagText = [&]() -> std::string {
        switch (pick(12)) {
            case 0: return hexText(2) + "xx";
            case 1: return hexText(3);
            case 2: return hexText(2) + "XX";
            case 3: return hexText(1) + "x" + hexText(2);
            case 4: return "0x" + hexText(2);
            case 5: return hexText(2) + "G" + hexText(1);
            default: return hexText(4);
        }
    };
    auto word = [&](int maxLength) {
        std::string s;
        const int n = pick(maxLength + 1);
        // Gives '!' to '~', the printable characters without the blank, so a word never splits by
        // itself. It may hold '#' or '(', which matter when a long line is split just before them.
        for (int i = 0; i < n; ++i) s += static_cast<char>('!' + pick(94));
        return s;
    };
    std::string text;
    for (int l = 0; l < lineCount; ++l) {
        std::string line;
        switch (pick(16)) {
            case 0: line += "#"; break;
            case 1: line += " "; break;
            case 2: line += "\r"; break;
            default: break;
        }
        line += pick(20) ? "(" : "[";
        line += tagText();
        line += pick(20) ? "," : ".";
        line += tagText();
        if (pick(20)) line += ")";
        const int fields = pick(5);
        // Each of the first three can exceed what is kept (8, 130 and 5 characters), so cutting is
        // exercised; the fourth is text after the VM. At most four fields are drawn, which keeps
        // the index in range.
        const int lengths[] = {12, 150, 8, 20};
        for (int f = 0; f < fields; ++f) {
            line += spaces[pick(8)];
            line += word(lengths[f]);
        }
        // Up to 299 blanks, enough to push even a short line past 149 characters and into further
        // pieces.
        if (pick(12) == 0) line += std::string(static_cast<std::size_t>(pick(300)), ' ');
        // The + 1 allows the position after the last character. The scan sees nothing of the piece
        // behind the NUL, while fgets still reads on to the line feed.
        if (pick(40) == 0) line.insert(static_cast<std::size_t>(pick(static_cast<int>(line.size()) + 1)), 1, '\0');
        line += pick(6) ? "\n" : (pick(2) ? "\r\n" : "\n\n");
        text += line;
    }
    // All three line ends finish with a line feed, so this removes just that; after a double one
    // the last line stays complete. The text must not be empty here, so lineCount has to be at
    // least 1.
    if (pick(3) == 0) text.pop_back();
    return text;
}

TEST(DictionaryFormat, LoadsWhatTheLineReaderAndScanOfTheFormatGive) {
    support::Harness harness;
    // A fixed seed, so a failing round comes back on the next run. The rounds share one generator,
    // so a round cannot be repeated without those before it.
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        // Now and then a file large enough to be read in several chunks.
        const int lines = round % 25 == 0 ? 3000 : 1 + static_cast<int>(random() % 40);
        const std::string text = randomDictionary(random, lines);
        support::TempFile file(text, ".dic");
        SCOPED_TRACE("round " + std::to_string(round));
        dictionarytest::Loaded loaded = loadFile(harness, file.path());
        ASSERT_TRUE(loaded.ok) << support::describe(loaded.error);
        const std::vector<Entry> want = referenceLoad(file.path());
        // Equal sizes first, as the loop indexes loaded.entries by the length of the reference
        // list.
        ASSERT_EQ(loaded.entries.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Compared one by one and stopped at the first difference, so a failure names one
            // entry instead of printing thousands.
            ASSERT_EQ(loaded.entries[i], want[i]) << "entry " << i;
        }
    }
}

}  // namespace
