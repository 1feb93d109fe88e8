// The dictionary text file: reading it in pieces (the grammar is line.cpp),
// range lines, and the tag index built beside the entry list.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"

// Open addressing over the tags of one Grouping. Slots live in the same host
// block, after the header.
struct IndexSlot {
    std::uint32_t tag;  // (group << 16) | element
    const Attr* entry;  // none: the slot is free
};
struct DictionaryIndex {
    std::uint32_t mask;   // slot count - 1; the count is a power of two
    std::uint32_t shift;  // 64 - log2(slot count)
    IndexSlot* slots;
};

// What an entry keeps of each field.
static const std::size_t vrKept = 8;
static const std::size_t nameKept = 130;
static const std::size_t vmKept = 5;
// Read size: a few dozen reads for a dictionary of the registry's size; a
// refill always leaves at least a whole piece, unless the file ends.
static const std::size_t chunkSize = 16384;
// A dictionary costs host memory for every entry (about 250 bytes), held
// until the module is unloaded. A real one is a few MB of text and tens of
// thousands of entries (the bundled one 0.2 MB, 17,000), so a file beyond
// 64 MiB is refused before it is read, and a load stops at a million
// entries (about 300 MB), which range lines (255 entries in 20 bytes) would
// otherwise reach in a few hundred kB.
static const std::int64_t dictionaryByteLimit = std::int64_t(64) << 20;
static const std::size_t dictionaryEntryLimit = std::size_t(1) << 20;

// What a failed load must release: the open file and the Grouping built so
// far with its entries.
struct LoadState {
    int descriptor;  // -1: none
    Grouping* grouping;
    // The range lines met so far, as rangeKey + 1 (0: a free slot), so that
    // a line repeating one adds nothing: its entries would all stand behind
    // the first line's, where no lookup reaches them.
    std::uint32_t* ranges;
    std::size_t rangeSlots;  // a power of two, or 0
    std::size_t rangeCount;
};

static void abandonLoad(void* resource) {
    LoadState* state = static_cast<LoadState*>(resource);
    if (state->descriptor >= 0) ::close(state->descriptor);
    state->descriptor = -1;
    freeGroupings(state->grouping);
    state->grouping = nullptr;
    heapFree(state->ranges);
    state->ranges = nullptr;
}

// Chunked reading with the piece semantics of fgets into a 150-byte buffer:
// a piece ends after a line feed, after 149 characters, or at the end of the
// file; only the last kind reaches the end of the file during its read.
struct LineReader {
    int descriptor;
    std::size_t start;  // first unread byte in buffer
    std::size_t end;    // one past the last byte read into buffer
    std::uint64_t left; // bytes the file held at the open, not yet read
    bool atEnd;         // the file has no more bytes
    int error;          // a read failed with this error number: the load ends
    bool cutShort;      // the file ended before the size it had at the open
    char buffer[chunkSize];
};

enum PieceKind { noPiece, linePiece, unterminatedPiece };

static void refill(LineReader* reader) {
    const std::size_t rest = reader->end - reader->start;
    std::memmove(reader->buffer, reader->buffer + reader->start, rest);
    reader->start = 0;
    reader->end = rest;
    // Short only at the end of the file or on an error; an interrupted
    // read delivered nothing and is retried. Bytes appended since the open
    // are not read; bytes missing since then make the load fail.
    std::size_t wanted = chunkSize - rest;
    if (reader->left < wanted) wanted = static_cast<std::size_t>(reader->left);
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::read(reader->descriptor, reader->buffer + rest + got, wanted - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reader->error = errno;
        } else {
            reader->cutShort = true;
        }
        break;
    }
    reader->left -= got;
    if (reader->left == 0 || got < wanted) reader->atEnd = true;
    reader->end += got;
}

static PieceKind nextPiece(LineReader* reader, const char** piece, std::size_t* length) {
    std::size_t available = reader->end - reader->start;
    std::size_t found = dictionaryPieceLength(reader->buffer + reader->start, available);
    if (!found && !reader->atEnd) {
        refill(reader);
        available = reader->end - reader->start;
        found = dictionaryPieceLength(reader->buffer, available);
    }
    *piece = reader->buffer + reader->start;
    if (!found) {
        *length = available;
        reader->start = reader->end;
        return available > 0 ? unterminatedPiece : noPiece;
    }
    *length = found;
    reader->start += found;
    return linePiece;
}

struct EntryList {
    Grouping* grouping;
    Attr* last;
    std::size_t count;
    const char* path;  // for the error at the entry limit
};

