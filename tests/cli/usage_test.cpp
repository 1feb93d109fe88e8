// Usage errors, the help, the version, and the bundled dictionary found
// beside the program.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

// Checks what the program does apart from reading files: how it refuses bad arguments, describes
// itself, finds its dictionary and hands the index command to Python. Most tests compare exit
// status, standard output and standard error of one short run. The index test goes further and
// runs a copy of the program from a directory of its own, with a search path that leads nowhere.
class CliUsage : public CliTest {};

TEST_F(CliUsage, UsageErrorsAreOneLineAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "tagwalk: no input files (see tagwalk --help)\n"},
        {{"--frames", "1;2", "a.dcm"}, "tagwalk: --frames wants numbers separated by commas, not '1;2' (see tagwalk --help)\n"},
        {{"--bogus", "a.dcm"}, "tagwalk: unknown option --bogus (see tagwalk --help)\n"},
        {{"--json", "--depth", "1", "a.dcm"},
         "tagwalk: --depth, --no-values and --width shape the tree only, not JSON (see tagwalk --help)\n"},
        {{"--out", "x.raw", "native.dcm", "encapsulated.dcm"}, "tagwalk: --out wants exactly one input file, not 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome run = runIn(dir(), c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // Standard error is compared whole, so a second line of any kind would fail.
        EXPECT_EQ(run.err, c.message);
    }
}

TEST_F(CliUsage, HelpExplainsEveryOptionAndVersionPrintsOneLine) {
    Outcome help = runIn(dir(), {"--help"});
    EXPECT_EQ(help.status, 0);
    // The list is kept by hand, so a new option is checked only once it is added here.
    for (const char* option : {"--pixels", "--frames", "--dict", "--machine-order", "--json", "--pretty", "--jsonl",
                               "--max-value-bytes", "--out", "--recursive", "--tag", "--depth", "--no-values",
                               "--width", "--no-color", "--color", "--strict", "--all-files", "--help",
                               "--version", "Examples:", "Exit status"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    Outcome version = runIn(dir(), {"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match has to cover the entire output, so "tagwalk 1.2.3" with its line feed passes and
    // any further text fails.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("tagwalk [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST_F(CliUsage, BundledDictionaryIsFoundBesideTheProgram) {
    // No dictionary argument is passed, unlike in most other runs, so the keyword has to come from
    // one that the program finds by itself.
    Outcome run = runIn(dir(), {"implicit.dcm"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("(0010,0010) PN PatientName"), std::string::npos) << run.out;
}

// A sanitized extension does not load into a plain interpreter.
#if defined(__SANITIZE_ADDRESS__)
#define TAGWALK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for __has_feature is nested because a compiler without it could not parse the call in
// the same condition.
#define TAGWALK_SANITIZED 1
#endif
#endif

TEST_F(CliUsage, IndexRunsThePythonPackagesCommandOrSaysItIsMissing) {
#if defined(TAGWALK_PYTHON_BUILT) && !defined(TAGWALK_SANITIZED)
    // In the build tree the package is beside the program.
    Outcome help = runIn(dir(), {"index", "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with these words.
    EXPECT_EQ(help.out.rfind("usage: python3 -m tagwalk index", 0), 0u) << help.out;
    Outcome table = runIn(dir(), {"index", "batch", "--out", "index.csv"});
    EXPECT_EQ(table.status, 0) << table.err;
    std::string csv = readFile(dir() / "index.csv");
    EXPECT_EQ(csv.rfind("path,", 0), 0u) << csv;
    // The file lies in a subdirectory, although no option asks for recursion.
    EXPECT_NE(csv.find("batch/sub/c.dcm,"), std::string::npos) << csv;
    // Its own usage errors and exit statuses come through.
    EXPECT_EQ(runIn(dir(), {"index", "--no-such-option", "batch"}).status, 2);
    std::filesystem::remove(dir() / "index.csv");
#endif
    // A copy of the program with no package beside it and no python3 on
    // the PATH: a clear error, status 1.
    fs::path alone = dir() / "alone";
    fs::create_directories(alone / "bin");
    fs::create_directories(alone / "empty");
    // A real copy is made because a link could lead the program back to the build tree, where the
    // package may be.
    fs::copy_file(program, alone / "bin/tagwalk");
    fs::permissions(alone / "bin/tagwalk", fs::perms::owner_all);
    // The path names an existing but empty directory, so the search for python3 finds nothing,
    // whatever the machine has installed.
    RunOptions options;
    options.program = (alone / "bin/tagwalk").string();
    options.path = (alone / "empty").string();
    Outcome missing = runIn(dir(), {"index", "batch"}, options);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    // Only the beginning is compared, since the text goes on with a location that differs between
    // machines.
    EXPECT_EQ(missing.err.rfind("tagwalk index: the Python package tagwalk is not installed: not beside this "
                                "program (", 0), 0u)
        << missing.err;
    // A file named index is still a file: ./index.
    Outcome file = runIn(dir(), {dict, "./index", "--depth", "0"});
    // No such file exists, so the complaint that names it shows that the argument was taken as an
    // input and not as the command.
    EXPECT_NE(file.err.find("./index"), std::string::npos) << file.err;
    std::error_code ignored;
    // The error code form does not throw, so a failed cleanup cannot fail the test.
    fs::remove_all(alone, ignored);
}

}  // namespace
