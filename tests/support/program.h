// The tagwalk program run as a user runs it, for the command-line tests:
// each output on a pipe or a pseudo-terminal of its own, standard input
// fed from a string; and the file helpers those tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace support {

// The program under test, in the build tree.
extern const char* const program;

enum class Channel { pipe, terminal };

struct Outcome {
    int status = -1;
    std::string out, err;
};

struct RunOptions {
    Channel out = Channel::pipe;
    Channel err = Channel::pipe;
    unsigned short columns = 80;
    bool keepNoColor = false;
    bool merged = false;  // standard error to the pipe of standard output, as 2>&1
    std::string input;    // written to standard input (else /dev/null)
    std::string program;  // another copy of the program to run
    std::string path;     // PATH for the program, when not empty
};

// Runs tagwalk in `dir` with each output on a pipe or on a pseudo-terminal
// of its own.
Outcome runIn(const std::filesystem::path& dir, const std::vector<std::string>& args, RunOptions options = {});

std::string readFile(const std::filesystem::path& path);
// Writes `bytes` to `path`, making its directories.
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> u8(std::initializer_list<int> values);
std::vector<std::uint8_t> bytesOf(const std::string& text);
// A terminal's output as a pipe would have had it.
std::string withoutCarriageReturns(std::string text);
// The last line of a text, without its line feed.
std::string lastLine(const std::string& text);
// The first python3 on PATH that has pydicom; empty when none has.
std::string pythonWithPydicom();
// pydicom's test data, through that python3; empty when none has pydicom.
std::filesystem::path pydicomTestFiles();
// "$ tagwalk ARGS", the standard output, standard error and exit status.
std::string transcript(const std::vector<std::string>& args, const Outcome& run);

}  // namespace support