static Attr* appendEntry(EntryList* list, std::uint16_t group, std::uint16_t element, const DictionaryEntryLine* line) {
    // Each entry is checked, so a range line stops at the limit too.
    if (list->count >= dictionaryEntryLimit) {
        failCall(ravik::lexload::dictionaryTooLarge(list->path, dictionaryByteLimit,
                                                    static_cast<std::int64_t>(dictionaryEntryLimit)));
    }
    Attr* entry = newAttr();
    newAttrName(entry);
    entry->group = group;
    entry->element = element;
    // newAttr and newAttrName leave vr, vm and the name buffer zero-filled,
    // so the copies are terminated.
    std::memcpy(entry->vr, line->vr.text, line->vr.length < vrKept ? line->vr.length : vrKept);
    std::memcpy(entry->vm, line->vm.text, line->vm.length < vmKept ? line->vm.length : vmKept);
    if (list->last) {
        list->last->next = entry;
    } else {
        list->grouping->entries = entry;
    }
    list->last = entry;
    ++list->count;
    return entry;
}

// "%s_%X" of the name field and i. The suffix is what tells the entries of
// a range apart, so a name too long for both loses its end, not the suffix.
static void writeRangeName(char* name, const DictionaryField* field, unsigned i) {
    static const char digits[] = "0123456789ABCDEF";
    char suffix[4];
    std::size_t suffixLength = 0;
    suffix[suffixLength++] = '_';
    if (i >= 16) suffix[suffixLength++] = digits[i >> 4];
    suffix[suffixLength++] = digits[i & 0xF];
    const std::size_t room = nameKept - suffixLength;
    const std::size_t kept = field->length < room ? field->length : room;
    std::memcpy(name, field->text, kept);
    std::memcpy(name + kept, suffix, suffixLength);
}

// One number per range: which half is the range, and what fixes the rest.
static std::uint32_t rangeKey(const DictionaryEntryLine* line) {
    if (line->groupRange) return 0x80000000u | static_cast<std::uint32_t>(line->group) << 16 | line->element;
    return static_cast<std::uint32_t>(line->group) << 16 | line->element;
}

// True the first time a range is met; the set grows at half full.
static bool firstOfRange(LoadState* state, std::uint32_t key) {
    if (state->rangeCount * 2 >= state->rangeSlots) {
        const std::size_t slots = state->rangeSlots ? state->rangeSlots * 2 : 64;
        auto* grown = static_cast<std::uint32_t*>(heapCalloc(slots, sizeof(std::uint32_t)));
        if (!grown) failCall(ravik::tagwalk::memAllocateGrouping());
        for (std::size_t i = 0; i < state->rangeSlots; ++i) {
            const std::uint32_t stored = state->ranges[i];
            if (!stored) continue;
            std::size_t slot = ((stored - 1) * 0x9E3779B1u) & (slots - 1);
            while (grown[slot]) slot = (slot + 1) & (slots - 1);
            grown[slot] = stored;
        }
        heapFree(state->ranges);
        state->ranges = grown;
        state->rangeSlots = slots;
    }
    const std::size_t mask = state->rangeSlots - 1;
    for (std::size_t slot = (key * 0x9E3779B1u) & mask;; slot = (slot + 1) & mask) {
        if (state->ranges[slot] == key + 1) return false;
        if (!state->ranges[slot]) {
            state->ranges[slot] = key + 1;
            ++state->rangeCount;
            return true;
        }
    }
}

static void addEntries(EntryList* list, const DictionaryEntryLine* line) {
    if (line->groupRange) {
        // 128 groups: the line's high byte and the even low bytes 00 to FE.
        const unsigned base = static_cast<unsigned>(line->group) << 8;
        for (unsigned i = 0; i <= 0xFE; i += 2) {
            Attr* entry = appendEntry(list, static_cast<std::uint16_t>(base + i), line->element, line);
            writeRangeName(entry->name, &line->name, i);
        }
    } else if (line->elementRange) {
        // 255 elements, low bytes 00 to FE: none for FF.
        const unsigned base = static_cast<unsigned>(line->element) << 8;
        for (unsigned i = 0; i <= 0xFE; ++i) {
            Attr* entry = appendEntry(list, line->group, static_cast<std::uint16_t>(base + i), line);
            writeRangeName(entry->name, &line->name, i);
        }
    } else {
        Attr* entry = appendEntry(list, line->group, line->element, line);
        std::memcpy(entry->name, line->name.text, line->name.length < nameKept ? line->name.length : nameKept);
    }
}

static std::size_t slotOf(const DictionaryIndex* index, std::uint32_t tag) {
    // Fibonacci hashing spreads the runs of neighbouring tags a dictionary
    // is made of over the whole table.
    return static_cast<std::size_t>((tag * 0x9E3779B97F4A7C15ull) >> index->shift);
}

