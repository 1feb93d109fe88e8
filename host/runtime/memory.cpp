// Host memory: call-scoped and persistent blocks of hvMalloc and hvCalloc,
// byte blocks of large zero-filled storage from anonymous mappings, and the
// accounting and fault injection that tests use.
//
// The module makes about two host blocks per data element, so a block costs
// constant time: small ones are carved in order from the chunks that arrays
// are carved from (arrays.cpp), where a chunk is reused once all its pieces
// are released, and every block sits on an intrusive list.
#include "host/runtime/runtime.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace hvrt {
namespace {

// ---------------------------------------------------------------------------
// Host memory blocks
// ---------------------------------------------------------------------------

// A block's state, in the top bits of its header's second word.
enum BlockState : std::uint32_t {
    kCallScoped = 0xCA11Eu,
    kPersistent = 0x9E125u,
    kReleased = 0xF4EE0u,
};

// 16 bytes, so the payload behind it keeps the 16-byte alignment of the
// chunk or of malloc. A block is on its list by links kept as addresses of
// 48 bits over 16 (44 bits each), with the size class above the one and the
// state above the other: two pointers and two 32-bit words took 32 bytes,
// which a million records held 16 MB longer for.
struct alignas(16) BlockHeader {
    std::uint64_t prevAndClass;
    std::uint64_t nextAndState;
};
static_assert(sizeof(BlockHeader) == 16, "a block header keeps payloads 16-byte aligned");

constexpr unsigned kLinkBits = 44;
constexpr std::uint64_t kLinkMask = (std::uint64_t(1) << kLinkBits) - 1;
// Beyond this, an address does not fit a link (no user-space address of the
// machines served reaches it).
constexpr unsigned kAddressBits = kLinkBits + 4;

inline std::uint64_t packLink(const BlockHeader* block) { return reinterpret_cast<std::uintptr_t>(block) >> 4; }
inline BlockHeader* unpackLink(std::uint64_t word) {
    return reinterpret_cast<BlockHeader*>(static_cast<std::uintptr_t>((word & kLinkMask) << 4));
}
inline BlockHeader* prevOf(const BlockHeader* block) { return unpackLink(block->prevAndClass); }
inline BlockHeader* nextOf(const BlockHeader* block) { return unpackLink(block->nextAndState); }
inline void setPrev(BlockHeader* block, const BlockHeader* prev) {
    block->prevAndClass = (block->prevAndClass & ~kLinkMask) | packLink(prev);
}
inline void setNext(BlockHeader* block, const BlockHeader* next) {
    block->nextAndState = (block->nextAndState & ~kLinkMask) | packLink(next);
}
inline std::uint32_t sizeClassOf(const BlockHeader* block) {
    return static_cast<std::uint32_t>(block->prevAndClass >> kLinkBits);
}
inline std::uint32_t stateOf(const BlockHeader* block) {
    return static_cast<std::uint32_t>(block->nextAndState >> kLinkBits);
}
inline void setState(BlockHeader* block, std::uint32_t state) {
    block->nextAndState = (block->nextAndState & kLinkMask) | std::uint64_t(state) << kLinkBits;
}

// Attr records, names and dictionary entries are all well below 1 KiB; a
// class every 16 bytes wastes at most 15 bytes a block.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kSmallLimit = 1024;
constexpr std::uint32_t kLargeClass = 0xFFFFFu;

struct BlockList {
    BlockHeader* first = nullptr;
    std::size_t count = 0;
};

BlockList callBlocks;
BlockList persistentBlocks;

long allocationRequests = 0;
long failingRequest = 0;

BlockList& listOf(const BlockHeader* block) {
    return stateOf(block) == kPersistent ? persistentBlocks : callBlocks;
}

// Links a block whose state is set, at the front of its list.
void linkBlock(BlockList& list, BlockHeader* block) {
    setPrev(block, nullptr);
    setNext(block, list.first);
    if (list.first != nullptr) setPrev(list.first, block);
    list.first = block;
    ++list.count;
}

void unlinkBlock(BlockList& list, BlockHeader* block) {
    BlockHeader* prev = prevOf(block);
    BlockHeader* next = nextOf(block);
    if (prev != nullptr) setNext(prev, next);
    else list.first = next;
    if (next != nullptr) setPrev(next, prev);
    --list.count;
}


void releaseBlock(BlockHeader* block) {
    const std::uint32_t sizeClass = sizeClassOf(block);
    unlinkBlock(listOf(block), block);
    block->nextAndState = std::uint64_t(kReleased) << kLinkBits;
    if (sizeClass == kLargeClass) {
        std::free(block);
        return;
    }
    uncarveBlock(block, sizeof(BlockHeader) + (sizeClass + 1) * kGranule);
}

BlockHeader* liveHeader(void* block, const char* operation) {
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    const std::uint32_t state = stateOf(header);
    if (state != kCallScoped && state != kPersistent) hostMisuse(operation);
    return header;
}

// True when this request is the one fault injection was told to fail.
bool countRequest() {
    ++allocationRequests;
    if (failingRequest != 0 && allocationRequests == failingRequest) {
        failingRequest = 0;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Byte blocks: large zero-filled storage from anonymous mappings
// ---------------------------------------------------------------------------

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}


// From this size a block is aligned to a huge page and advised to use them:
// a 157 MB value then takes 75 page faults instead of 38,000.
constexpr std::size_t kHugeBytes = std::size_t(2) << 20;

// Released blocks of huge pages are kept for the next ones, at most two and
// 512 MiB, so that a batch of files with values of about the same size reads
// into warm pages. A kept block must be cleared before it is handed out
// again, which still pays: a 157 MiB block cleared and filled took 22-24 ms,
// the same filled in fresh huge pages 25-34 ms and in fresh 4 KiB pages
// 117-135 ms (and fresh huge pages are not always to be had).
constexpr std::size_t kKeptBlocks = 2;
constexpr std::size_t kKeptBytes = std::size_t(512) << 20;

struct KeptBlock {
    char* block;
    std::size_t length;
    std::size_t dirty;  // bytes from the start that may be other than zero
};

KeptBlock keptBlocks[kKeptBlocks];  // newest first
std::size_t keptCount = 0;


// Live blocks by address: a row adopting a block asks here whether it is
// one of these or a malloc block. Kept for the life of the process, so that
// no destructor at exit runs before a module unloaded later.
std::unordered_map<void*, ByteBlock>& liveByteBlocks() {
    static auto* blocks = new std::unordered_map<void*, ByteBlock>();
    return *blocks;
}

std::size_t liveHostByteBlocks = 0;

void* mapBytes(std::size_t length, std::size_t alignment) {
    const std::size_t extra = alignment > pageSize() ? alignment - pageSize() : 0;
    void* mapped = mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(mapped);
    char* aligned = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(start), alignment));
    if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
    char* end = start + length + extra;
    if (end > aligned + length) munmap(aligned + length, static_cast<std::size_t>(end - (aligned + length)));
    return aligned;
}

