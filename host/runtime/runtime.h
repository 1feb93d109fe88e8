// What the runtime's own files share: the running call, host memory blocks
// and byte blocks (memory.cpp), the chunks arrays and blocks are carved from
// (chunks.cpp), the array store (arrays.cpp) and the call boundary
// (call.cpp). Nothing outside host/runtime includes this.
#pragma once

#include "host/program/program.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAGWALK_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAGWALK_HOST_ASAN 1
#endif
#ifdef TAGWALK_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace hvrt {

struct CallScope {
    std::string console;
    std::vector<hst::Message> warnings;
    std::vector<void (*)(void)>* atExit;
};

// A live byte block, by the address it starts at.
struct ByteBlock {
    std::size_t length;  // of the mapping, which starts at the block
    std::size_t size;    // asked for
    bool fromHost;       // hstAllocBytes, not a numeric array's own storage
    bool adopted;        // storage of a row now
};

}  // namespace hvrt

// Hidden, so calls between the runtime's files stay direct calls inside the
// host library. (The types above stay default: the host's hvArray holds
// them.)
#pragma GCC visibility push(hidden)

namespace hvrt {

// Memory kept on a free list of the host is poisoned under AddressSanitizer,
// so a module that touches a released block or array is still caught.
inline void poison(const void* address, std::size_t size) {
#ifdef TAGWALK_HOST_ASAN
    ASAN_POISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

inline void unpoison(const void* address, std::size_t size) {
#ifdef TAGWALK_HOST_ASAN
    ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

inline std::size_t roundUp(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Raised as the host's own error (call.cpp).
[[noreturn]] void outOfMemory(const char* operation, std::size_t bytes);
// A caller broke the host's rules: reported, then the process aborts.
[[noreturn]] void hostMisuse(const char* what);

// The running call (call.cpp), or none.
extern CallScope* currentCall;

// ---------------------------------------------------------------------------
// Host memory blocks and byte blocks (memory.cpp)
// ---------------------------------------------------------------------------

// A call-scoped block of host memory, zero-filled when asked; none when out
// of memory.
void* allocateBlock(std::size_t size, bool zero);
void releaseCallBlocks();
// Once, before the first call: how much the C heap keeps between calls.
void settleCHeap();
// After a call that failed: everything kept warm for the next call (idle
// array memory, kept byte blocks, the C heap's free top) goes back to the
// system, so the next call finds the room a fresh process would.
void releaseIdleMemory();

// A zero-filled block of `size` bytes from an anonymous mapping, registered
// as live; none when the mapping fails.
void* allocBytes(std::size_t size, bool fromHost);
// The live byte block that starts at `block`, or none.
ByteBlock* liveByteBlock(void* block);
// Releases a live byte block; anything else is a misuse.
void releaseBytes(void* block);

// ---------------------------------------------------------------------------
// Chunks (chunks.cpp)
// ---------------------------------------------------------------------------

// Nodes and host memory blocks are carved in the order they are made from
// 64 KiB chunks aligned to their size; a chunk counts its live pieces and
// goes back to the pool when the count is zero.
constexpr std::size_t kLine = 64;
constexpr std::size_t kChunkBytes = std::size_t(64) << 10;

// The first line of every chunk. The region's bookkeeping sits in the header
// of its first chunk, found by masking with the region size.
struct alignas(kLine) Chunk {
    Chunk* prev;  // in the pool while empty
    Chunk* next;
    std::size_t live;
    Chunk* regionPrev;  // first chunks only: all regions, which also keeps
    Chunk* regionNext;  // them reachable for leak checkers
    std::size_t pooledInRegion;
};
static_assert(sizeof(Chunk) == kLine, "a chunk header is one line");

// The chunk arrays are carved from, and the room left in it.
extern Chunk* currentChunk;
extern char* chunkCursor;
extern char* chunkLimit;

// Moves carving on to an empty chunk; false when out of memory.
__attribute__((noinline)) bool nextChunk();

// `bytes` is a multiple of a line and at most a chunk's payload. Inline in
// every maker of arrays: most carves are a compare and an add.
inline __attribute__((always_inline)) void* carve(std::size_t bytes) {
    if (static_cast<std::size_t>(chunkLimit - chunkCursor) < bytes && !nextChunk()) return nullptr;
    void* piece = chunkCursor;
    chunkCursor += bytes;
    ++currentChunk->live;
    unpoison(piece, bytes);
    return piece;
}

// Releases a piece of `bytes` carved by carve() or carveBlock().
void uncarve(void* piece, std::size_t bytes);
// Pieces for host memory blocks from the arrays' chunks: `bytes` a multiple
// of 16 and at most 4 KiB; none when out of memory.
void* carveBlock(std::size_t bytes);
void uncarveBlock(void* piece, std::size_t bytes);
// At the start of a call: hands back array memory the last call no longer
// needs.
void startCallRegions();
// Every idle region, warm or cold, goes back (releaseIdleMemory).
void releaseIdleRegions();

// ---------------------------------------------------------------------------
// Arrays (arrays.cpp)
// ---------------------------------------------------------------------------
// True for an array made during the running call that nothing owns yet.
bool isLoose(const hvArray* array);
// A loose array handed to the host program: no longer released with the call.
void keepArray(hvArray* array);
// Releases the arrays the call made and left loose.
void releaseLooseArrays();
std::size_t liveArrayCount();

}  // namespace hvrt

#pragma GCC visibility pop
