// Dictionary entries as plain values, and a load of a dictionary text inside
// the host's call boundary, for the loader and cache tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "support/fixture.h"
#include "support/harness.h"

namespace dictionarytest {

struct Entry {
    std::uint16_t group;
    std::uint16_t element;
    std::string vr;
    std::string name;
    std::string vm;

    bool operator==(const Entry& other) const {
        return group == other.group && element == other.element && vr == other.vr && name == other.name &&
               vm == other.vm;
    }
};

inline void PrintTo(const Entry& e, std::ostream* out) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "(%04X,%04X)", e.group, e.element);
    *out << tag << " vr=\"" << e.vr << "\" name=\"" << e.name << "\" vm=\"" << e.vm << "\"";
}

inline std::vector<Entry> entriesOf(const Grouping* grouping) {
    std::vector<Entry> entries;
    for (const Attr* a = grouping ? grouping->entries : nullptr; a; a = a->next) {
        entries.push_back(Entry{a->group, a->element, a->vr, a->name, a->vm});
    }
    return entries;
}

struct Loaded {
    bool ok = false;
    hst::Message error;
    std::vector<Entry> entries;
};

// loadDictionary of `path` in one call; the Grouping is released before the
// call ends, and the harness then checks that nothing of it is left.
inline Loaded loadFile(support::Harness& harness, const std::string& path) {
    Loaded loaded;
    hst::CallResult result = harness.run([&] {
        Grouping* grouping = loadDictionary(path.c_str());
        loaded.entries = entriesOf(grouping);
        freeGroupings(grouping);
    });
    loaded.ok = result.ok;
    loaded.error = result.error;
    EXPECT_TRUE(harness.nothingLeft(result));
    return loaded;
}

inline Loaded loadText(support::Harness& harness, const std::string& text) {
    support::TempFile file(text, ".dic");
    return loadFile(harness, file.path());
}

// Host text for registry.requestedPath, as the entry point makes it.
inline char* hostText(const std::string& text) {
    char* copy = static_cast<char*>(hvMalloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace dictionarytest