void dropKeptBlock(std::size_t index) {
    munmap(keptBlocks[index].block, keptBlocks[index].length);
    for (std::size_t i = index + 1; i < keptCount; ++i) keptBlocks[i - 1] = keptBlocks[i];
    --keptCount;
}

// A kept block of at least `length` bytes, the smallest, cleared for `size`
// bytes; pages beyond what the request rounds up to are given back, so a
// large block reused for a smaller value holds no more memory than a new one.
char* reuseKeptBlock(std::size_t size, std::size_t& length) {
    std::size_t best = keptCount;
    for (std::size_t i = 0; i < keptCount; ++i) {
        if (keptBlocks[i].length >= length && (best == keptCount || keptBlocks[i].length < keptBlocks[best].length)) {
            best = i;
        }
    }
    if (best == keptCount) return nullptr;
    const KeptBlock kept = keptBlocks[best];
    for (std::size_t i = best + 1; i < keptCount; ++i) keptBlocks[i - 1] = keptBlocks[i];
    --keptCount;
    const std::size_t needed = roundUp(size, kHugeBytes);
    if (kept.dirty > needed) madvise(kept.block + needed, kept.dirty - needed, MADV_DONTNEED);
    std::memset(kept.block, 0, std::min(size, kept.dirty));
    length = kept.length;
    return kept.block;
}