// Walks the entries once, keeping the first entry of each tag, so a lookup
// gives what a walk of the list from its start would give.
static DictionaryIndex* buildIndex(const Attr* entries, std::size_t count) {
    if (count == 0) return nullptr;
    // At most two thirds full, so a probe is short. Beyond 2^30 entries the
    // slot count would not fit the 32-bit mask; host memory runs out first.
    if (count > (std::size_t(1) << 30)) failCall(ravik::tagwalk::memAllocateGrouping());
    std::size_t slotCount = 16;
    unsigned bits = 4;
    while (slotCount * 2 < count * 3) {
        slotCount *= 2;
        ++bits;
    }
    void* block = hvCalloc(1, sizeof(DictionaryIndex) + slotCount * sizeof(IndexSlot));
    if (!block) failCall(ravik::tagwalk::memAllocateGrouping());
    hstMakeMemoryPersistent(block);
    DictionaryIndex* index = static_cast<DictionaryIndex*>(block);
    index->mask = static_cast<std::uint32_t>(slotCount - 1);
    index->shift = 64 - bits;
    index->slots = reinterpret_cast<IndexSlot*>(index + 1);
    for (const Attr* entry = entries; entry; entry = entry->next) {
        const std::uint32_t tag = static_cast<std::uint32_t>(entry->group) << 16 | entry->element;
        std::size_t slot = slotOf(index, tag);
        while (index->slots[slot].entry && index->slots[slot].tag != tag) slot = (slot + 1) & index->mask;
        if (!index->slots[slot].entry) index->slots[slot] = IndexSlot{tag, entry};
    }
    return index;
}

const Attr* findGroupingEntry(const Grouping* grouping, std::uint16_t group, std::uint16_t element) {
    const DictionaryIndex* index = grouping->index;
    if (!index) return findAttr(grouping->entries, group, element);
    const std::uint32_t tag = static_cast<std::uint32_t>(group) << 16 | element;
    for (std::size_t slot = slotOf(index, tag);; slot = (slot + 1) & index->mask) {
        const IndexSlot& s = index->slots[slot];
        if (!s.entry) return nullptr;
        if (s.tag == tag) return s.entry;
    }
}

static Grouping* newGrouping() {
    Grouping* grouping = static_cast<Grouping*>(hvMalloc(sizeof(Grouping)));
    if (!grouping) failCall(ravik::tagwalk::memAllocateGrouping());
    hstMakeMemoryPersistent(grouping);
    grouping->entries = nullptr;
    grouping->next = nullptr;
    grouping->index = nullptr;
    return grouping;
}

void freeGroupings(Grouping* first) {
    while (first) {
        Grouping* next = first->next;
        freeAttrList(first->entries);
        hvFree(first->index);
        hvFree(first);
        first = next;
    }
}

Grouping* loadDictionary(const char* path) {
    // Non-blocking, so a FIFO cannot hold the open; only a regular file is
    // read, so a device that never ends (/dev/zero) cannot hold the load.
    // Static, not on the stack: the hold may be released after an exception
    // has unwound this frame. A load never nests.
    static LoadState state;
    const OpenedFile opened = openRegularFile(path);
    if (opened.notRegular) {
        failCall(ravik::lexload::dictionaryOpen(std::string(path),
                                                std::string("it is ") + opened.notRegular + ", not a regular file"));
    }
    if (opened.descriptor < 0) failCall(ravik::lexload::dictionaryOpen(std::string(path), std::strerror(opened.error)));
    if (opened.size > dictionaryByteLimit) {
        ::close(opened.descriptor);
        failCall(ravik::lexload::dictionaryTooLarge(std::string(path), dictionaryByteLimit,
                                                    static_cast<std::int64_t>(dictionaryEntryLimit)));
    }
    state = LoadState{opened.descriptor, nullptr, nullptr, 0, 0};
    // Held until the load is complete, so that any error on the way (a
    // failed allocation in newAttr, too) closes the file and frees the
    // entries made so far.
    holdResource(abandonLoad, &state);
    state.grouping = newGrouping();

    LineReader reader;
    reader.descriptor = state.descriptor;
    reader.start = 0;
    reader.end = 0;
    reader.left = static_cast<std::uint64_t>(opened.size);
    reader.atEnd = reader.left == 0;
    reader.error = 0;
    reader.cutShort = false;

    EntryList list = {state.grouping, nullptr, 0, path};
    const char* piece;
    std::size_t length;
    for (;;) {
        const PieceKind kind = nextPiece(&reader, &piece, &length);
        // A read error ends the load: what came before it is not the file.
        if (reader.error) failCall(ravik::lexload::dictionaryRead(std::string(path), std::strerror(reader.error)));
        // So does an end before the size the file had at the open: the file
        // was cut while it was read, and what came is not the dictionary.
        if (reader.cutShort) {
            failCall(ravik::lexload::dictionaryTruncated(
                std::string(path), opened.size - static_cast<std::int64_t>(reader.left), opened.size));
        }
        if (kind != linePiece) break;
        DictionaryEntryLine line;
        if (!scanDictionaryLine(piece, length, &line)) continue;
        if ((line.groupRange || line.elementRange) && !firstOfRange(&state, rangeKey(&line))) continue;
        addEntries(&list, &line);
    }

    ::close(state.descriptor);
    state.descriptor = -1;
    heapFree(state.ranges);
    state.ranges = nullptr;
    state.grouping->index = buildIndex(state.grouping->entries, list.count);
    dropHold(&state);
    return state.grouping;
}
