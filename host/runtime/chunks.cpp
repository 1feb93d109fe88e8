// The chunks that host arrays and host memory blocks are carved from, the
// 2 MiB regions they come in, and the pool that keeps empty ones for the
// next pieces and calls.
#include "host/runtime/runtime.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace hvrt {

Chunk* currentChunk = nullptr;
char* chunkCursor = nullptr;
char* chunkLimit = nullptr;

namespace {

// ---------------------------------------------------------------------------
// Chunks: where nodes and their inline storage are carved
// ---------------------------------------------------------------------------

// Nodes are carved in the order they are made from 64 KiB chunks, each
// aligned to its size so that a node finds its chunk's header by masking its
// own address. A chunk counts the pieces in it that are alive and is reused
// only once that count is back at zero: making an array bumps a pointer,
// releasing one decrements a count, and a result tree lies in memory in the
// order it was built whatever order it is released in. (Nodes reused from a
// free list come back in release order: after a hundred 20,000-element
// walks in one process a walk took two to three times as long as the first
// ones, chasing cold nodes scattered over the heap.)
//
// Chunks come 32 at a time in 2 MiB regions that the kernel may back with
// huge pages: a first call that makes a million arrays takes a few dozen
// page faults instead of tens of thousands. A chunk is 64 KiB so that an
// array kept for long (an output the host holds) keeps no more than that
// from being reused.
//
// Empty chunks wait on a pool. A region whose chunks are all empty stays
// for the next call as long as no more regions are idle than the last call
// had at its peak (at least 16, at most 256: 32 to 512 MiB), and is freed
// otherwise. So a batch of files of one size keeps reusing warm memory,
// and after a large file the next smaller call hands the excess back. (An
// 80,000-element walk holds 36 regions; with 16 kept, clearing fresh
// pages took 7 % of it.)
constexpr std::size_t kRegionBytes = std::size_t(2) << 20;
constexpr std::size_t kChunksPerRegion = kRegionBytes / kChunkBytes;
constexpr std::size_t kMinIdleRegions = 16;
constexpr std::size_t kMaxIdleRegions = 256;

// Empty chunks are handed out in the order they emptied, the oldest first:
// a call that releases its records faster than it makes its result (a
// million items' records take more than their struct arrays) then drains
// whole regions, which go back beyond the reserve below; handing out the
// newest first spread the result over every region and left a third of
// each empty and held.
Chunk* chunkPool = nullptr;      // the newest
Chunk* chunkPoolTail = nullptr;  // the oldest, handed out next
std::size_t pooledChunks = 0;
// Host memory blocks (memory.cpp) are carved from chunks of the same pool,
// 16 bytes at a time, in a chunk of their own: records a call releases as
// it converts them empty chunks that its result is then made in.
Chunk* blockChunk = nullptr;
char* blockCursor = nullptr;
char* blockLimit = nullptr;
Chunk* regions = nullptr;
std::size_t regionCount = 0;
std::size_t idleRegions = 0;
std::size_t idleAllowed = kMinIdleRegions;
// The most regions alive at once since the running (or last) call began.
std::size_t peakRegions = 0;

// Beyond this many empty chunks, a region that empties gives all its pages
// back and waits, cold, for the next time the pool runs dry: a call that
// releases a million records while it converts them then holds the larger
// of the two, not both, and 16 MiB stay warm for the next pieces and calls.
// A whole region goes at once, never a chunk's pages within it: a cold
// region comes back as one huge page (a chunk given back alone split its
// huge page, and a million-element call then faulted its records in again
// 4 KiB at a time, 20,000 faults a call). Cold regions hold no memory, only
// addresses; they are known from this list alone, since their own headers
// are gone with their pages. Kept for the life of the process, like the
// field sets.
//
// While a call runs only 4 MiB stay warm: what its records leave empty as
// they are converted would otherwise sit beside the finished result at the
// call's peak (16 bytes an element of a million), and the result's own
// chunks fill the reserve again when the host releases it. A flat file of
// only short values, whose result holds no chunks, then faults in what its
// records need beyond 4 MiB again on the next call (200,000 such elements:
// about 7 huge pages a call, where 16 MiB warm left 2).
constexpr std::size_t kWarmChunks = 256;
constexpr std::size_t kCallWarmChunks = 64;
std::vector<Chunk*>& coldRegions() {
    static auto* list = new std::vector<Chunk*>();
    return *list;
}

Chunk* chunkOf(const void* piece) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(piece) & ~(kChunkBytes - 1));
}

Chunk* regionOf(const Chunk* chunk) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(chunk) & ~(kRegionBytes - 1));
}

Chunk* chunkAt(Chunk* region, std::size_t index) {
    return reinterpret_cast<Chunk*>(reinterpret_cast<char*>(region) + index * kChunkBytes);
}

void unpool(Chunk* chunk) {
    --pooledChunks;
    if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
    else chunkPool = chunk->next;
    if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
    else chunkPoolTail = chunk->prev;
}

void pushPool(Chunk* chunk) {
    ++pooledChunks;
    chunk->prev = nullptr;
    chunk->next = chunkPool;
    if (chunkPool != nullptr) chunkPool->prev = chunk;
    else chunkPoolTail = chunk;
    chunkPool = chunk;
}

// Takes an idle region's chunks off the pool and the region off the list.
void detachRegion(Chunk* region) {
    for (std::size_t i = 0; i < kChunksPerRegion; ++i) unpool(chunkAt(region, i));
    if (region->regionPrev != nullptr) region->regionPrev->regionNext = region->regionNext;
    else regions = region->regionNext;
    if (region->regionNext != nullptr) region->regionNext->regionPrev = region->regionPrev;
}

