// The dictionary's costs that later work must keep small: loading the
// bundled file, and one lookup, found and not found.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "call/call.h"
#include "dictionary/dictionary.h"
#include "host/program/program.h"

namespace {

const char* bundledDictionary() { return TAGWALK_BINARY_DIR "/share/tagwalk/dicom.dic"; }

// Module code needs a call around it for host memory and errors.
void inCall(benchmark::State& state, const std::function<void()>& body) {
    hst::Module module = hst::Module::fromEntry(&hstFunction);
    hst::CallResult result = module.run(body);
    if (!result.ok) state.SkipWithError(result.error.text.c_str());
}

void cacheBundledDictionary() {
    clearCallSlots();
    const std::size_t size = std::strlen(bundledDictionary()) + 1;
    registry.requestedPath = static_cast<char*>(hvMalloc(size));
    std::memcpy(registry.requestedPath, bundledDictionary(), size);
    findDictionaryEntry(0, 0);
}

void releaseRequestedPath() {
    hvFree(registry.requestedPath);
    registry.requestedPath = nullptr;
}

struct Tag {
    std::uint16_t group;
    std::uint16_t element;
};

void BM_LoadBundledDictionary(benchmark::State& state) {
    inCall(state, [&] {
        std::size_t entries = 0;
        for (auto _ : state) {
            Grouping* grouping = loadDictionary(bundledDictionary());
            state.PauseTiming();
            entries = countAttrs(grouping->entries);
            freeGroupings(grouping);
            state.ResumeTiming();
        }
        state.counters["entries"] = static_cast<double>(entries);
    });
}
BENCHMARK(BM_LoadBundledDictionary)->Unit(benchmark::kMillisecond);

// What a lookup costs, through the whole path a reader takes (the path
// comparison included), cycling over `tags`.
void lookupLoop(benchmark::State& state, const std::vector<Tag>& tags, bool wantFound) {
    std::size_t i = 0;
    std::size_t wrong = 0;
    for (auto _ : state) {
        const Tag& t = tags[i];
        const Attr* entry = findDictionaryEntry(t.group, t.element);
        benchmark::DoNotOptimize(entry);
        wrong += (entry != nullptr) != wantFound;
        if (++i == tags.size()) i = 0;
    }
    if (wrong) state.SkipWithError("a lookup did not give what the benchmark expects");
    state.SetItemsProcessed(state.iterations());
}

// The tags of a typical CT header: a short run the caches keep warm.
const std::vector<Tag> headerTags = {
    {0x0002, 0x0000}, {0x0002, 0x0001}, {0x0002, 0x0002}, {0x0002, 0x0003}, {0x0002, 0x0010}, {0x0002, 0x0012},
    {0x0008, 0x0005}, {0x0008, 0x0008}, {0x0008, 0x0016}, {0x0008, 0x0018}, {0x0008, 0x0020}, {0x0008, 0x0030},
    {0x0008, 0x0050}, {0x0008, 0x0060}, {0x0008, 0x0070}, {0x0008, 0x0090}, {0x0008, 0x1030}, {0x0008, 0x103E},
    {0x0008, 0x1110}, {0x0008, 0x1150}, {0x0008, 0x1155}, {0x0010, 0x0010}, {0x0010, 0x0020}, {0x0010, 0x0030},
    {0x0010, 0x0040}, {0x0018, 0x0050}, {0x0018, 0x0060}, {0x0018, 0x1151}, {0x0018, 0x5100}, {0x0020, 0x000D},
    {0x0020, 0x000E}, {0x0020, 0x0010}, {0x0020, 0x0011}, {0x0020, 0x0013}, {0x0020, 0x0032}, {0x0020, 0x0037},
    {0x0020, 0x0052}, {0x0028, 0x0002}, {0x0028, 0x0004}, {0x0028, 0x0010}, {0x0028, 0x0011}, {0x0028, 0x0030},
    {0x0028, 0x0100}, {0x0028, 0x0101}, {0x0028, 0x0102}, {0x0028, 0x0103}, {0x0028, 0x1050}, {0x0028, 0x1051},
    {0x0028, 0x1052}, {0x0028, 0x1053}, {0x6000, 0x3000}, {0x7FE0, 0x0010}, {0xFFFE, 0xE000}, {0xFFFE, 0xE00D},
};

void BM_LookupHit(benchmark::State& state) {
    inCall(state, [&] {
        cacheBundledDictionary();
        lookupLoop(state, headerTags, true);
        releaseRequestedPath();
    });
}
BENCHMARK(BM_LookupHit);

// Every tag of the dictionary in random order: the index itself no longer
// fits the fastest caches.
void BM_LookupHitSpread(benchmark::State& state) {
    inCall(state, [&] {
        cacheBundledDictionary();
        std::vector<Tag> tags;
        for (const Attr* a = registry.dictionary->entries; a; a = a->next) tags.push_back(Tag{a->group, a->element});
        std::shuffle(tags.begin(), tags.end(), std::mt19937(1));
        lookupLoop(state, tags, true);
        releaseRequestedPath();
    });
}
BENCHMARK(BM_LookupHitSpread);

// Private tags (odd groups), which no registry line names.
void BM_LookupMiss(benchmark::State& state) {
    inCall(state, [&] {
        cacheBundledDictionary();
        std::vector<Tag> tags;
        for (std::uint16_t group : {0x0009, 0x0019, 0x0029, 0x0043}) {
            for (std::uint16_t element = 0x1000; element < 0x1040; ++element) tags.push_back(Tag{group, element});
        }
        lookupLoop(state, tags, false);
        releaseRequestedPath();
    });
}
BENCHMARK(BM_LookupMiss);

// For scale: what a walk of the entry list costs for the same header tags.
void BM_WalkHit(benchmark::State& state) {
    inCall(state, [&] {
        cacheBundledDictionary();
        std::size_t i = 0;
        for (auto _ : state) {
            const Tag& t = headerTags[i];
            benchmark::DoNotOptimize(findAttr(registry.dictionary->entries, t.group, t.element));
            if (++i == headerTags.size()) i = 0;
        }
        state.SetItemsProcessed(state.iterations());
        releaseRequestedPath();
    });
}
BENCHMARK(BM_WalkHit);

}  // namespace

BENCHMARK_MAIN();
