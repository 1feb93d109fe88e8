// What a terminal gets: colour, lines cut to its width, names cut, and
// nothing that acts on it; a pipe gets whole lines without colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

// Runs the program on files in the fixture's directory, with its output either on a pipe or on a
// terminal of a set width, and checks the text it prints. The pipe run mostly serves as the
// reference: once colour escapes and carriage returns are taken out, the terminal run has to equal
// it. Other tests build small DICOM files and dictionaries on the spot, then measure the printed
// lines in columns or scan them with terminalActors. A RunOptions object is filled in before the
// run it applies to and may be reused by later runs in the same test.
class CliTerminal : public CliTest {};

// Whether the output holds a byte sequence that acts on a terminal: C0
// controls other than line feed, DEL, C1 controls as UTF-8 (C2 80..C2 9F),
// bidirectional overrides, isolates and marks, the line and paragraph
// separators.
std::string terminalActors(const std::string& text) {
    // Collects the offset of each hit instead of stopping at the first, so a failed comparison
    // with the empty string shows where all of them are.
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Past the end the lookahead reads as 0, which lies in none of the ranges below, so a
        // sequence broken off by the end of the text is no hit and nothing is read out of bounds.
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        // Tab and carriage return count as actors too, since line feed is the only control let
        // through. The three-byte ranges are U+200E to U+200F, U+2028 to U+202E and U+2066 to
        // U+2069, and D8 9C is U+061C.
        bool actor = (c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
                     (c == 0xE2 && next == 0x80 && ((third >= 0x8E && third <= 0x8F) || (third >= 0xA8 && third <= 0xAE))) ||
                     (c == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9) || (c == 0xD8 && next == 0x9C);
        if (actor) found += "offset " + std::to_string(i) + "; ";
    }
    return found;
}

TEST_F(CliTerminal, ColourOnATerminalOnly) {
    // The width is given as an option and equals the terminal's own columns below, so both runs
    // cut lines at the same place and their texts can be compared.
    std::vector<std::string> args{dict, "--width", "200", "explicit.dcm"};
    Outcome piped = runIn(dir(), args);
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);

    RunOptions terminal;
    terminal.out = Channel::terminal;
    terminal.columns = 200;
    Outcome coloured = runIn(dir(), args, terminal);
    EXPECT_EQ(coloured.status, 0);
    // One whole coloured stretch is matched, so the tag, the VR and the keyword must each have
    // their own colour and a reset before the space that follows.
    EXPECT_NE(coloured.out.find("\x1b[36m(0010,0010)\x1b[0m \x1b[33mPN\x1b[0m \x1b[1mPatientName\x1b[0m"),
              std::string::npos)
        << coloured.out;
    // Without the escapes, the terminal shows what the pipe got.
    std::string plain = std::regex_replace(withoutCarriageReturns(coloured.out), std::regex("\x1b\\[[0-9;]*m"), "");
    // The pattern takes out colour sequences only, those that end in m. An escape of another kind
    // would stay in the text and fail this comparison.
    EXPECT_EQ(plain, piped.out);

    Outcome off = runIn(dir(), {dict, "--no-color", "--width", "200", "explicit.dcm"}, terminal);
    EXPECT_EQ(withoutCarriageReturns(off.out), piped.out);
    terminal.keepNoColor = true;
    // The variable is set in the test process itself and taken away right after the run, so that
    // it does not reach the tests that follow.
    setenv("NO_COLOR", "1", 1);
    Outcome noColorEnv = runIn(dir(), args, terminal);
    unsetenv("NO_COLOR");
    EXPECT_EQ(withoutCarriageReturns(noColorEnv.out), piped.out);
}

