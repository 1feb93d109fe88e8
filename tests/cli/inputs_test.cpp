// Where the files come from: directories (links not followed, empty ones
// reported) and standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

class CliInputs : public CliTest {};

TEST_F(CliInputs, RecursionSkipsDirectoryLinksAndReportsEmptyDirectories) {
    fs::path tree = dir() / "linked";
    writeFile(tree / "x/one.dcm", implicitFile("X^X").bytes());
    fs::create_directory_symlink("..", tree / "x/up");  // a loop back to linked/
    fs::create_directories(tree / "nothing");
    Outcome run = runIn(dir(), {dict, "-r", "--depth", "0", "--no-values", "linked", "linked/nothing"});
    EXPECT_EQ(run.status, 0);
    // One file, so no header: the link back up was not followed.
    EXPECT_EQ(run.out,
              "(0008,0016) UI SOPClassUID                                 26 @0\n"
              "(0010,0010) PN PatientName                                  3 @34\n"
              "(0028,0010) US Rows                                         2 @45\n"
              "-- Txfr \"\", Endian L, VR IMPLICIT, MachineOrder L\n"
              "-- verdict: read\n");
    EXPECT_EQ(run.err, "tagwalk: linked/nothing: no files\n");
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

TEST_F(CliInputs, DashReadsStandardInputAndOutDashWritesStandardOutput) {
    std::string native = readFile(dir() / "native.dcm");
    RunOptions piped;
    piped.input = native;
    Outcome tree = runIn(dir(), {dict, "-"}, piped);
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out, runIn(dir(), {dict, "native.dcm"}).out);
    Outcome json = runIn(dir(), {dict, "--jsonl", "-"}, piped);
    EXPECT_EQ(json.out.rfind("{\"file\":\"-\",\"ok\":true,\"verdict\":\"read\"", 0), 0u) << json.out;

    // The pixel value alone on standard output; messages stay on standard error.
    Outcome pixels = runIn(dir(), {dict, "--out", "-", "-"}, piped);
    EXPECT_EQ(pixels.status, 0) << pixels.err;
    EXPECT_EQ(pixels.out, std::string("\x11\x12\x13\x14\x21\x22\x23\x24\x31\x32\x33\x34"));
    piped.input = readFile(dir() / "truncated.dcm");
    Outcome none = runIn(dir(), {dict, "--out", "-", "-"}, piped);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("tagwalk: warning: -: ravik::tagwalk::shortImport"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("tagwalk: error: -: --out: no pixel data"), std::string::npos) << none.err;

    // An empty input is a file with nothing in it; - twice is refused.
    Outcome empty = runIn(dir(), {dict, "--strict", "-"});
    EXPECT_EQ(empty.status, 4);
    EXPECT_EQ(empty.out, "-- Txfr \"\", Endian L, VR IMPLICIT, MachineOrder L\n"
                         "-- verdict: probably not DICOM (no data element)\n");
    Outcome twice = runIn(dir(), {dict, "-", "-"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.err, "tagwalk: standard input (-) can be read once only\n");
}

}  // namespace
