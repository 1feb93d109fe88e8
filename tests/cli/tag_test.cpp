// --tag: elements picked by tag or keyword, in the tree and the JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

class CliTags : public CliTest {};

TEST_F(CliTags, TagTakesKeywordsAndFiltersTheJsonTopLevel) {
    Outcome byName = runIn(dir(), {dict, "--tag", "PatientName", "--tag", "ReferencedSOPClassUID", "explicit.dcm"});
    Outcome byHex = runIn(dir(), {dict, "--tag", "0010,0010", "--tag", "0008,1150", "explicit.dcm"});
    EXPECT_EQ(byName.status, 0);
    EXPECT_EQ(byName.out, byHex.out);
    EXPECT_NE(byName.out.find("PatientName"), std::string::npos);

    // JSON: the top-level elements asked for, whole, in file order.
    Outcome json = runIn(dir(), {dict, "--jsonl", "--tag", "PatientName", "--tag", "0008,1115", "explicit.dcm"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"attributes\":{\"class\":\"struct\",\"rows\":2,\"cols\":1,"), std::string::npos);
    std::size_t sequence = json.out.find("\"Group\":8,\"Element\":4373,");
    std::size_t nested = json.out.find("\"Group\":8,\"Element\":4432,");  // inside the sequence
    std::size_t name = json.out.find("\"Group\":16,\"Element\":16,");
    EXPECT_LT(sequence, nested);
    EXPECT_LT(nested, name);
    EXPECT_NE(name, std::string::npos);
    EXPECT_EQ(json.out.find("\"Group\":2,"), std::string::npos);
    // A nested tag is not a top-level one: nothing is left.
    Outcome nestedOnly = runIn(dir(), {dict, "--json", "--tag", "0008,1150", "explicit.dcm"});
    EXPECT_NE(nestedOnly.out.find("\"attributes\":{\"class\":\"struct\",\"rows\":0,\"cols\":1,"), std::string::npos);

    // A range line of the dictionary names every tag it covers.
    Bytes overlay(Order::little, VRMode::explicitVR);
    overlay.partTen().metaGroup(support::explicitLittle);
    overlay.element(0x6002, 0x3000, "OW", u8({1, 2})).element(0x6004, 0x3000, "OW", u8({3, 4}));
    writeFile(dir() / "overlay.dcm", overlay.bytes());
    Outcome range = runIn(dir(), {dict, "--jsonl", "--tag", "OverlayData", "overlay.dcm"});
    EXPECT_NE(range.out.find("\"rows\":2,\"cols\":1,"), std::string::npos) << range.out;
    fs::remove(dir() / "overlay.dcm");

    Outcome unknown = runIn(dir(), {dict, "--tag", "PatientNaem", "explicit.dcm"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "tagwalk: --tag: no element is named PatientNaem in the dictionary test.dic\n");
}

TEST_F(CliTags, ValuePrintsOnlyTheValuesOneALine) {
    std::string held;  // the 128 bytes the file held of the private OB value
    for (int i = 0; i < 128; ++i) held += "a5";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // A value per line: each value of a multi-valued element, numbers
        // decoded, a nested element too, text escaped so that it stays on
        // its line, bytes as hexadecimal digits; in file order.
        {{"--tag", "ImageType", "--tag", "(0018, 1310)", "--tag", "00081150", "--tag", "ImageComments",
          "--tag", "6002,3000", "explicit.dcm"},
         "ORIGINAL\nPRIMARY\nAXIAL\n1.2.3\n1.22\n1.2.4\n0\n512\n512\n0\nfirst line\\r\\nsecond \\ line\n01020304\n"},
        // An absent element gives no line; several files name theirs.
        {{"--tag", "PatientName", "--tag", "0010,0020", "implicit.dcm", "big.dcm"},
         "implicit.dcm\tDOE^JOHN\nbig.dcm\tROE^RICHARD\n"},
        // A sequence gives no line, and the depth limit holds.
        {{"--tag", "ReferencedSeriesSequence", "--tag", "ReferencedSOPClassUID", "--depth", "2", "explicit.dcm"},
         "1.2.3\n1.2.4\n"},
        // The bytes the file held, and a warning on standard error.
        {{"--tag", "0029,1010", "truncated.dcm"}, held + "\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{dict, "--value"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(transcript(args, {}));
        Outcome run = runIn(dir(), args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    Outcome warned = runIn(dir(), {dict, "--value", "--tag", "0029,1010", "truncated.dcm"});
    EXPECT_NE(warned.err.find("tagwalk: warning: truncated.dcm: ravik::tagwalk::shortImport"), std::string::npos)
        << warned.err;

    // An empty value is an empty line.
    Bytes empty(Order::little, VRMode::explicitVR);
    empty.partTen().metaGroup(explicitLittle);
    empty.element(0x0010, 0x0010, "PN", "").element(0x0010, 0x0020, "LO", "ID1 ");
    writeFile(dir() / "empty_name.dcm", empty.bytes());
    EXPECT_EQ(runIn(dir(), {dict, "--value", "--tag", "PatientName", "--tag", "0010,0020", "empty_name.dcm"}).out,
              "\nID1\n");
    fs::remove(dir() / "empty_name.dcm");
}

}  // namespace
