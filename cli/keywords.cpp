#include "cli/keywords.h"

#include <fstream>
#include <sstream>

namespace cli {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four characters: hex digits, or two hex digits and "xx".
bool parseHalf(const std::string& text, std::uint16_t& value, bool& range) {
    if (text.size() != 4) return false;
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

const std::string noName;

}  // namespace

bool Keywords::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    parse(text.str());
    return true;
}

void Keywords::parse(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line[0] != '(' || line.size() < 11 || line[5] != ',' || line[10] != ')') continue;
        std::uint16_t group, element;
        bool groupRange, elementRange;
        if (!parseHalf(line.substr(1, 4), group, groupRange) || !parseHalf(line.substr(6, 4), element, elementRange)) {
            continue;
        }
        std::istringstream fields(line.substr(11));
        std::string vr, name;
        if (!(fields >> vr >> name)) continue;
        if (groupRange || elementRange) {
            ranges_.push_back(Range{number, group, element, groupRange, elementRange, name});
        } else {
            exact_.emplace(std::uint32_t(group) << 16 | element, Entry{number, name});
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
