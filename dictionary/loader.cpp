// The dictionary text file: line reading, the entry-line scan, range lines,
// and the tag index built beside the entry list.
#include <fcntl.h>
#include <sys/stat.h>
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

// A line is read as at most 149 characters (a 150-byte buffer with its NUL);
// a longer line goes on as further pieces, each a line of its own.
static const std::size_t maxPiece = 149;
// What an entry keeps of each field.
static const std::size_t vrKept = 8;
static const std::size_t nameKept = 130;
static const std::size_t vmKept = 5;
// Read size: a few dozen reads for a dictionary of the registry's size; a
// refill always leaves at least a whole piece, unless the file ends.
static const std::size_t chunkSize = 16384;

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
    cheapFree(state->ranges);
    state->ranges = nullptr;
}

// Chunked reading with the piece semantics of fgets into a 150-byte buffer:
// a piece ends after a line feed, after 149 characters, or at the end of the
// file; only the last kind reaches the end of the file during its read.
struct LineReader {
    int descriptor;
    std::size_t start;  // first unread byte in buffer
    std::size_t end;    // one past the last byte read into buffer
    bool atEnd;         // the file has no more bytes
    int error;          // a read failed with this error number: the load ends
    char buffer[chunkSize];
};

enum PieceKind { noPiece, linePiece, unterminatedPiece };

static void refill(LineReader* reader) {
    const std::size_t rest = reader->end - reader->start;
    std::memmove(reader->buffer, reader->buffer + reader->start, rest);
    reader->start = 0;
    reader->end = rest;
    // Short only at the end of the file or on an error; an interrupted
    // read delivered nothing and is retried.
    const std::size_t wanted = chunkSize - rest;
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::read(reader->descriptor, reader->buffer + rest + got, wanted - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) reader->error = errno;
        reader->atEnd = true;
        break;
    }
    reader->end += got;
}

static PieceKind nextPiece(LineReader* reader, const char** piece, std::size_t* length) {
    std::size_t available = reader->end - reader->start;
    const void* lineFeed =
        std::memchr(reader->buffer + reader->start, '\n', available < maxPiece ? available : maxPiece);
    if (!lineFeed && available < maxPiece && !reader->atEnd) {
        refill(reader);
        available = reader->end - reader->start;
        lineFeed = std::memchr(reader->buffer, '\n', available < maxPiece ? available : maxPiece);
    }
    *piece = reader->buffer + reader->start;
    if (lineFeed) {
        *length = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - *piece) + 1;
    } else if (available >= maxPiece) {
        *length = maxPiece;
    } else {
        *length = available;
        reader->start = reader->end;
        return available > 0 ? unterminatedPiece : noPiece;
    }
    reader->start += *length;
    return linePiece;
}

static bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Four hexadecimal digits, or two and "xx" (a range; the value is then that
// of the two digits, as a hexadecimal read that stops at the "x" gives).
static bool readTagText(const char* text, std::uint16_t* value, bool* range) {
    const int d0 = hexDigit(text[0]);
    const int d1 = hexDigit(text[1]);
    if (d0 < 0 || d1 < 0) return false;
    if (text[2] == 'x' && text[3] == 'x') {
        *value = static_cast<std::uint16_t>(d0 << 4 | d1);
        *range = true;
        return true;
    }
    const int d2 = hexDigit(text[2]);
    const int d3 = hexDigit(text[3]);
    if (d2 < 0 || d3 < 0) return false;
    *value = static_cast<std::uint16_t>(d0 << 12 | d1 << 8 | d2 << 4 | d3);
    *range = false;
    return true;
}

struct Field {
    const char* text;
    std::size_t length;  // already cut to what an entry keeps
};

struct EntryLine {
    std::uint16_t group;
    std::uint16_t element;
    bool groupRange;
    bool elementRange;
    Field vr;
    Field name;
    Field vm;
};

// One white-space separator (any run, or none) and a %s field: the run of
// characters up to the next white space. A field the line does not supply
// stays empty, and so do the ones after it.
static bool readField(const char** cursor, const char* end, std::size_t kept, Field* field) {
    const char* p = *cursor;
    while (p < end && isSpace(*p)) ++p;
    if (p == end) return false;
    const char* start = p;
    while (p < end && !isSpace(*p)) ++p;
    const std::size_t length = static_cast<std::size_t>(p - start);
    field->text = start;
    field->length = length < kept ? length : kept;
    *cursor = p;
    return true;
}

// "(gggg,eeee)" then VR, name and VM. A line loads only when its tag part is
// well formed; so "#" comments, empty lines, blank-led lines and further
// pieces of long lines are all skipped here.
static bool scanEntryLine(const char* piece, std::size_t length, EntryLine* line) {
    // The text ends at a NUL as it would for the C library's scan.
    const void* nul = std::memchr(piece, '\0', length);
    const char* end = nul ? static_cast<const char*>(nul) : piece + length;
    if (end - piece < 11) return false;
    if (piece[0] != '(' || piece[5] != ',' || piece[10] != ')') return false;
    if (!readTagText(piece + 1, &line->group, &line->groupRange)) return false;
    if (!readTagText(piece + 6, &line->element, &line->elementRange)) return false;
    line->vr = Field{"", 0};
    line->name = Field{"", 0};
    line->vm = Field{"", 0};
    const char* cursor = piece + 11;
    if (readField(&cursor, end, vrKept, &line->vr) && readField(&cursor, end, nameKept, &line->name)) {
        readField(&cursor, end, vmKept, &line->vm);
    }
    return true;
}

struct EntryList {
    Grouping* grouping;
    Attr* last;
    std::size_t count;
};

static Attr* appendEntry(EntryList* list, std::uint16_t group, std::uint16_t element, const EntryLine* line) {
    Attr* entry = newAttr();
    newAttrName(entry);
    entry->group = group;
    entry->element = element;
    // newAttr and newAttrName leave vr, vm and the name buffer zero-filled,
    // so the copies are terminated.
    std::memcpy(entry->vr, line->vr.text, line->vr.length);
    std::memcpy(entry->vm, line->vm.text, line->vm.length);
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
static void writeRangeName(char* name, const Field* field, unsigned i) {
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
static std::uint32_t rangeKey(const EntryLine* line) {
    if (line->groupRange) return 0x80000000u | static_cast<std::uint32_t>(line->group) << 16 | line->element;
    return static_cast<std::uint32_t>(line->group) << 16 | line->element;
}

// True the first time a range is met; the set grows at half full.
static bool firstOfRange(LoadState* state, std::uint32_t key) {
    if (state->rangeCount * 2 >= state->rangeSlots) {
        const std::size_t slots = state->rangeSlots ? state->rangeSlots * 2 : 64;
        auto* grown = static_cast<std::uint32_t*>(cheapCalloc(slots, sizeof(std::uint32_t)));
        if (!grown) failCall(ravik::tagwalk::memAllocateGrouping());
        for (std::size_t i = 0; i < state->rangeSlots; ++i) {
            const std::uint32_t stored = state->ranges[i];
            if (!stored) continue;
            std::size_t slot = ((stored - 1) * 0x9E3779B1u) & (slots - 1);
            while (grown[slot]) slot = (slot + 1) & (slots - 1);
            grown[slot] = stored;
        }
        cheapFree(state->ranges);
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

static void addEntries(EntryList* list, const EntryLine* line) {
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
        std::memcpy(entry->name, line->name.text, line->name.length);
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

Grouping* newGrouping() {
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

// What a path names when it is not a regular file, for the error.
static const char* kindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

Grouping* loadDictionary(const char* path) {
    // Non-blocking, so a FIFO cannot hold the open; only a regular file is
    // read, so a device that never ends (/dev/zero) cannot hold the load.
    LoadState state = {::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), nullptr, nullptr, 0, 0};
    struct stat info;
    if (state.descriptor < 0 || ::fstat(state.descriptor, &info) != 0) {
        const int error = errno;
        if (state.descriptor >= 0) ::close(state.descriptor);
        failCall(ravik::lexload::dictionaryOpen(std::string(path), std::strerror(error)));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(state.descriptor);
        failCall(ravik::lexload::dictionaryOpen(std::string(path),
                                                std::string("it is ") + kindOfFile(info.st_mode) +
                                                    ", not a regular file"));
    }
    // Held until the load is complete, so that any error on the way (a
    // failed allocation in newAttr, too) closes the file and frees the
    // entries made so far.
    holdResource(abandonLoad, &state);
    state.grouping = newGrouping();

    LineReader reader;
    reader.descriptor = state.descriptor;
    reader.start = 0;
    reader.end = 0;
    reader.atEnd = false;
    reader.error = 0;

    EntryList list = {state.grouping, nullptr, 0};
    const char* piece;
    std::size_t length;
    for (;;) {
        const PieceKind kind = nextPiece(&reader, &piece, &length);
        // A read error ends the load: what came before it is not the file.
        if (reader.error) failCall(ravik::lexload::dictionaryRead(std::string(path), std::strerror(reader.error)));
        if (kind != linePiece) break;
        EntryLine line;
        if (!scanEntryLine(piece, length, &line)) continue;
        if ((line.groupRange || line.elementRange) && !firstOfRange(&state, rangeKey(&line))) continue;
        addEntries(&list, &line);
    }

    ::close(state.descriptor);
    state.descriptor = -1;
    cheapFree(state.ranges);
    state.ranges = nullptr;
    state.grouping->index = buildIndex(state.grouping->entries, list.count);
    dropHold(&state);
    return state.grouping;
}
