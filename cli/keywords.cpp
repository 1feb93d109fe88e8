#include "cli/keywords.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace cli {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four characters: hex digits, or two hex digits and "xx".
bool parseHalf(const char* text, std::uint16_t& value, bool& range) {
    range = (text[2] == 'x' || text[2] == 'X') && (text[3] == 'x' || text[3] == 'X');
    int digits = range ? 2 : 4;
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hexDigit(text[i]);
        if (d < 0) return false;
        value = static_cast<std::uint16_t>(value << 4 | d);
    }
    if (range) value = static_cast<std::uint16_t>(value << 8);
    return true;
}

// What separates the fields of a line: the white space of the C locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The next run of non-blank characters from `at` up to `end`; false when
// there is none.
bool nextField(const char*& at, const char* end, const char*& start, std::size_t& length) {
    while (at < end && isBlank(*at)) ++at;
    start = at;
    while (at < end && !isBlank(*at)) ++at;
    length = static_cast<std::size_t>(at - start);
    return length > 0;
}

// find returns a reference, so its no-match result must outlive the call.
const std::string noName;

}  // namespace

// One read of the whole file: the dictionary is 200 kB, and reading it
// through a stream took a fifth of a one-file run of the command-line host.
bool Keywords::load(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::string text;
    struct stat info;
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
    parse(text);
    return true;
}

// A line is "(gggg,eeee)" and then at least a VR and a keyword, separated
// by white space; anything else is skipped, but counts as a line.
void Keywords::parse(const std::string& text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    for (std::size_t number = 1; at < end; ++number) {
        const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* lineEnd = newline != nullptr ? newline : end;
        const char* line = at;
        at = newline != nullptr ? newline + 1 : end;
        if (lineEnd - line < 11 || line[0] != '(' || line[5] != ',' || line[10] != ')') continue;
        std::uint16_t group, element;
        bool groupRange, elementRange;
        if (!parseHalf(line + 1, group, groupRange) || !parseHalf(line + 6, element, elementRange)) continue;
        const char* fields = line + 11;
        const char *vr, *name;
        std::size_t vrLength, nameLength;
        if (!nextField(fields, lineEnd, vr, vrLength) || !nextField(fields, lineEnd, name, nameLength)) continue;
        if (groupRange || elementRange) {
            ranges_.push_back(Range{number, group, element, groupRange, elementRange, std::string(name, nameLength)});
        } else {
            exact_.emplace(std::uint32_t(group) << 16 | element, Entry{number, std::string(name, nameLength)});
        }
    }
}

const std::string& Keywords::find(std::uint16_t group, std::uint16_t element) const {
    const std::string* best = &noName;
    std::size_t bestLine = SIZE_MAX;
    auto it = exact_.find(std::uint32_t(group) << 16 | element);
    if (it != exact_.end()) {
        best = &it->second.name;
        bestLine = it->second.line;
    }
    for (const Range& r : ranges_) {
        if (r.line >= bestLine) continue;
        bool groupMatches = r.groupRange ? ((group & 0xFF00) == r.group && (group & 1) == 0) : group == r.group;
        bool elementMatches = r.elementRange ? ((element & 0xFF00) == r.element && (element & 0xFF) != 0xFF)
                                             : element == r.element;
        if (groupMatches && elementMatches) {
            best = &r.name;
            bestLine = r.line;
        }
    }
    return *best;
}

}  // namespace cli
