// The data dictionary: the text format's loader, the cross-call cache and
// the tag lookup that gives implicit-VR elements and items their VR.
#pragma once

#include <cstdint>

#include "base/base.h"

struct DictionaryIndex;

// One loaded dictionary. `index` maps a tag to the first entry with that tag
// so a lookup costs a constant, not a walk of tens of thousands of entries;
// a Grouping without one is walked.
struct Grouping {
    Attr* entries;
    Grouping* next;
    DictionaryIndex* index;
};

Grouping* newGrouping();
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

// The cache (registry slots 5 and 7), loaded from the requested path (slot
// 6) at the first lookup that needs it.
const Attr* findDictionaryEntry(std::uint16_t group, std::uint16_t element);
void ensureDictionary(const char* path);
void freeDictionary();
void dictionaryAtExit();
