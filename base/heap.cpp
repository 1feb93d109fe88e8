// The module's C heap: one door, so tests can fail the nth request and count
// what is alive, and so large values get page-aligned, lazily zeroed memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/base.h"

namespace {

// From this size a block of the module's C heap is zero-filled storage of
// largeBytesAlloc: from the host, zeroed pages that cost nothing until the
// file delivers into them, huge pages, warm pages reused across calls, and
// page alignment, at which reads into the destination run at full speed.
// Below it the C heap's warm blocks win: three 512 KiB frames took 0.2 ms
// from calloc, 0.9 ms from fresh mappings.
const std::size_t largeHeapBlockBytes = std::size_t(4) << 20;

// `size` zero-filled bytes: the host's value storage, beyond the module's
// contract, or calloc on the contract alone (TAGWALK_CONTRACT_ONLY); none
// when there is no memory. Released with largeBytesFree.
#ifndef TAGWALK_CONTRACT_ONLY
void* largeBytesAlloc(std::size_t size) { return hstAllocBytes(size); }
void largeBytesFree(void* block) { hstFreeBytes(block); }
#else
void* largeBytesAlloc(std::size_t size) { return std::calloc(1, size); }
void largeBytesFree(void* block) { std::free(block); }
#endif

long failCountdown = 0;
long liveBlocks = 0;

// Every block carries its base and where that came from just in front of
// the bytes handed out, so heapFree and the hand-over need no table.
enum : std::size_t {
    fromCHeap = 0,       // malloc or calloc, contents as asked
    fromLargeBytes = 1,  // largeBytesAlloc: zeroed, released with largeBytesFree
    fromZeroPages = 2,   // calloc of a value the file cannot fill: zeroed
};

struct BlockHeader {
    void* base;
    std::size_t from;  // one of the above
};
static_assert(sizeof(BlockHeader) == 16, "header keeps 16-byte alignment");

const std::size_t pageSize = 4096;
// A zeroed block keeps, at its base and in front of its header, the end of
// what has been written into it (heapNoteWrittenEnd); from there on it still
// holds its zeros. Blocks of ordinary memory have no room for it.
const std::size_t zeroPagesLead = 32;
static_assert(zeroPagesLead >= sizeof(BlockHeader) + sizeof(std::size_t), "room for the written end");

std::size_t* writtenEndOf(const void* block) {
    auto* header = reinterpret_cast<const BlockHeader*>(static_cast<const char*>(block) - sizeof(BlockHeader));
    return header->from == fromCHeap ? nullptr : static_cast<std::size_t*>(header->base);
}

bool failThisRequest() {
    if (failCountdown > 0 && --failCountdown == 0) return true;
    return false;
}

void* finish(void* base, std::uintptr_t dataAddress, std::size_t from) {
    auto* header = reinterpret_cast<BlockHeader*>(dataAddress - sizeof(BlockHeader));
    header->base = base;
    header->from = from;
    if (from != fromCHeap) *static_cast<std::size_t*>(base) = SIZE_MAX;  // nothing known: all of it
    ++liveBlocks;
    return reinterpret_cast<void*>(dataAddress);
}

void* allocate(std::size_t size, bool zero) {
    if (failThisRequest()) return nullptr;
    if (size >= largeHeapBlockBytes) {
        if (size > SIZE_MAX - pageSize) return nullptr;
        // The header takes the first page, so the bytes start on a page (when the
        // storage does).
        void* base = largeBytesAlloc(size + pageSize);
        if (!base) return nullptr;
        return finish(base, reinterpret_cast<std::uintptr_t>(base) + pageSize, fromLargeBytes);
    }
    void* base = zero ? std::calloc(1, size + sizeof(BlockHeader)) : std::malloc(size + sizeof(BlockHeader));
    if (!base) return nullptr;
    return finish(base, reinterpret_cast<std::uintptr_t>(base) + sizeof(BlockHeader), fromCHeap);
}

}  // namespace

void* heapMalloc(std::size_t size) { return allocate(size, false); }

void* heapCalloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        failThisRequest();
        return nullptr;
    }
    return allocate(count * size, true);
}

void* heapCallocUnfilled(std::size_t size) {
    if (failThisRequest()) return nullptr;
    if (size > SIZE_MAX - zeroPagesLead) return nullptr;
    void* base = std::calloc(1, size + zeroPagesLead);
    if (!base) return nullptr;
    return finish(base, reinterpret_cast<std::uintptr_t>(base) + zeroPagesLead, fromZeroPages);
}

void heapFree(void* block) {
    if (!block) return;
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
    --liveBlocks;
    if (header->from == fromLargeBytes) {
        largeBytesFree(header->base);
    } else {
        std::free(header->base);
    }
}

void* heapRelinquish(void* block) {
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
    --liveBlocks;
    return header->base;
}

bool heapIsZeroed(const void* block) {
    return reinterpret_cast<const BlockHeader*>(static_cast<const char*>(block) - sizeof(BlockHeader))->from != fromCHeap;
}

void heapNoteWrittenEnd(void* block, std::size_t end) {
    if (std::size_t* writtenEnd = writtenEndOf(block)) *writtenEnd = end;
}

std::size_t heapWrittenBytes(const void* block, std::size_t size) {
    const std::size_t* writtenEnd = writtenEndOf(block);
    return writtenEnd && *writtenEnd < size ? *writtenEnd : size;
}

void heapFailAt(long nth) { failCountdown = nth > 0 ? nth : 0; }

long heapLiveBlocks() { return liveBlocks; }
