// The module's C heap: one door, so tests can fail the nth request and count
// what is alive, and so large values get page-aligned, lazily zeroed memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "call/call.h"

namespace {

long failCountdown = 0;
long liveBlocks = 0;

// Every block carries its malloc base just in front of the bytes handed out,
// so cheapFree and the hand-over need no table; the pad keeps 16-byte
// alignment.
struct BlockHeader {
    void* base;
    void* pad;
};
static_assert(sizeof(BlockHeader) == 16, "header keeps 16-byte alignment");

// From this size on a block is page aligned inside a calloc'd region: calloc
// of that size maps fresh zero pages, so bytes a file never delivers cost no
// resident memory, and reads into page-aligned destinations run at full speed.
const std::size_t largeBlock = 1u << 20;
const std::size_t pageSize = 4096;

bool failThisRequest() {
    if (failCountdown > 0 && --failCountdown == 0) return true;
    return false;
}

void* finish(void* base, std::uintptr_t dataAddress) {
    auto* header = reinterpret_cast<BlockHeader*>(dataAddress - sizeof(BlockHeader));
    header->base = base;
    header->pad = nullptr;
    ++liveBlocks;
    return reinterpret_cast<void*>(dataAddress);
}

void* allocate(std::size_t size, bool zero) {
    if (failThisRequest()) return nullptr;
    if (size >= largeBlock) {
        if (size > SIZE_MAX - pageSize - sizeof(BlockHeader)) return nullptr;
        void* base = std::calloc(1, size + pageSize + sizeof(BlockHeader));
        if (!base) return nullptr;
        std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base) + sizeof(BlockHeader);
        std::uintptr_t aligned = (start + pageSize - 1) & ~static_cast<std::uintptr_t>(pageSize - 1);
        return finish(base, aligned);
    }
    void* base = zero ? std::calloc(1, size + sizeof(BlockHeader)) : std::malloc(size + sizeof(BlockHeader));
    if (!base) return nullptr;
    return finish(base, reinterpret_cast<std::uintptr_t>(base) + sizeof(BlockHeader));
}

}  // namespace

void* cheapMalloc(std::size_t size) { return allocate(size, false); }

void* cheapCalloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        failThisRequest();
        return nullptr;
    }
    return allocate(count * size, true);
}

void cheapFree(void* block) {
    if (!block) return;
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
    --liveBlocks;
    std::free(header->base);
}

void* cheapRelinquish(void* block) {
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
    --liveBlocks;
    return header->base;
}

void cheapFailAt(long nth) { failCountdown = nth > 0 ? nth : 0; }

long cheapLiveBlocks() { return liveBlocks; }
