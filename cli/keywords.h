// Keywords for the tree: the command-line host reads the same dictionary
// file as the module, once, since the module leaves Name empty for the
// elements of a file.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace cli {

class Keywords {
public:
    // Reads the dictionary text; a file that cannot be read gives no names.
    bool load(const std::string& path);
    // From text, for tests.
    void parse(const std::string& text);
    // The name of the first line, in file order, that covers the tag, or "".
    const std::string& find(std::uint16_t group, std::uint16_t element) const;
    std::size_t size() const { return exact_.size() + ranges_.size(); }

private:
    struct Entry {
        std::size_t line;
        std::string name;
    };
    // A line whose group or element ends in "xx": the high byte is fixed, the
    // low byte runs over 00..FE (even only, for a group).
    struct Range {
        std::size_t line;
        std::uint16_t group, element;
        bool groupRange, elementRange;
        std::string name;
    };
    std::unordered_map<std::uint32_t, Entry> exact_;
    std::vector<Range> ranges_;
};

}  // namespace cli
