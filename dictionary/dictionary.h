// The data dictionary: the text format's loader, the cross-call cache and
// the tag lookup that gives implicit-VR elements and items their VR.
#pragma once

#include <cstdint>

#include "parse/parse.h"

struct DictionaryIndex;

// One loaded dictionary. `index` maps a tag to the first entry with that tag
// so a lookup costs a constant, not a walk of tens of thousands of entries.
struct Grouping {
    Attr* entries;
    Grouping* next;
    DictionaryIndex* index;
};

Grouping* newGrouping();
Grouping* loadDictionary(const char* path);
const Attr* findDictionaryEntry(std::uint16_t group, std::uint16_t element);
void ensureDictionary(const char* path);
void freeDictionary();
void dictionaryAtExit();
