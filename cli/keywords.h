// Keywords for the tree: the command-line host reads the same dictionary
// file as the module, once, since the module leaves Name empty for the
// elements of a file. Lines are read with the module's own grammar
// (dictionary/dictionary.h), so both see the same entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace cli {

class Keywords {
public:
    // Reads the dictionary file, a regular file only (a FIFO or a device
    // is refused without waiting on it); false when it cannot be read,
    // which gives no names. Memory grows with the entries, not the file.
    bool load(const std::string& path);
    // From text, for tests.
    void parse(const std::string& text);
    // The name of the first line, in file order, that covers the tag, or "".
    const std::string& find(std::uint16_t group, std::uint16_t element) const;
    std::size_t size() const { return exact_.size() + groupRanges_.size() + elementRanges_.size(); }
    // Every tag that find() names `keyword` (a range line gives each tag it
    // covers), for --tag by keyword; a pass over all entries.
    std::vector<std::uint32_t> tagsNamed(const std::string& keyword) const;

private:
    struct Entry {
        std::size_t line;
        std::string name;
    };
    // Scans the pieces of `text` and returns how much it used: all of it at
    // the end, else up to the last whole piece.
    std::size_t consume(const char* text, std::size_t size, bool atEnd);
    // Each kind of line indexed by what it fixes, so a lookup costs three
    // probes however many range lines there are; a repeated line keeps the
    // first.
    std::unordered_map<std::uint32_t, Entry> exact_;          // group << 16 | element
    std::unordered_map<std::uint32_t, Entry> groupRanges_;    // group's high byte << 16 | element
    std::unordered_map<std::uint32_t, Entry> elementRanges_;  // group << 8 | element's high byte
    std::size_t lines_ = 0;
};

}  // namespace cli