TEST_F(CliTerminal, ColorOptionOverridesTheTerminalTest) {
    // This file also draws a warning, so one run shows the colouring of standard output and of
    // standard error.
    std::vector<std::string> base{dict, "--width", "200", "truncated.dcm"};
    auto with = [&](const std::string& option) {
        std::vector<std::string> args = base;
        // The option goes in front of all other arguments, ahead of the dictionary and the file
        // name.
        args.insert(args.begin(), option);
        return args;
    };
    Outcome plain = runIn(dir(), base);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    // On pipes: always colours both streams; auto and never do not.
    for (const char* option : {"--color=always", "--color"}) {
        SCOPED_TRACE(option);
        Outcome always = runIn(dir(), with(option));
        EXPECT_NE(always.out.find("\x1b[36m(0010,0010)\x1b[0m"), std::string::npos) << always.out;
        EXPECT_NE(always.err.find("tagwalk: \x1b[33mwarning\x1b[0m: truncated.dcm"), std::string::npos) << always.err;
        EXPECT_EQ(std::regex_replace(always.out, std::regex("\x1b\\[[0-9;]*m"), ""), plain.out);
    }
    EXPECT_EQ(runIn(dir(), with("--color=auto")).out, plain.out);
    RunOptions terminal;
    terminal.out = Channel::terminal;
    // Both streams are terminals here, so the absence of colour can only be the work of the
    // option.
    terminal.err = Channel::terminal;
    terminal.columns = 200;
    Outcome never = runIn(dir(), with("--color=never"), terminal);
    EXPECT_EQ(withoutCarriageReturns(never.out), plain.out);
    EXPECT_EQ(never.err.find('\x1b'), std::string::npos);
    Outcome bad = runIn(dir(), with("--color=sometimes"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "tagwalk: --color wants auto, always or never, not 'sometimes' (see tagwalk --help)\n");
}

TEST_F(CliTerminal, TerminalWidthCutsLines) {
    RunOptions terminal;
    terminal.out = Channel::terminal;
    // No --width is passed, so the limit of 72 has to come from the terminal itself.
    terminal.columns = 72;
    Outcome run = runIn(dir(), {dict, "--no-color", "explicit.dcm"}, terminal);
    ASSERT_EQ(run.status, 0);
    std::istringstream lines(withoutCarriageReturns(run.out));
    std::string line;
    bool cut = false;
    while (std::getline(lines, line)) {
        std::size_t columns = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // skipped. The ellipsis E2 80 A6 is three bytes but adds 1.
        for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
        // Lines that start with "-- " are exempt from the width limit.
        if (line.rfind("-- ", 0) != 0) {
            EXPECT_LE(columns, 72u) << line;
        }
        cut = cut || line.find("\xE2\x80\xA6") != std::string::npos;
    }
    // Without this the test would also pass on a file whose lines all happen to be short.
    EXPECT_TRUE(cut);
}

TEST_F(CliTerminal, NamesAreCutByWidthAndNeverFillALine) {
    // The added line gives one element a name of 100000 characters, far beyond any width tried
    // below.
    std::string dictionary = std::string(cliDictionaryText) + "(0010,0020)\tLO\t" + std::string(100000, 'N') + "\t1\n";
    writeFile(dir() / "long.dic", std::vector<std::uint8_t>(dictionary.begin(), dictionary.end()));
    Bytes id(Order::little, VRMode::explicitVR);
    id.partTen().metaGroup(support::explicitLittle);
    id.element(0x0010, 0x0020, "LO", "ID1 ");
    writeFile(dir() / "id.dcm", id.bytes());
    struct Case {
        std::vector<std::string> args;
        std::size_t columns;
    } cases[] = {{{"--width", "80"}, 80}, {{"--width", "60"}, 60}, {{}, 260}};
    for (const Case& c : cases) {
        std::vector<std::string> args{"--dict=long.dic"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("id.dcm");
        SCOPED_TRACE(transcript(args, {}));
        Outcome run = runIn(dir(), args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        bool seen = false;
        for (std::string line; std::getline(lines, line);) {
            // The other lines are passed over, and the flag set next makes sure that the one
            // sought was there at all.
            if (line.rfind("(0010,0020)", 0) != 0) continue;
            seen = true;
            std::size_t columns = 0;
            for (unsigned char ch : line) columns += (ch & 0xC0) != 0x80;
            EXPECT_LE(columns, c.columns) << line;
            // Without --width the dictionary reader's own bound may be the
            // shorter one.
            if (!c.args.empty()) {
                // The ellipsis directly after the letters shows that the name was cut, not the
                // value behind it.
                EXPECT_NE(line.find("NNNN\xE2\x80\xA6"), std::string::npos) << line;
            }
        }
        EXPECT_TRUE(seen) << run.out;
    }
}

TEST_F(CliTerminal, LinesOnAPipeAreWhole) {
    // 600 characters of a UID list and a text of 1000: nothing cut without
    // --width when the output is not a terminal.
    std::string uids;
    // Twenty UIDs joined by backslashes: 20 times 24 characters of prefix, 30 digits and 19
    // separators make 529 bytes.
    for (int i = 0; i < 20; ++i) uids += (i ? "\\" : "") + std::string("1.2.840.10008.5.1.4.1.1.") + std::to_string(i);
    std::string text(1000, 'T');
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    // DICOM values have an even length, and UIDs are padded with a NUL. The 529 bytes therefore
    // become 530.
    f.element(0x0008, 0x0016, "UI", uids.size() % 2 ? uids + std::string(1, '\0') : uids)
        .element(0x0020, 0x4000, "LT", text);
    writeFile(dir() / "wide.dcm", f.bytes());
    Outcome run = runIn(dir(), {dict, "wide.dcm"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("\xE2\x80\xA6"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1.2.840.10008.5.1.4.1.1.0 | 1.2.840.10008.5.1.4.1.1.1 (Computed Radiography Image Storage)"),
              std::string::npos)
        << run.out;
    // The line feed right after the last UID shows that the list runs to its end and that the
    // padding NUL is not printed.
    EXPECT_NE(run.out.find("1.2.840.10008.5.1.4.1.1.19\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string(1000, 'T')), std::string::npos);
}

TEST_F(CliTerminal, ControlAndBidiCharactersAreEscapedEverywhere) {
    // A file name, a dictionary name and values that would set the title,
    // colour the terminal, start a CSI or reverse the line.
    const std::string hostile = "\x1b]0;owned\x07\xe2\x80\xae\x7f";
    const std::string name = "x" + hostile + ".dcm";
    Bytes values(Order::little, VRMode::explicitVR);
    values.partTen().metaGroup(support::explicitLittle);
    values.element(0x0008, 0x0005, "CS", "ISO_IR 192")
        .element(0x0008, 0x0070, "LO", "a\xc2\x9b" "31m\xe2\x81\xa6z\xe2\x80\xa8\xd8\x9c\xe2\x80\xa9 ")
        .element(0x0010, 0x0010, "PN", "\x1b[2J^\xe2\x80\x8f ");
    writeFile(dir() / name, values.bytes());
    Bytes latin(Order::little, VRMode::explicitVR);
    latin.partTen().metaGroup(support::explicitLittle);
    // Here the C1 control is the single byte 0x9B, as the Latin-1 character set declared beside it
    // allows, not the UTF-8 pair C2 9B used in the first file.
    latin.element(0x0008, 0x0005, "CS", "ISO_IR 100").element(0x0008, 0x0070, "LO", "C1 \x9b" "31m ");
    writeFile(dir() / "latin.dcm", latin.bytes());
    std::string dictionary = std::string(cliDictionaryText) + "(0010,0020)\tLO\tPatient\x1b[31mID\t1\n";
    writeFile(dir() / "hostile.dic", std::vector<std::uint8_t>(dictionary.begin(), dictionary.end()));
    Bytes id(Order::little, VRMode::explicitVR);
    id.partTen().metaGroup(support::explicitLittle);
    id.element(0x0010, 0x0020, "LO", "ID1 ");
    writeFile(dir() / "id.dcm", id.bytes());

    Outcome run = runIn(dir(), {"--dict=hostile.dic", name, "latin.dcm", "id.dcm", "missing" + hostile});
    // The missing file alone accounts for the status. The files named before it are still printed,
    // as the checks on standard output need.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(terminalActors(run.out), "") << run.out;
    EXPECT_EQ(terminalActors(run.err), "") << run.err;
    const std::string shown = "x\\x1B]0;owned\\x07\\u202E\\x7F.dcm";
    EXPECT_NE(run.out.find("==> " + shown + " <=="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("a\\u009B31m\\u2066z"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\\x1B[2J^\\u200F"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("C1 \\u009B31m"), std::string::npos) << run.out;  // 0x9B in Latin-1 is U+009B
    EXPECT_NE(run.out.find("LO Patient\\x1B[31mID"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("tagwalk: error: missing\\x1B]0;owned\\x07\\u202E\\x7F: "), std::string::npos) << run.err;

    // The JSON formats escape the same characters, whatever the output is.
    for (const char* format : {"dicom-json", "jsonl"}) {
        SCOPED_TRACE(format);
        Outcome json = runIn(dir(), {"--dict=hostile.dic", "--format", format, name, "latin.dcm"});
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(terminalActors(json.out), "") << json.out;
        EXPECT_EQ(terminalActors(json.err), "") << json.err;
    }
    Outcome model = runIn(dir(), {"--format", "dicom-json", name, "latin.dcm"});
    EXPECT_NE(model.out.find("\"a\\u009B31m\\u2066z\\u2028\\u061C\\u2029\""), std::string::npos) << model.out;
    EXPECT_NE(model.out.find("\"Alphabetic\":\"\\u001B[2J^\\u200F\""), std::string::npos) << model.out;
    EXPECT_NE(model.out.find("\"C1 \\u009B31m\""), std::string::npos) << model.out;
    fs::remove(dir() / name);
}

TEST_F(CliTerminal, ValuesTakeRoomFromTheKeywordColumnToStayWhole) {
    // A UID of 58 characters and a short one at 100 columns, and a text too
    // long for any room.
    const std::string uid = "1.2.826.0.1.3680043.8.498.12345678901234567890123456789012";
    // The expected line below is worked out for exactly this length, so a changed UID should stop
    // the test here.
    ASSERT_EQ(uid.size(), 58u);
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0008, 0x0016, "UI", uid)
        .element(0x0008, 0x1150, "UI", std::string("1.2.3\0", 6))
        .element(0x0008, 0x0070, "LO", std::string(200, 'M'));
    writeFile(dir() / "uids.dcm", f.bytes());
    RunOptions terminal;
    terminal.out = Channel::terminal;
    terminal.columns = 100;
    Outcome run = runIn(dir(), {dict, "--no-color", "uids.dcm"}, terminal);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::string> lines;
    std::istringstream text(withoutCarriageReturns(run.out));
    for (std::string line; std::getline(text, line);) {
        std::size_t columns = 0;
        for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
        if (line.rfind("-- ", 0) != 0) {
            EXPECT_LE(columns, 100u) << line;
        }
        // The first 11 characters are the tag, as in (0008,0016), and serve as the key. A shorter
        // line is simply its own key.
        lines[line.substr(0, 11)] = line;
    }
    // The long UID whole, the columns beside it closed up; the short one and
    // the long text keep the aligned columns.
    EXPECT_EQ(lines["(0008,0016)"], "(0008,0016) UI SOPClassUID  58 @172 VM 1  " + uid);
    // Only the first 63 characters, up to and including the @, are fixed here. The rest is taken
    // from the line itself and so always agrees.
    EXPECT_EQ(lines["(0008,1150)"],
              "(0008,1150) UI ReferencedSOPClassUID                        6 @"
              + lines["(0008,1150)"].substr(63));
    EXPECT_NE(lines["(0008,0070)"].find("Manufacturer                               200 @"), std::string::npos)
        << lines["(0008,0070)"];
    EXPECT_NE(lines["(0008,0070)"].find("\xE2\x80\xA6"), std::string::npos);
    fs::remove(dir() / "uids.dcm");
}

}  // namespace
