// The data dictionary: its line grammar, the text format's loader, the
// cross-call cache and the tag lookup that gives implicit-VR elements and
// items their VR.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/base.h"

// ---------------------------------------------------------------------------
// The line grammar
// ---------------------------------------------------------------------------

// Shared by the module's loader and the command-line host's keyword reader
// so the two cannot drift: how the text splits into pieces, and what one
// piece says (line.cpp, which depends on nothing else).

// The length of the piece that starts at `text`, of which `available`
// characters are at hand: through the first line feed within the first 149
// characters, else 149; 0 when fewer than 149 are at hand and none of them
// is a line feed (the piece may go on: read more, or take the rest at the
// end of the text).
std::size_t dictionaryPieceLength(const char* text, std::size_t available);

struct DictionaryField {
    const char* text;
    std::size_t length;  // the whole field; readers cut it to what they keep
};

// "(gggg,eeee)" then VR, name and VM, separated by white space. A half of
// the tag may be two hex digits and "xx" (a range); its value is then that
// of the two digits. Fields the line does not supply are empty.
struct DictionaryEntryLine {
    std::uint16_t group;
    std::uint16_t element;
    bool groupRange;    // groups (group << 8) + 00, 02, ... FE
    bool elementRange;  // without groupRange: elements (element << 8) + 00 ... FE
    DictionaryField vr;
    DictionaryField name;
    DictionaryField vm;
};

// True when the piece is an entry line: its tag part is well formed. So "#"
// comments, empty lines, blank-led lines and further pieces of long lines
// are not. The text ends at a NUL, as it would for the C library's scan.
bool scanDictionaryLine(const char* piece, std::size_t length, DictionaryEntryLine* line);

// ---------------------------------------------------------------------------
// Loading, the cache and lookups
// ---------------------------------------------------------------------------

struct DictionaryIndex;

// One loaded dictionary. `index` maps a tag to the first entry with that tag
// so a lookup costs a constant, not a walk of tens of thousands of entries;
// a Grouping without one is walked.
struct Grouping {
    Attr* entries;
    Grouping* next;
    DictionaryIndex* index;
};

// Reads the whole file into one Grouping with its index. Raises
// ravik::lexload::dictionaryOpen when the file cannot be opened or read, and
// the allocation errors of newAttr and newGrouping; every error leaves
// nothing of the load allocated.
Grouping* loadDictionary(const char* path);
// Releases a chain of Groupings from `first` along `next`, each with its
// entries and index. None is accepted.
void freeGroupings(Grouping* first);
// The first entry of one Grouping with this tag, or none: through its index,
// or by a walk of its entries when it has none.
const Attr* findGroupingEntry(const Grouping* grouping, std::uint16_t group, std::uint16_t element);

// The cache (registry.dictionary and registry.loadedPath), loaded from the
// requested path (registry.requestedPath) at the first lookup that needs it.
const Attr* findDictionaryEntry(std::uint16_t group, std::uint16_t element);
void ensureDictionary(const char* path);
void releaseDictionaryCache();
