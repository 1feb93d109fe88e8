// The program's whole outputs on the fixture files, compared with the
// transcripts in expected/. TAGWALK_UPDATE_EXPECTED=1 rewrites the
// transcripts instead (read every changed one before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

// Runs the program once for each row of a table and compares the arguments, output and status, put
// together as one text, with a stored file. The row's name picks the file, and its status is
// checked a second time on its own. In update mode the file is written first and then read back by
// the same comparison, so only the status can still fail. The directory is fixed at compile time
// and lies in the source tree, so rewritten transcripts show up there as changed files.
const fs::path expectedDir = fs::path(TAGWALK_SOURCE_DIR) / "tests/cli/expected";

// The name is both the stem of the transcript file and the name of the test instance. It has to be
// unique and made of letters, digits and underscores, as GoogleTest demands of parameter names.
struct Golden {
    const char* name;
    std::vector<std::string> args;
    int status;
};

// CliTest already brings in testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class CliTranscripts : public CliTest, public ::testing::WithParamInterface<Golden> {};

TEST_P(CliTranscripts, MatchExpectedText) {
    const Golden& g = GetParam();
    Outcome run = runIn(dir(), g.args);
    std::string actual = transcript(g.args, run);
    fs::path expectedPath = expectedDir / (std::string(g.name) + ".txt");
    // Only a value that begins with 1 turns rewriting on. An empty value or 0 leaves the files
    // alone.
    if (const char* update = std::getenv("TAGWALK_UPDATE_EXPECTED"); update && *update == '1') {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read below. Binary mode keeps the bytes as they are.
        std::ofstream(expectedPath, std::ios::binary) << actual;
    }
    // Stops before the read when a transcript does not exist yet, and prints the text that it
    // would hold.
    ASSERT_TRUE(fs::exists(expectedPath)) << expectedPath << " is missing; this run gave:\n" << actual;
    EXPECT_EQ(actual, readFile(expectedPath));
    EXPECT_EQ(run.status, g.status);
}

// A new row needs a transcript file of the same name. Rows with status 1 include batches in which
// one input fails among good ones, such as missing.dcm between two readable files, while a
// truncated file on its own only warns and keeps status 0.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliTranscripts,
    ::testing::Values(
        Golden{"tree_explicit", {dict, "explicit.dcm"}, 0},
        Golden{"tree_big_endian", {dict, "big.dcm"}, 0},
        Golden{"tree_implicit", {dict, "implicit.dcm"}, 0},
        Golden{"tree_80_columns", {dict, "--width", "80", "explicit.dcm"}, 0},
        Golden{"values_pixel_representation_signed", {dict, "signed.dcm"}, 0},
        Golden{"values_pixel_representation_unsigned", {dict, "unsigned.dcm"}, 0},
        Golden{"values_private_names", {dict, "private.dcm"}, 0},
        Golden{"values_stored_as_un", {dict, "stored_un.dcm"}, 0},
        Golden{"pixels_keep_sequences", {dict, "--pixels", "sequence_pixels.dcm"}, 0},
        Golden{"pixels_keep_sequences_dicom_json", {dict, "--format", "dicom-json", "--pixels", "sequence_pixels.dcm"}, 0},
        Golden{"pixels_after_last_sequence", {dict, "--pixels", "sequence_last.dcm"}, 0},
        Golden{"pixels_after_last_sequence_dicom_json", {dict, "--format", "dicom-json", "--pixels", "sequence_last.dcm"}, 0},
        Golden{"dicom_json_explicit", {dict, "--format", "dicom-json", "explicit.dcm"}, 0},
        Golden{"dicom_json_stored_as_un", {dict, "--format", "dicom-json", "stored_un.dcm"}, 0},
        Golden{"dicom_json_batch_and_tag", {dict, "--format", "dicom-json", "--tag", "PatientName", "implicit.dcm", "missing.dcm", "big.dcm"}, 1},
        Golden{"json_explicit", {dict, "--json", "explicit.dcm"}, 0},
        Golden{"json_pretty_digests", {dict, "--json", "--pretty", "--max-value-bytes", "4", "big.dcm"}, 0},
        Golden{"jsonl_batch_with_bad_files", {dict, "--jsonl", "--max-value-bytes", "64", "implicit.dcm", "notdicom.txt", "missing.dcm", "truncated.dcm"}, 1},
        Golden{"batch_directory", {dict, "batch"}, 0},
        Golden{"batch_recursive", {dict, "-r", "batch", "implicit.dcm"}, 1},
        Golden{"filter_tags", {dict, "--tag", "0008,1115", "--tag", "0010,0010", "explicit.dcm"}, 0},
        Golden{"filter_nested_tag", {dict, "--tag", "0008,1150", "explicit.dcm"}, 0},
        Golden{"filter_depth_structure", {dict, "--depth", "1", "--no-values", "explicit.dcm"}, 0},
        Golden{"warning_short_read", {dict, "truncated.dcm"}, 0},
        Golden{"error_missing_file", {dict, "missing.dcm"}, 1},
        Golden{"error_dictionary", {"--dict", "nowhere.dic", "implicit.dcm"}, 1},
        Golden{"pixels_native_whole", {dict, "--pixels", "native.dcm"}, 0},
        Golden{"pixels_native_frames", {dict, "--pixels", "--frames", "3,1", "native.dcm"}, 0},
        Golden{"pixels_native_bad_frame", {dict, "--pixels", "--frames", "-1", "native.dcm"}, 1},
        Golden{"pixels_encapsulated_whole", {dict, "--pixels", "encapsulated.dcm"}, 0},
        Golden{"pixels_encapsulated_frames", {dict, "--pixels", "--frames", "3,1,2.7", "encapsulated_frames.dcm"}, 1},
        Golden{"pixels_encapsulated_frames_json", {dict, "--jsonl", "--pixels", "--frames", "1,3", "encapsulated.dcm"}, 0},
        Golden{"pixels_machine_order_big", {dict, "--pixels", "--frames", "2", "--machine-order", "B", "encapsulated_frames.dcm"}, 0}),
    [](const ::testing::TestParamInfo<Golden>& param) { return std::string(param.param.name); });

}  // namespace
