// Batches: the progress line and the summary on a terminal, and each
// file's messages right behind its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

// Runs the tagwalk program over several files in one call and checks what it reports about the
// batch as a whole. The same arguments are run with standard error on a pipe, on a
// pseudo-terminal, or joined to standard output, where the order of the two streams becomes
// visible. The totals of the summary are checked against numbers gathered independently: verdict
// lines, messages and file sizes. The tests share the files of one scratch directory and run the
// program inside it, so the paths in the arguments are relative to it.
class CliBatch : public CliTest {};

TEST_F(CliBatch, ProgressAndSummaryOnATerminalOnly) {
    std::vector<std::string> args{dict, "-r", "batch"};
    Outcome piped = runIn(dir(), args);
    EXPECT_EQ(piped.err.find("files"), std::string::npos) << piped.err;

    RunOptions terminal;
    terminal.err = Channel::terminal;
    Outcome shown = runIn(dir(), args, terminal);
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, piped.out);
    std::string err = withoutCarriageReturns(shown.err);
    // The finished counter reads 5/5 because three files are read, one raises an error and one is
    // skipped. Speeds and times differ from run to run, so they are matched as patterns while the
    // counts are literal.
    EXPECT_TRUE(std::regex_search(err, std::regex("\\[5/5\\] [0-9.]+ MB/s, [0-9]+ warnings?, 1 error"))) << err;
    // The text file below batch/sub is probably not DICOM: left out.
    EXPECT_TRUE(std::regex_search(err, std::regex("tagwalk: 5 files, [0-9.]+ [kM]B in [0-9.]+ s \\([0-9.]+ MB/s\\): "
                                                  "3 read, 0 read with warnings, 0 probably not DICOM, 1 error, "
                                                  "1 skipped as probably not DICOM; 0 warnings in 0 files\n$")))
        << err;
}

TEST_F(CliBatch, SummaryOfPydicomTestDataAddsUp) {
    fs::path data = pydicomTestFiles();
    if (data.empty()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    std::vector<std::string> files;
    double bytes = 0;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            files.push_back(it->path().string());
            bytes += static_cast<double>(it->file_size());
        }
    }
    // Directory iteration has no specified order. The headers are compared with this list position
    // by position, so the program must print its files in sorted path order.
    std::sort(files.begin(), files.end());

    RunOptions terminal;
    terminal.err = Channel::terminal;
    Outcome run = runIn(dir(), {"--no-color", "--depth", "0", "--no-values", "--all-files", "-r", data.string()},
                        terminal);

    // Every file has its header and, last, its verdict.
    std::vector<std::string> headers;
    std::map<std::string, std::size_t> verdicts;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        // A header is "==> name <==", with four characters before the name and four behind it:
        // "==> a.dcm <==" has 13, and substr(4, 5) gives "a.dcm".
        if (line.rfind("==> ", 0) == 0) headers.push_back(line.substr(4, line.size() - 8));
        // The prefix has 12 characters. A verdict without a reason has no " (", so find returns
        // npos; the count is then huge and substr stops at the end of the line.
        if (line.rfind("-- verdict: ", 0) == 0) ++verdicts[line.substr(12, line.find(" (") - 12)];
    }
    EXPECT_EQ(headers, files);

    // The erase sequence of the progress line becomes a line break. Without it a message or the
    // summary could follow progress text on the same line, and the tests for a prefix at position
    // 0 would miss it.
    std::string err = std::regex_replace(withoutCarriageReturns(run.err), std::regex("\x1b\\[K"), "\n");
    std::size_t warnings = 0, errors = 0;
    std::vector<std::string> warned;
    std::smatch summary;
    bool summarised = false;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("tagwalk: warning: ", 0) == 0) {
            ++warnings;
            // The file name lies between the 18 characters of "tagwalk: warning: " and the message
            // identifier. One file may warn several times, so warned takes each name once while
            // warnings counts every message.
            std::string file = line.substr(18, line.find(": ravik::") - 18);
            if (std::find(warned.begin(), warned.end(), file) == warned.end()) warned.push_back(file);
        }
        if (line.rfind("tagwalk: error: ", 0) == 0) ++errors;
        std::regex form("tagwalk: ([0-9]+) files, ([0-9.]+ [kM]B) in [0-9.]+ s \\([0-9.]+ MB/s\\): ([0-9]+) read, "
                        "([0-9]+) read with warnings, ([0-9]+) probably not DICOM, ([0-9]+) errors?; "
                        "([0-9]+) warnings? in ([0-9]+) files?");
        if (std::regex_match(line, summary, form)) {
            summarised = true;
            char size[32];
            // The unit changes at 100000 bytes: 99000 bytes print as "99.0 kB", 100000 as "0.1
            // MB".
            if (bytes < 1e5) {
                std::snprintf(size, sizeof size, "%.1f kB", bytes / 1e3);
            } else {
                std::snprintf(size, sizeof size, "%.1f MB", bytes / 1e6);
            }
            EXPECT_EQ(std::stoul(summary[1]), files.size());
            EXPECT_EQ(summary[2].str(), size);
            EXPECT_EQ(std::stoul(summary[3]), verdicts["read"]);
            EXPECT_EQ(std::stoul(summary[4]), verdicts["read with warnings"]);
            EXPECT_EQ(std::stoul(summary[5]), verdicts["probably not DICOM"]);
            EXPECT_EQ(std::stoul(summary[6]), errors);
            EXPECT_EQ(verdicts["error"], errors);
            EXPECT_EQ(std::stoul(summary[3]) + std::stoul(summary[4]) + std::stoul(summary[5]) + errors,
                      files.size());
            EXPECT_EQ(std::stoul(summary[7]), warnings);
            EXPECT_EQ(std::stoul(summary[8]), warned.size());
            // pydicom's data holds text, JSON and a gzip file among the DICOM.
            EXPECT_GE(verdicts["probably not DICOM"], 5u);
        }
    }
    // The checks above run only when a line has the summary's form, so a summary that is absent or
    // worded differently must fail here.
    EXPECT_TRUE(summarised) << err;
    EXPECT_EQ(run.status, errors ? 1 : 0);
}

