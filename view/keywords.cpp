/*
 * Loads a data dictionary from text and answers lookups between tags, keywords and VRs. load() and
 * parse() feed consume(), which sorts entries into three maps: exact tags, group ranges and
 * element ranges. A lookup asks each map that can cover the tag and lets the earliest line win.
 * cachedKeywords() keeps one loaded dictionary per path and reloads it when the file's size or
 * time changes.
 */
#include "view/view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "dictionary/dictionary.h"

namespace view {
namespace {

// Lookups return references, so a miss needs a string that outlives the call.
const std::string noName;

}  // namespace

bool Keywords::load(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular
    // file could refuse it.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat info;
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return false;
    }
    // A chunk at a time, keeping only the unfinished piece (under 149
    // characters) between reads.
    char buffer[65536];
    std::size_t held = 0;
    bool ok = true;
    for (;;) {
        ssize_t got = ::read(descriptor, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) continue;
        // A failed read ends the loop like the end of the file, but load() returns false. Entries
        // read before it stay in the object.
        if (got < 0) ok = false;
        bool atEnd = got <= 0;
        std::size_t size = held + (got > 0 ? static_cast<std::size_t>(got) : 0);
        std::size_t used = consume(buffer, size, atEnd);
        if (atEnd) break;
        held = size - used;
        // With 65536 bytes in the buffer and 65500 used, the last 36 move to the front and the
        // next read goes behind them.
        std::memmove(buffer, buffer + used, held);
    }
    ::close(descriptor);
    return ok;
}

void Keywords::parse(const std::string& text) { consume(text.data(), text.size(), true); }

std::size_t Keywords::consume(const char* text, std::size_t size, bool atEnd) {
    std::size_t at = 0;
    while (at < size) {
        // A last piece that the end of the file cuts short is no line, for
        // the module's loader too.
        std::size_t length = dictionaryPieceLength(text + at, size - at);
        // An incomplete piece is left for the next chunk, or dropped at the end by reporting
        // everything as used.
        if (length == 0) return atEnd ? size : at;
        const char* piece = text + at;
        at += length;
        // Counts pieces that hold no entry as well, and runs on across chunks, so line numbers
        // order entries of different maps.
        std::size_t line = ++lines_;
        DictionaryEntryLine entry;
        if (!scanDictionaryLine(piece, length, &entry)) continue;
        Entry value{line, std::string(entry.name.text, entry.name.length), std::string(entry.vr.text, entry.vr.length)};
        if (entry.groupRange) {
            // emplace keeps what is there, so the first line for a key wins within a map, as it
            // does between maps in entryOf().
            groupRanges_.emplace(std::uint32_t(entry.group) << 16 | entry.element, std::move(value));
        } else if (entry.elementRange) {
            elementRanges_.emplace(std::uint32_t(entry.group) << 8 | entry.element, std::move(value));
        } else {
            exact_.emplace(std::uint32_t(entry.group) << 16 | entry.element, std::move(value));
        }
    }
    return at;
}

const Keywords::Entry* Keywords::entryOf(std::uint16_t group, std::uint16_t element) const {
    const Entry* best = nullptr;
    auto consider = [&](const std::unordered_map<std::uint32_t, Entry>& map, std::uint32_t key) {
        auto it = map.find(key);
        if (it != map.end() && (!best || it->second.line < best->line)) best = &it->second;
    };
    // The keys must match those built in consume(). Tag (6002,0010) is looked up as 00600010 among
    // group ranges, and (0020,3105) as 2031 among element ranges.
    consider(exact_, std::uint32_t(group) << 16 | element);
    // A group range covers the even groups of its high byte; an element
    // range the low bytes 00 to FE.
    if ((group & 1) == 0) consider(groupRanges_, std::uint32_t(group >> 8) << 16 | element);
    if ((element & 0xFF) != 0xFF) consider(elementRanges_, std::uint32_t(group) << 8 | (element >> 8));
    return best;
}

const std::string& Keywords::find(std::uint16_t group, std::uint16_t element) const {
    const Entry* entry = entryOf(group, element);
    return entry ? entry->name : noName;
}

const std::string& Keywords::vrOf(std::uint16_t group, std::uint16_t element) const {
    const Entry* entry = entryOf(group, element);
    return entry ? entry->vr : noName;
}

std::vector<std::uint32_t> Keywords::tagsNamed(const std::string& keyword) const {
    std::vector<std::uint32_t> tags;
    auto add = [&](std::uint32_t group, std::uint32_t element) {
        // A tag that a range covers may belong to an earlier line with another keyword, so each
        // candidate is confirmed by a full lookup.
        if (find(static_cast<std::uint16_t>(group), static_cast<std::uint16_t>(element)) == keyword) {
            tags.push_back(group << 16 | element);
        }
    };
    for (const auto& [key, entry] : exact_) {
        if (entry.name == keyword) add(key >> 16, key & 0xFFFF);
    }
    for (const auto& [key, entry] : groupRanges_) {
        if (entry.name != keyword) continue;
        for (std::uint32_t low = 0; low <= 0xFE; low += 2) add((key >> 16) << 8 | low, key & 0xFFFF);
    }
    for (const auto& [key, entry] : elementRanges_) {
        if (entry.name != keyword) continue;
        for (std::uint32_t low = 0; low <= 0xFE; ++low) add(key >> 8, (key & 0xFF) << 8 | low);
    }
    std::sort(tags.begin(), tags.end());
    // An exact entry and a range with the same keyword can yield the same tag twice.
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

const Keywords* cachedKeywords(const std::string& path) {
    struct Loaded {
        off_t size;
        struct timespec modified;
        Keywords keywords;
    };
    // Never freed, so returned pointers stay valid until the process ends. A reload replaces the
    // contents in place, which ends references taken from the old dictionary.
    static auto* loaded = new std::map<std::string, Loaded>();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    auto found = loaded->find(path);
    if (found != loaded->end() && found->second.size == info.st_size &&
        found->second.modified.tv_sec == info.st_mtim.tv_sec && found->second.modified.tv_nsec == info.st_mtim.tv_nsec) {
        return &found->second.keywords;
    }
    // Loaded aside first, so that a failed load leaves the cached dictionary as it was.
    Keywords keywords;
    if (!keywords.load(path)) return nullptr;
    Loaded& slot = (*loaded)[path];
    // Size and time were taken before the load; if the file changes them during it, the next call
    // sees a difference and loads again.
    slot.size = info.st_size;
    slot.modified = info.st_mtim;
    slot.keywords = std::move(keywords);
    return &slot.keywords;
}

}  // namespace view