void keepOrUnmap(char* block, std::size_t length, std::size_t size) {
    const std::size_t dirty = std::min(length, roundUp(size, kHugeBytes));
    if (length < kHugeBytes || dirty > kKeptBytes) {
        munmap(block, length);
        return;
    }
    std::size_t keptBytes = dirty;
    for (std::size_t i = 0; i < keptCount; ++i) keptBytes += keptBlocks[i].dirty;
    while (keptCount > 0 && (keptCount == kKeptBlocks || keptBytes > kKeptBytes)) {
        keptBytes -= keptBlocks[keptCount - 1].dirty;
        dropKeptBlock(keptCount - 1);
    }
    for (std::size_t i = keptCount; i > 0; --i) keptBlocks[i] = keptBlocks[i - 1];
    keptBlocks[0] = KeptBlock{block, length, dirty};
    ++keptCount;
}

std::unordered_map<void*, ByteBlock>::iterator findByteBlock(void* block) { return liveByteBlocks().find(block); }

void releaseByteBlock(std::unordered_map<void*, ByteBlock>::iterator found) {
    char* block = static_cast<char*>(found->first);
    const ByteBlock info = found->second;
    liveByteBlocks().erase(found);
    if (info.fromHost) --liveHostByteBlocks;
    keepOrUnmap(block, info.length, info.size);
}

}  // namespace

void* allocateBlock(std::size_t size, bool zero) {
    BlockHeader* block;
    std::uint32_t sizeClass;
    if (size <= kSmallLimit) {
        sizeClass = size == 0 ? 0 : static_cast<std::uint32_t>((size - 1) / kGranule);
        const std::size_t capacity = (sizeClass + 1) * kGranule;
        block = static_cast<BlockHeader*>(carveBlock(sizeof(BlockHeader) + capacity));
        if (block == nullptr) return nullptr;
        if (reinterpret_cast<std::uintptr_t>(block) >> kAddressBits != 0) {
            uncarveBlock(block, sizeof(BlockHeader) + capacity);
            return nullptr;
        }
        poison(reinterpret_cast<char*>(block + 1) + size, capacity - size);
        if (zero) std::memset(block + 1, 0, size);
    } else {
        if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader)) return nullptr;
        void* raw = zero ? std::calloc(1, sizeof(BlockHeader) + size) : std::malloc(sizeof(BlockHeader) + size);
        if (raw == nullptr) return nullptr;
        if (reinterpret_cast<std::uintptr_t>(raw) >> kAddressBits != 0) {
            std::free(raw);
            return nullptr;
        }
        block = static_cast<BlockHeader*>(raw);
        sizeClass = kLargeClass;
    }
    // At the front of the call's list.
    BlockHeader* first = callBlocks.first;
    block->prevAndClass = std::uint64_t(sizeClass) << kLinkBits;
    block->nextAndState = std::uint64_t(kCallScoped) << kLinkBits | packLink(first);
    if (first != nullptr) setPrev(first, block);
    callBlocks.first = block;
    ++callBlocks.count;
    return block + 1;
}

