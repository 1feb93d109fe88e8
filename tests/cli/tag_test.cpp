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

}  // namespace
