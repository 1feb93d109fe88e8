// The dictionary cache: registry.dictionary (the loaded dictionary) and
// registry.loadedPath (the path it came from) live across calls, until a call names another
// path or the host unloads the module.
#include <cstring>

#include "dictionary/dictionary.h"

// A call that set no path asks for "", which no file has.
static const char* orEmpty(const char* text) { return text ? text : ""; }

const Attr* findDictionaryEntry(std::uint16_t group, std::uint16_t element) {
    const char* requested = orEmpty(registry.requestedPath);
    if (!registry.dictionary) {
        ensureDictionary(requested);
    } else if (std::strcmp(requested, orEmpty(registry.loadedPath)) != 0) {
        // Released before the load, so a reload that fails leaves the cache
        // empty rather than serving the old path's dictionary.
        releaseDictionaryCache();
        ensureDictionary(requested);
    }
    for (const Grouping* grouping = registry.dictionary; grouping; grouping = grouping->next) {
        if (const Attr* entry = findGroupingEntry(grouping, group, element)) return entry;
    }
    return nullptr;
}

void ensureDictionary(const char* path) {
    path = orEmpty(path);
    Grouping* loaded = loadDictionary(path);
    const std::size_t size = std::strlen(path) + 1;
    char* copy = static_cast<char*>(hvMalloc(size));
    if (!copy) {
        // Without its path the dictionary could never be matched to a call;
        // a dictionary that cannot be cached is not kept.
        freeGroupings(loaded);
        failCall(ravik::tagwalk::memAllocateGrouping());
    }
    std::memcpy(copy, path, size);
    hstMakeMemoryPersistent(copy);
    // Whatever was cached is replaced only now: `path` may be the cached
    // path itself.
    releaseDictionaryCache();
    registry.dictionary = loaded;
    registry.loadedPath = copy;
    // Registered at every load; running it twice is harmless.
    hstAtExit(releaseDictionaryCache);
}

static void freeDictionary() {
    freeGroupings(registry.dictionary);
    registry.dictionary = nullptr;
}

void releaseDictionaryCache() {
    if (registry.dictionary) freeDictionary();
    if (registry.loadedPath) {
        hvFree(registry.loadedPath);
        registry.loadedPath = nullptr;
    }
}