TEST_F(CliBatch, MessagesOfAFileFollowItsTreeOnOneStream) {
    RunOptions merged;
    merged.merged = true;
    Outcome run = runIn(dir(), {dict, "--depth", "0", "--no-values", "implicit.dcm", "truncated.dcm", "missing.dcm",
                                "implicit.dcm"},
                        merged);
    EXPECT_EQ(run.status, 1);
    std::size_t truncatedHeader = run.out.find("==> truncated.dcm <==");
    std::size_t warning = run.out.find("tagwalk: warning: truncated.dcm:");
    std::size_t truncatedVerdict = run.out.find("-- verdict: read with warnings");
    std::size_t missingHeader = run.out.find("==> missing.dcm <==");
    std::size_t error = run.out.find("tagwalk: error: missing.dcm:");
    std::size_t lastHeader = run.out.rfind("==> implicit.dcm <==");
    // The comparisons below mean something only when the warning was found, so the test stops here
    // and shows the output.
    ASSERT_NE(warning, std::string::npos) << run.out;
    EXPECT_LT(truncatedHeader, truncatedVerdict);
    EXPECT_LT(truncatedVerdict, warning);
    EXPECT_LT(warning, missingHeader);
    EXPECT_LT(missingHeader, error);
    EXPECT_LT(error, lastHeader);
}

TEST_F(CliBatch, QuietLeavesOutWarningsButNotErrorsOrTheSummary) {
    std::vector<std::string> args{dict, "--quiet", "implicit.dcm", "truncated.dcm", "missing.dcm"};
    Outcome loud = runIn(dir(), {dict, "implicit.dcm", "truncated.dcm", "missing.dcm"});
    Outcome quiet = runIn(dir(), args);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, loud.out);  // the tree, its notes and verdicts stay
    EXPECT_NE(loud.err.find("tagwalk: warning: truncated.dcm:"), std::string::npos) << loud.err;
    EXPECT_EQ(quiet.err.rfind("tagwalk: error: missing.dcm: ", 0), 0u) << quiet.err;
    // One line break means one message: the error alone, with no warning and, on a pipe, no
    // summary.
    EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;

    // On a terminal the progress line and the summary still count the
    // warnings left out; --strict still sees them.
    RunOptions terminal;
    terminal.err = Channel::terminal;
    Outcome shown = runIn(dir(), {dict, "-q", "--strict", "implicit.dcm", "truncated.dcm"}, terminal);
    EXPECT_EQ(shown.status, 3);
    std::string err = withoutCarriageReturns(shown.err);
    // The colon matters: the summary itself says "read with warnings," and "1 warning in", which
    // must not count as messages.
    EXPECT_EQ(err.find("warning:"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("tagwalk: 2 files, .*: 1 read, 1 read with warnings, 0 probably "
                                                  "not DICOM, 0 errors; 1 warning in 1 file\n$")))
        << err;
}

}  // namespace
