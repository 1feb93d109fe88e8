// The command line of tagwalk.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

enum class Format { tree, json, jsonl, dicomJson };
enum class Color { automatic, always, never };

struct Options {
    bool pixels = false;
    std::optional<std::vector<double>> frames;  // the sixth argument, only when given
    std::optional<std::string> dictionary;
    std::optional<char> machineOrder;  // 'L' or 'B'; detected when absent
    Format format = Format::tree;
    bool pretty = false;
    std::optional<std::uint64_t> maxValueBytes;
    std::optional<std::string> outFile;
    bool recursive = false;
    std::vector<std::uint32_t> tags;  // group << 16 | element
    std::vector<std::string> tagKeywords;  // --tag by keyword, resolved by the dictionary
    std::optional<int> depth;
    bool noValues = false;
    bool valuesOnly = false;  // --value: the values of the --tag elements, one a line
    bool quiet = false;       // no warning or console lines
    Color color = Color::automatic;
    bool strict = false;
    bool allFiles = false;
    std::optional<std::size_t> width;
    bool help = false;
    bool version = false;
    std::vector<std::string> paths;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError with a one-line message.
Options parseOptions(const std::vector<std::string>& arguments);

// "1,3,5" as numbers; "" as none. Throws UsageError.
std::vector<double> parseFrameList(const std::string& text);
// Whether a --tag argument is a keyword (a letter, then letters and digits)
// rather than a tag in hexadecimal.
bool isKeyword(const std::string& text);
// A tag in hexadecimal as users type it: GGGG,EEEE, (GGGG,EEEE) (blanks
// allowed around the comma and inside the parentheses) or GGGGEEEE; none
// when the text is no such tag.
std::optional<std::uint32_t> hexTag(const std::string& text);
// hexTag, or a UsageError.
std::uint32_t parseTag(const std::string& text);

extern const char* const helpText;

}  // namespace cli