// The C heap keeps up to 64 MiB of what a call released at its top for the
// next call, where it gave back all beyond 128 KiB: a million-element call
// frees a million small value blocks at its end, and the next one faulted
// them in again, 2,700 faults a call. Blocks up to 4 MiB come from the heap
// too (setting the first fixes the second, which would otherwise have grown
// with the blocks released; the module's values of 4 MiB and more are byte
// blocks of the host's).
void settleCHeap() {
#if defined(__GLIBC__)
    static bool settled = false;
    if (settled) return;
    settled = true;
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

// Under an address-space limit what is kept warm is room the next call
// lacks: after a call that ran out of memory, memory held for speed would
// make every later call of the process fail where a fresh one reads.
void releaseIdleMemory() {
    releaseIdleRegions();
    while (keptCount > 0) dropKeptBlock(keptCount - 1);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void releaseCallBlocks() {
    while (callBlocks.first != nullptr) releaseBlock(callBlocks.first);
}

// A zero-filled block of `size` bytes, registered as live; its mapping
// length is what the registry keeps.
void* allocBytes(std::size_t size, bool fromHost) {
    // Beyond a quarter of the address space no mapping succeeds, and
    // rounding up and aligning could wrap around.
    if (size > std::numeric_limits<std::size_t>::max() / 4) return nullptr;
    const bool huge = size >= kHugeBytes;
    std::size_t length = roundUp(size == 0 ? 1 : size, huge ? kHugeBytes : pageSize());
    void* block = nullptr;
    if (huge) {
        block = reuseKeptBlock(size, length);
        // Values of other sizes now: kept blocks would only hold memory.
        if (block == nullptr) {
            while (keptCount > 0) dropKeptBlock(keptCount - 1);
        }
    }
    if (block == nullptr) {
        block = mapBytes(length, huge ? kHugeBytes : pageSize());
        if (block == nullptr) return nullptr;
        if (huge) madvise(block, length, MADV_HUGEPAGE);
    }
    try {
        liveByteBlocks().emplace(block, ByteBlock{length, size, fromHost, false});
    } catch (...) {
        munmap(block, length);
        return nullptr;
    }
    if (fromHost) ++liveHostByteBlocks;
    return block;
}

ByteBlock* liveByteBlock(void* block) {
    auto found = findByteBlock(block);
    return found == liveByteBlocks().end() ? nullptr : &found->second;
}

void releaseBytes(void* block) {
    auto found = findByteBlock(block);
    if (found == liveByteBlocks().end()) hostMisuse("release of a byte block that is not live");
    releaseByteBlock(found);
}

}  // namespace hvrt

using namespace hvrt;

void* hstAllocBytes(std::size_t size) { return allocBytes(size, true); }

void hstFreeBytes(void* bytes) {
    if (bytes == nullptr) return;
    auto found = findByteBlock(bytes);
    if (found == liveByteBlocks().end() || !found->second.fromHost || found->second.adopted) {
        hostMisuse("hstFreeBytes of a block that is not a live block of hstAllocBytes");
    }
    releaseByteBlock(found);
}

void* hvMalloc(std::size_t size) {
    if (countRequest()) return nullptr;
    return allocateBlock(size, false);
}

void* hvCalloc(std::size_t count, std::size_t size) {
    if (countRequest()) return nullptr;
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    return allocateBlock(count * size, true);
}

void hvFree(void* block) {
    if (block == nullptr) return;
    releaseBlock(liveHeader(block, "hvFree of a block that is not live host memory"));
}

void hstMakeMemoryPersistent(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = liveHeader(block, "hstMakeMemoryPersistent of a block that is not live host memory");
    if (stateOf(header) == kPersistent) return;
    unlinkBlock(callBlocks, header);
    setState(header, kPersistent);
    linkBlock(persistentBlocks, header);
}

namespace hst {

MemoryCounts memoryCounts() {
    MemoryCounts counts;
    counts.callScoped = callBlocks.count;
    counts.persistent = persistentBlocks.count;
    counts.arrays = liveArrayCount();
    counts.byteBlocks = liveHostByteBlocks;
    return counts;
}

void failHostAllocationAt(long nth) { failingRequest = nth > 0 ? allocationRequests + nth : 0; }

long hostAllocationCount() { return allocationRequests; }

}  // namespace hst