void releaseRegionMemory(Chunk* region) {
    --idleRegions;
    --regionCount;
    unpoison(region, kRegionBytes);
    std::free(region);
}

void freeRegion(Chunk* region) {
    detachRegion(region);
    releaseRegionMemory(region);
}

// Gives an idle region's pages back; it stays allocated, and idle.
void coolRegion(Chunk* region) {
    detachRegion(region);
    // Kept on the list first: should the list not grow, the region goes.
    try {
        coldRegions().push_back(region);
    } catch (...) {
        releaseRegionMemory(region);
        return;
    }
    madvise(region, kRegionBytes, MADV_DONTNEED);
}

void pool(Chunk* chunk) {
    pushPool(chunk);
    Chunk* region = regionOf(chunk);
    if (++region->pooledInRegion != kChunksPerRegion) return;
    if (++idleRegions > idleAllowed) freeRegion(region);
    else if (pooledChunks - kChunksPerRegion >= (currentCall != nullptr ? kCallWarmChunks : kWarmChunks)) {
        coolRegion(region);
    }
}

Chunk* takePooled() {
    Chunk* chunk = chunkPoolTail;
    unpool(chunk);
    Chunk* region = regionOf(chunk);
    if (region->pooledInRegion-- == kChunksPerRegion) --idleRegions;
    return chunk;
}

// A cold region when there is one (idle, so no longer counted idle once it
// is filled with chunks again), else a new one.
bool addRegion() {
    Chunk* region;
    std::vector<Chunk*>& cold = coldRegions();
    if (!cold.empty()) {
        region = cold.back();
        cold.pop_back();
        --idleRegions;
    } else {
        void* memory = nullptr;
        if (posix_memalign(&memory, kRegionBytes, kRegionBytes) != 0) return false;
        madvise(memory, kRegionBytes, MADV_HUGEPAGE);
        region = static_cast<Chunk*>(memory);
        peakRegions = std::max(peakRegions, ++regionCount);
    }
    region->regionPrev = nullptr;
    region->regionNext = regions;
    if (regions != nullptr) regions->regionPrev = region;
    regions = region;
    // In address order, which is the order the pool hands them out in. The
    // region is idle now; a region is added only when the pool is empty, so
    // no other region is idle, and none is freed or cooled for it.
    for (std::size_t i = 0; i < kChunksPerRegion; ++i) {
        Chunk* chunk = chunkAt(region, i);
        chunk->live = 0;
        poison(reinterpret_cast<char*>(chunk) + kLine, kChunkBytes - kLine);
        pushPool(chunk);
    }
    region->pooledInRegion = kChunksPerRegion;
    ++idleRegions;
    return true;
}

}  // namespace

// The chunk left behind goes to the pool when its last piece is released.
bool nextChunk() {
    if (chunkPool == nullptr && !addRegion()) return false;
    currentChunk = takePooled();
    chunkCursor = reinterpret_cast<char*>(currentChunk) + kLine;
    chunkLimit = reinterpret_cast<char*>(currentChunk) + kChunkBytes;
    return true;
}

void uncarve(void* piece, std::size_t bytes) {
    poison(piece, bytes);
    Chunk* chunk = chunkOf(piece);
    // The newest piece (a value just moved into its slot) gives its room
    // back at once, whatever else the chunk holds.
    char* end = static_cast<char*>(piece) + bytes;
    if (chunk == currentChunk && end == chunkCursor) chunkCursor = static_cast<char*>(piece);
    else if (chunk == blockChunk && end == blockCursor) blockCursor = static_cast<char*>(piece);
    if (--chunk->live != 0) return;
    if (chunk == currentChunk) {
        chunkCursor = reinterpret_cast<char*>(chunk) + kLine;
    } else if (chunk == blockChunk) {
        blockCursor = reinterpret_cast<char*>(chunk) + kLine;
    } else {
        pool(chunk);
    }
}

void* carveBlock(std::size_t bytes) {
    if (static_cast<std::size_t>(blockLimit - blockCursor) < bytes) {
        if (chunkPool == nullptr && !addRegion()) return nullptr;
        blockChunk = takePooled();
        blockCursor = reinterpret_cast<char*>(blockChunk) + kLine;
        blockLimit = reinterpret_cast<char*>(blockChunk) + kChunkBytes;
    }
    void* piece = blockCursor;
    blockCursor += bytes;
    ++blockChunk->live;
    unpoison(piece, bytes);
    return piece;
}

void uncarveBlock(void* piece, std::size_t bytes) { uncarve(piece, bytes); }

// At the start of a call: as many idle regions may stay as the last call
// had regions at its peak; the ones beyond go now.
void startCallRegions() {
    idleAllowed = std::min(std::max(peakRegions, kMinIdleRegions), kMaxIdleRegions);
    peakRegions = regionCount;
    // Cold ones first: they hold no memory, so warm ones are worth more.
    std::vector<Chunk*>& cold = coldRegions();
    while (!cold.empty() && idleRegions > idleAllowed) {
        releaseRegionMemory(cold.back());
        cold.pop_back();
    }
    for (Chunk* region = regions; region != nullptr && idleRegions > idleAllowed;) {
        Chunk* next = region->regionNext;
        if (region->pooledInRegion == kChunksPerRegion) freeRegion(region);
        region = next;
    }
}

void releaseIdleRegions() {
    std::vector<Chunk*>& cold = coldRegions();
    while (!cold.empty()) {
        releaseRegionMemory(cold.back());
        cold.pop_back();
    }
    for (Chunk* region = regions; region != nullptr;) {
        Chunk* next = region->regionNext;
        if (region->pooledInRegion == kChunksPerRegion) freeRegion(region);
        region = next;
    }
    // The failed call's peak says nothing about what the next one needs.
    peakRegions = regionCount;
}

}  // namespace hvrt
