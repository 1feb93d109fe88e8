// The host runtime: host arrays, call-scoped and persistent host memory, the
// call boundary with its console, warnings and errors, and the accounting
// that tests read. Arrays, memory and the boundary share one file because
// the end of a call releases both the call's blocks and its loose arrays.
//
// The module makes about ten arrays and two host blocks per data element, so
// everything here is constant time per array or block: nodes come from a
// slab, small values live inside the node, blocks sit on intrusive lists and
// small blocks are reused from per-size free lists.
#include "host/host.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a compiler without __has_feature could not parse the inner line; GCC
// announces the sanitizer through __SANITIZE_ADDRESS__ instead, which is tested next.
#define TAGWALK_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAGWALK_HOST_ASAN 1
#endif
#ifdef TAGWALK_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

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

// Must run before the first read of a block or node taken off a free list, because the list link
// itself lies in the poisoned memory.
inline void unpoison(const void* address, std::size_t size) {
#ifdef TAGWALK_HOST_ASAN
    ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

// Thrown as a HostError, so runCall reports it under its own identifier instead of wrapping it as
// an internal error.
[[noreturn]] void outOfMemory(const char* operation, std::size_t bytes) {
    hst::Message message;
    message.identifier = "hst::outOfMemory";
    message.inserts = {msgkit::Insert{true, operation, 0},
                       msgkit::Insert{false, std::string(), static_cast<std::int64_t>(bytes)}};
    message.text = std::string("Out of memory in ") + operation + " (" + std::to_string(bytes) + " bytes).";
    throw hst::HostError{std::move(message)};
}

// Aborts instead of throwing: a bad pointer means the block lists can no longer be relied on, and
// an exception would let the process carry on with them.
[[noreturn]] void hostMisuse(const char* what) {
    std::fprintf(stderr, "host: %s\n", what);
    std::abort();
}

// ---------------------------------------------------------------------------
// The running call
// ---------------------------------------------------------------------------

struct CallScope {
    std::string console;
    std::vector<hst::Message> warnings;
    // Points at the list of the Module being called, so registrations outlive this scope, which
    // lives on the stack of runCall.
    std::vector<void (*)(void)>* atExit;
};

// None outside a call. It decides whether new arrays are tracked as loose, and whether printed
// text and warnings are recorded or go straight to stdout and stderr.
CallScope* currentCall = nullptr;

// ---------------------------------------------------------------------------
// Host memory blocks
// ---------------------------------------------------------------------------

enum BlockState : std::uint32_t {
    kCallScoped = 0x43414c4cu,  // "CALL"
    kPersistent = 0x50455253u,  // "PERS"
    kReleased = 0x46524545u,    // "FREE"
};

// 32 bytes, so the payload behind it keeps the 16-byte alignment of the
// chunk or of malloc.
struct BlockHeader {
    BlockHeader* prev;
    // Links the live list while the block is in use and the free list of its size class after
    // release; prev has no meaning on a free list.
    BlockHeader* next;
    std::uint32_t sizeClass;
    std::uint32_t state;
    std::size_t size;
};
static_assert(sizeof(BlockHeader) == 32, "block header keeps payloads 16-byte aligned");

// Attr records, names and dictionary entries are all well below 1 KiB; a
// class every 16 bytes wastes at most 15 bytes a block.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kSmallLimit = 1024;
// 64 classes: class c holds payloads of up to (c + 1) * 16 bytes, so class 0 ends at 16 and class
// 63 at 1024.
constexpr std::uint32_t kClassCount = kSmallLimit / kGranule;
// Lies outside the range of freeBlocks and marks a block that came from malloc or calloc and goes
// back with free.
constexpr std::uint32_t kLargeClass = 0xffffffffu;
constexpr std::size_t kBlockChunkSize = 256 * 1024;

struct BlockList {
    BlockHeader* first = nullptr;
    std::size_t count = 0;
};

BlockList callBlocks;
BlockList persistentBlocks;
BlockHeader* freeBlocks[kClassCount] = {};

// Chunks carved into small blocks; never returned, only reused. Each chunk
// starts with the link to the previous one, which keeps them all reachable.
void* blockChunks = nullptr;
// The unused rest of the newest chunk runs from chunkCursor to chunkEnd.
char* chunkCursor = nullptr;
char* chunkEnd = nullptr;

// A running total that is never reset; failingRequest holds an absolute position in this count,
// with 0 for off.
long allocationRequests = 0;
long failingRequest = 0;

// Goes by the block's current state, so it has to be asked before the state is changed; a released
// block is on neither list.
BlockList& listOf(const BlockHeader* block) {
    return block->state == kPersistent ? persistentBlocks : callBlocks;
}

void linkBlock(BlockList& list, BlockHeader* block) {
    block->prev = nullptr;
    block->next = list.first;
    if (list.first != nullptr) list.first->prev = block;
    list.first = block;
    ++list.count;
}

void unlinkBlock(BlockList& list, BlockHeader* block) {
    if (block->prev != nullptr) block->prev->next = block->next;
    else list.first = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    --list.count;
}

// Each caller's size is a multiple of 16 (a 32-byte header plus a capacity in whole granules),
// which keeps the cursor 16-byte aligned. The largest request is 32 + 1024 = 1056 bytes, so a new
// chunk can always serve it. When the current chunk is too short its tail is abandoned.
void* carve(std::size_t bytes) {
    if (chunkCursor == nullptr || static_cast<std::size_t>(chunkEnd - chunkCursor) < bytes) {
        void* chunk = nullptr;
        if (posix_memalign(&chunk, 64, kBlockChunkSize) != 0) return nullptr;
        *static_cast<void**>(chunk) = blockChunks;
        blockChunks = chunk;
        // The chain link needs only one pointer, but 64 bytes are set aside for it so that the
        // first block starts on a cache line.
        chunkCursor = static_cast<char*>(chunk) + 64;
        chunkEnd = static_cast<char*>(chunk) + kBlockChunkSize;
    }
    void* out = chunkCursor;
    chunkCursor += bytes;
    return out;
}

// Returns none on failure and leaves it to the caller to raise or pass that on. The block starts
// out call-scoped. It does not count towards fault injection; hvMalloc and hvCalloc do that before
// they come here.
void* allocateBlock(std::size_t size, bool zero) {
    BlockHeader* block;
    if (size <= kSmallLimit) {
        // Sizes 1 to 16 give class 0, 17 gives 1 and 1024 gives 63. Zero is handled apart because
        // size - 1 would wrap around; it still gets a block with an address of its own.
        std::uint32_t sizeClass = size == 0 ? 0 : static_cast<std::uint32_t>((size - 1) / kGranule);
        std::size_t capacity = (sizeClass + 1) * kGranule;
        block = freeBlocks[sizeClass];
        if (block != nullptr) {
            unpoison(block, sizeof(BlockHeader) + capacity);
            freeBlocks[sizeClass] = block->next;
        } else {
            block = static_cast<BlockHeader*>(carve(sizeof(BlockHeader) + capacity));
            if (block == nullptr) return nullptr;
        }
        block->sizeClass = sizeClass;
        // The slack behind the requested size is poisoned too: a request of 20 bytes has a
        // capacity of 32, and the last 12 are off limits, so a small overrun is caught under
        // AddressSanitizer.
        poison(reinterpret_cast<char*>(block + 1) + size, capacity - size);
        // A block from a free list still holds its former contents, so clearing cannot be skipped
        // here; for large blocks calloc does it.
        if (zero) std::memset(block + 1, 0, size);
    } else {
        // Without this test the sum with the header could wrap to a tiny size and the allocation
        // would succeed with far too little room.
        if (size > std::numeric_limits<std::size_t>::max() - sizeof(BlockHeader)) return nullptr;
        void* raw = zero ? std::calloc(1, sizeof(BlockHeader) + size) : std::malloc(sizeof(BlockHeader) + size);
        if (raw == nullptr) return nullptr;
        block = static_cast<BlockHeader*>(raw);
        block->sizeClass = kLargeClass;
    }
    block->size = size;
    block->state = kCallScoped;
    linkBlock(callBlocks, block);
    return block + 1;
}

void releaseBlock(BlockHeader* block) {
    // Unlinking comes first because listOf needs the live state and the links are about to be
    // reused.
    unlinkBlock(listOf(block), block);
    block->state = kReleased;
    if (block->sizeClass == kLargeClass) {
        std::free(block);
        return;
    }
    block->next = freeBlocks[block->sizeClass];
    freeBlocks[block->sizeClass] = block;
    // Poisoning is last, after the free-list link has been written into the header. The capacity
    // is computed from the size class, so it covers the same range that allocateBlock unpoisons.
    poison(block, sizeof(BlockHeader) + (block->sizeClass + 1) * kGranule);
}

// Steps back from the payload to its header and accepts call-scoped and persistent blocks alike. A
// small block released twice is recognised while it waits on its free list, because its header
// still says kReleased.
BlockHeader* liveHeader(void* block, const char* operation) {
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->state != kCallScoped && header->state != kPersistent) hostMisuse(operation);
    return header;
}

// True when this request is the one fault injection was told to fail.
bool countRequest() {
    ++allocationRequests;
    if (failingRequest != 0 && allocationRequests == failingRequest) {
        // Switched off as it fires, so one injected failure hits one request and later ones
        // succeed.
        failingRequest = 0;
        return true;
    }
    return false;
}

void releaseCallBlocks() {
    while (callBlocks.first != nullptr) releaseBlock(callBlocks.first);
}

// ---------------------------------------------------------------------------
// Field-name sets of struct arrays
// ---------------------------------------------------------------------------

// Almost every struct array of a parse has the same nine fields, so a set is
// made once and shared; the names given at its creation are remembered so
// that hvSetField with the same literal finds its field by address.
// Sets are kept for the life of the process on a plain list, so that no
// destructor at exit runs before a module unloaded later.
struct FieldSet {
    int count;
    // Own copies of the names; a field's number is its position here and in callerNames.
    std::vector<std::string> names;
    // Used for address comparison only and never dereferenced, since the caller's strings may be
    // gone by then.
    std::vector<const char*> callerNames;
    FieldSet* next;
};

FieldSet* fieldSets = nullptr;
// The set used most recently, tried first so that a run of equal struct arrays needs no walk over
// the list.
FieldSet* lastFieldSet = nullptr;

// Order counts: the same names in another order make a different set, because field numbers are
// positions.
bool sameNames(const FieldSet* set, int count, const char** names) {
    if (set->count != count) return false;
    for (int i = 0; i < count; ++i) {
        if (set->names[static_cast<std::size_t>(i)] != names[i]) return false;
    }
    return true;
}

// Equal name lists yield the same pointer. The addresses remembered are those of the first
// creation; an equal list from other addresses shares the set, and its lookups go through the
// comparison by text.
FieldSet* internFieldSet(int count, const char** names) {
    if (lastFieldSet != nullptr && sameNames(lastFieldSet, count, names)) return lastFieldSet;
    for (FieldSet* set = fieldSets; set != nullptr; set = set->next) {
        if (sameNames(set, count, names)) {
            lastFieldSet = set;
            return set;
        }
    }
    FieldSet* set = new FieldSet{count, {}, {}, fieldSets};
    for (int i = 0; i < count; ++i) {
        set->names.emplace_back(names[i]);
        set->callerNames.push_back(names[i]);
    }
    fieldSets = set;
    lastFieldSet = set;
    return set;
}

// Looks by address first, then by text. An address match is still confirmed with strcmp, because a
// caller may have reused the same buffer for another name. Returns -1 when the name is absent.
int findField(const FieldSet* set, const char* name) {
    for (int f = 0; f < set->count; ++f) {
        if (set->callerNames[static_cast<std::size_t>(f)] == name) {
            if (std::strcmp(set->names[static_cast<std::size_t>(f)].c_str(), name) == 0) return f;
            // The address is known but its text has changed, so only the search by text can
            // answer.
            break;
        }
    }
    for (int f = 0; f < set->count; ++f) {
        const std::string& candidate = set->names[static_cast<std::size_t>(f)];
        // Comparing first characters avoids most strcmp calls. It works for empty names as well,
        // whose first character is the terminator.
        if (candidate[0] == name[0] && std::strcmp(candidate.c_str(), name) == 0) return f;
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host arrays
// ---------------------------------------------------------------------------

enum class Storage : std::uint8_t {
    Inline,   // inside the node
    Heap,     // posix_memalign, released with free
    Mapped,   // anonymous mapping of mappedBytes(array)
    Adopted,  // the module's malloc block, released with free
};

// Two cache lines: the bookkeeping, then 64 bytes of inline storage, which
// holds every scalar, short text and small value of a parse.
struct alignas(64) hvArray {
    hvArray* prev;  // links in the loose list while tracked; the work list
    hvArray* next;  // while destroyed; the free list while unused
    std::size_t rows;
    std::size_t cols;
    // The first element. For inline storage it points into this very node, so a node must not be
    // copied or moved bytewise.
    void* data;
    // What releaseStorage gives back; none for inline storage. It may differ from data for an
    // adopted row, whose bytes can start inside the block.
    void* block;
    // Set for struct arrays and none for others; shared, so it is not released with the array.
    FieldSet* fields;
    hvClassID classId;
    Storage storage;
    // True exactly while the array is on the loose list, which means that neither a struct array
    // nor the host program owns it.
    bool tracked;
    alignas(64) unsigned char inlineBytes[64];
};
static_assert(sizeof(hvArray) == 128, "an array node is two cache lines");

namespace {

constexpr std::size_t kInlineBytes = sizeof(hvArray::inlineBytes);
constexpr std::size_t kMapThreshold = std::size_t(1) << 20;
constexpr std::size_t kArrayChunkNodes = 512;

hvArray* freeArrays = nullptr;
void* arrayChunks = nullptr;
std::size_t liveArrays = 0;
// Arrays made during the running call that no struct array owns yet.
hvArray* looseFirst = nullptr;

// A struct array is counted in slots, one pointer per field of each element, so its callers
// multiply by the field count themselves.
std::size_t elementBytes(hvClassID classId) {
    switch (classId) {
        case HV_CLASS_DOUBLE: return sizeof(double);
        case HV_CLASS_STRUCT: return sizeof(hvArray*);
        default: return 1;
    }
}

// The product is not checked here; the matrix constructors refuse rows x cols that would overflow,
// and the other arrays have a single row.
std::size_t elementCount(const hvArray* array) { return array->rows * array->cols; }

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds to the next multiple, so 65 with 64 gives 128 and 64 stays 64. The multiple must not be
// zero.
std::size_t roundUp(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// The mapping's length is not stored but worked out again from the shape, so rows, cols, class and
// fields of a mapped array must stay as they were when it was made. With nine fields, 1000 x 200
// elements take 1,800,000 slots or 14,400,000 bytes, which 4096-byte pages round up to 14,401,536.
std::size_t mappedBytes(const hvArray* array) {
    std::size_t slots = elementCount(array);
    if (array->classId == HV_CLASS_STRUCT) slots *= static_cast<std::size_t>(array->fields->count);
    return roundUp(slots * elementBytes(array->classId), pageSize());
}

void track(hvArray* array) {
    array->tracked = true;
    array->prev = nullptr;
    array->next = looseFirst;
    if (looseFirst != nullptr) looseFirst->prev = array;
    looseFirst = array;
}

// Does nothing for an array that is not loose, so callers need not know whether it has an owner.
void untrack(hvArray* array) {
    if (!array->tracked) return;
    if (array->prev != nullptr) array->prev->next = array->next;
    else looseFirst = array->next;
    if (array->next != nullptr) array->next->prev = array->prev;
    array->tracked = false;
}

// Allocates 513 places of 128 bytes for 512 usable nodes. Raises on failure, so newArray can count
// on a non-empty free list afterwards.
void refillArrays() {
    void* chunk = nullptr;
    if (posix_memalign(&chunk, 64, (kArrayChunkNodes + 1) * sizeof(hvArray)) != 0) {
        outOfMemory("host array", sizeof(hvArray));
    }
    // The first node's place holds the chunk chain, which keeps every chunk
    // reachable for leak checkers.
    *static_cast<void**>(chunk) = arrayChunks;
    arrayChunks = chunk;
    hvArray* nodes = static_cast<hvArray*>(chunk) + 1;
    for (std::size_t i = 0; i < kArrayChunkNodes; ++i) {
        nodes[i].next = freeArrays;
        freeArrays = &nodes[i];
        // The link has to be written before the node is poisoned.
        poison(&nodes[i], sizeof(hvArray));
    }
}

// A node whose storage is its inline buffer; tracked when made by the module
// during a call.
hvArray* newArray(hvClassID classId, std::size_t rows, std::size_t cols, bool trackIt) {
    // The storage is left uncleared, and it is right only for up to 64 bytes: a caller that needs
    // more must replace data, block and storage before the array is used.
    if (freeArrays == nullptr) refillArrays();
    hvArray* array = freeArrays;
    unpoison(array, sizeof(hvArray));
    freeArrays = array->next;
    array->rows = rows;
    array->cols = cols;
    array->data = array->inlineBytes;
    array->block = nullptr;
    array->fields = nullptr;
    array->classId = classId;
    array->storage = Storage::Inline;
    array->tracked = false;
    ++liveArrays;
    if (trackIt) track(array);
    return array;
}

// Has to run while the node is intact, since the length of a mapping is computed from its shape
// and fields.
void releaseStorage(hvArray* array) {
    switch (array->storage) {
        case Storage::Inline: break;
        case Storage::Heap:
        case Storage::Adopted: std::free(array->block); break;
        case Storage::Mapped: munmap(array->block, mappedBytes(array)); break;
    }
}

// Releases this node alone. The caller must have taken it off the loose list and dealt with its
// children, because the next link is overwritten here.
void freeNode(hvArray* array) {
    releaseStorage(array);
    array->next = freeArrays;
    freeArrays = array;
    poison(array, sizeof(hvArray));
    --liveArrays;
}

// Gives the array `count` elements of storage: inline when they fit, a
// fresh anonymous mapping when large, so that pages never written cost
// nothing. Zero-filled when asked. Releases the node when out of memory.
void giveStorage(hvArray* array, std::size_t count, bool zero, const char* operation) {
    std::size_t size = elementBytes(array->classId);
    // Compares by division, as the product itself could wrap. A count of 0 is let through and ends
    // up inline.
    if (count != 0 && size > std::numeric_limits<std::size_t>::max() / count) {
        untrack(array);
        freeNode(array);
        outOfMemory(operation, std::numeric_limits<std::size_t>::max());
    }
    std::size_t bytes = count * size;
    // Eight doubles (64 bytes) stay in the node; nine (72 bytes) go to the heap, rounded up to
    // 128.
    if (bytes <= kInlineBytes) {
        if (zero) std::memset(array->inlineBytes, 0, bytes);
        return;
    }
    void* memory = nullptr;
    if (bytes < kMapThreshold) {
        if (posix_memalign(&memory, 64, roundUp(bytes, 64)) != 0) memory = nullptr;
        if (memory != nullptr && zero) std::memset(memory, 0, bytes);
        array->storage = Storage::Heap;
    } else {
        std::size_t length = roundUp(bytes, pageSize());
        // Anonymous pages read as zero, so this branch meets a request for zeroed storage without
        // a memset.
        memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            memory = nullptr;
        } else {
            // Only advice: the result is ignored because the mapping works the same when the
            // kernel declines.
            madvise(memory, length, MADV_HUGEPAGE);
        }
        array->storage = Storage::Mapped;
    }
    if (memory == nullptr) {
        // Back to Inline before the node is released, since there is no block yet and
        // releaseStorage would otherwise try to unmap one.
        array->storage = Storage::Inline;
        untrack(array);
        freeNode(array);
        outOfMemory(operation, bytes);
    }
    array->data = memory;
    array->block = memory;
}

// Releases an array and all it owns with an explicit work list threaded
// through the nodes' own links (owned children are never on the loose list),
// so a tree millions of levels deep needs neither stack nor allocation.
void destroyTree(hvArray* root) {
    if (root == nullptr) return;
    untrack(root);
    root->next = nullptr;
    hvArray* work = root;
    while (work != nullptr) {
        hvArray* array = work;
        // The next item is read before children are pushed and the node is released, both of which
        // change the links.
        work = array->next;
        if (array->classId == HV_CLASS_STRUCT) {
            hvArray** slots = static_cast<hvArray**>(array->data);
            std::size_t count = elementCount(array) * static_cast<std::size_t>(array->fields->count);
            for (std::size_t i = 0; i < count; ++i) {
                hvArray* child = slots[i];
                if (child == nullptr) continue;
                untrack(child);
                // Children go to the front of the work list. A root with fields A and B leaves B,
                // then A, and B's own children are handled before A. Unset fields were skipped
                // above.
                child->next = work;
                work = child;
            }
        }
        freeNode(array);
    }
}

void releaseLooseArrays() {
    while (looseFirst != nullptr) destroyTree(looseFirst);
}

// The length is passed separately, so text with embedded NULs is kept whole. The terminator is not
// part of cols, but it counts for the storage: 63 characters fit in the node, while 64 need 65
// bytes and go to the heap.
hvArray* makeText(const char* text, std::size_t length, bool trackIt) {
    hvArray* array = newArray(HV_CLASS_CHAR, 1, length, trackIt);
    // One more byte than the elements: the text stays NUL-terminated.
    if (length + 1 > kInlineBytes) {
        void* memory = nullptr;
        if (posix_memalign(&memory, 64, roundUp(length + 1, 64)) != 0) {
            untrack(array);
            freeNode(array);
            outOfMemory("hvCreateString", length + 1);
        }
        array->storage = Storage::Heap;
        array->data = memory;
        array->block = memory;
    }
    std::memcpy(array->data, text, length);
    static_cast<char*>(array->data)[length] = '\0';
    return array;
}

hvArray* makeDoubleScalar(double value, bool trackIt) {
    hvArray* array = newArray(HV_CLASS_DOUBLE, 1, 1, trackIt);
    std::memcpy(array->data, &value, sizeof value);
    return array;
}

bool isStruct(const hvArray* array) { return array != nullptr && array->classId == HV_CLASS_STRUCT; }

hst::Message internalError(const std::string& what) {
    hst::Message message;
    message.identifier = "hst::internalError";
    message.inserts = {msgkit::Insert{true, what, 0}};
    message.text = "Internal error in the module: " + what;
    return message;
}

// The call boundary shared by Module::call and Module::run.
hst::CallResult runCall(std::vector<void (*)(void)>* atExit, const std::function<void()>& body, hvArray** plhs,
                        int nlhs) {
    // There is one current call and one loose list, so calls cannot nest. The refusal comes before
    // any state is touched, which leaves the outer call as it was.
    if (currentCall != nullptr) throw std::logic_error("host: a module call is already running");
    CallScope scope;
    scope.atExit = atExit;
    currentCall = &scope;
    hst::CallResult result;
    try {
        body();
        result.ok = true;
    } catch (const hst::HostError& error) {
        // HostError is not derived from std::exception, so it needs its own handler, which keeps
        // the message the module raised.
        result.error = error.message;
    } catch (const std::exception& error) {
        result.error = internalError(error.what());
    } catch (...) {
        result.error = internalError("an exception of unknown type");
    }
    // From here on new arrays would be untracked and messages would no longer reach the scope.
    currentCall = nullptr;
    if (result.ok) {
        // An output must be an array the module made in this call and left
        // loose; anything else is owned already, and storing it would free
        // it twice.
        for (int i = 0; i < nlhs && result.ok; ++i) {
            if (plhs[i] == nullptr) continue;
            // All outputs are checked before the first is taken. If the second is bad, or is the
            // same array as the first, both are still loose and are released below with the rest.
            if (!plhs[i]->tracked || (i > 0 && plhs[i] == plhs[0])) {
                result.ok = false;
                result.error = internalError("output " + std::to_string(i + 1) + " is not a new array of its own");
            }
        }
        for (int i = 0; i < nlhs && result.ok; ++i) {
            if (plhs[i] == nullptr) continue;
            // Off the loose list before the result owns it; otherwise releaseLooseArrays would
            // destroy the array the caller is about to receive.
            untrack(plhs[i]);
            result.outputs[i].reset(plhs[i]);
        }
    }
    // Runs after success and failure alike. After a failure this also destroys arrays the module
    // had already stored as outputs.
    releaseLooseArrays();
    releaseCallBlocks();
    // Console text and warnings are handed over for failed calls too.
    result.console = std::move(scope.console);
    result.warnings = std::move(scope.warnings);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// What a module may call
// ---------------------------------------------------------------------------

char* hvArrayToString(const hvArray* array) {
    const char* text = "";
    std::size_t length = 0;
    if (array != nullptr && array->classId == HV_CLASS_CHAR) {
        text = static_cast<const char*>(array->data);
        length = elementCount(array);
    }
    // Goes to allocateBlock directly, so this request is not counted and cannot be failed by fault
    // injection. One extra byte means that even empty text gets a block holding its terminator.
    char* copy = static_cast<char*>(allocateBlock(length + 1, false));
    if (copy == nullptr) outOfMemory("hvArrayToString", length + 1);
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

double hvGetScalar(const hvArray* array) {
    if (array == nullptr || elementCount(array) == 0) return 0;
    switch (array->classId) {
        case HV_CLASS_DOUBLE: return static_cast<const double*>(array->data)[0];
        case HV_CLASS_LOGICAL:
        case HV_CLASS_UINT8:
        // Read as unsigned, so a byte gives 0 to 255 and never a negative number.
        case HV_CLASS_CHAR: return static_cast<const unsigned char*>(array->data)[0];
        default: return 0;
    }
}

// Strict about class and shape: a double 1 or a 1x2 logical array gives false.
bool hvIsLogicalScalarTrue(const hvArray* array) {
    return array != nullptr && array->classId == HV_CLASS_LOGICAL && array->rows == 1 && array->cols == 1 &&
           static_cast<const unsigned char*>(array->data)[0] != 0;
}

bool hvIsEmpty(const hvArray* array) { return array == nullptr || elementCount(array) == 0; }

std::size_t hvGetNumberOfElements(const hvArray* array) { return array == nullptr ? 0 : elementCount(array); }

double* hvGetPr(const hvArray* array) {
    if (array == nullptr || array->classId != HV_CLASS_DOUBLE) return nullptr;
    return static_cast<double*>(array->data);
}

void* hvGetData(const hvArray* array) {
    // A struct array's storage is refused because its slots own their arrays, and writing there
    // would bypass the ownership rules of hvSetField.
    if (array == nullptr || array->classId == HV_CLASS_STRUCT) return nullptr;
    return array->data;
}

hvArray* hvCreateStructMatrix(std::size_t rows, std::size_t cols, int fieldCount, const char** fieldNames) {
    if (fieldCount < 0) fieldCount = 0;
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) {
        outOfMemory("hvCreateStructMatrix", std::numeric_limits<std::size_t>::max());
    }
    FieldSet* fields = internFieldSet(fieldCount, fieldNames);
    // Outside a call the array is not tracked, and whoever made it has to destroy it.
    hvArray* array = newArray(HV_CLASS_STRUCT, rows, cols, currentCall != nullptr);
    array->fields = fields;
    // One slot for each field of each element. They must start as zero because a null slot means
    // an unset field, which destroyTree skips and hvSetField replaces. The fields are set on the
    // line before, since releasing a mapped struct array needs their count.
    giveStorage(array, rows * cols * static_cast<std::size_t>(fieldCount), true, "hvCreateStructMatrix");
    return array;
}

void hvSetField(hvArray* structArray, std::size_t index, const char* fieldName, hvArray* value) {
    // An array stored in itself would form an ownership cycle, so the call is ignored.
    if (value == structArray) return;
    int field = -1;
    if (isStruct(structArray) && fieldName != nullptr && index < elementCount(structArray)) {
        field = findField(structArray->fields, fieldName);
    }
    if (field < 0) {
        // The value is consumed even when the field, index or struct array is not valid, so after
        // either outcome the caller no longer owns it.
        destroyTree(value);
        return;
    }
    // The fields of one element lie side by side: with nine fields, field 4 of element 2 is slot 2
    // * 9 + 4 = 22.
    hvArray*& slot = static_cast<hvArray**>(
        structArray->data)[index * static_cast<std::size_t>(structArray->fields->count) + static_cast<std::size_t>(field)];
    // Storing the same value again must stop here, or destroying the old value would free the one
    // just stored.
    if (slot == value) return;
    // Ownership passes from the call to the struct array. If it stayed loose, the end of the call
    // would destroy it while the slot still pointed to it.
    if (value != nullptr) untrack(value);
    hvArray* old = slot;
    slot = value;
    destroyTree(old);
}

hvArray* hvCreateString(const char* text) {
    if (text == nullptr) text = "";
    return makeText(text, std::strlen(text), currentCall != nullptr);
}

hvArray* hvCreateDoubleScalar(double value) { return makeDoubleScalar(value, currentCall != nullptr); }

hvArray* hvCreateNumericMatrix(std::size_t rows, std::size_t cols, hvClassID classId, hvComplexity complexity) {
    if ((classId != HV_CLASS_UINT8 && classId != HV_CLASS_DOUBLE) || complexity != HV_REAL) {
        hst::Message message;
        message.identifier = "hst::unsupportedClass";
        message.inserts = {msgkit::Insert{false, std::string(), classId},
                           msgkit::Insert{false, std::string(), complexity}};
        message.text = "hvCreateNumericMatrix supports real uint8 and double arrays only (class " +
                       std::to_string(classId) + ", complexity " + std::to_string(complexity) + ").";
        throw hst::HostError{std::move(message)};
    }
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols) {
        outOfMemory("hvCreateNumericMatrix", std::numeric_limits<std::size_t>::max());
    }
    hvArray* array = newArray(classId, rows, cols, currentCall != nullptr);
    giveStorage(array, rows * cols, true, "hvCreateNumericMatrix");
    return array;
}

// Copies nothing. If no node can be had, newArray raises before the block is recorded, so it still
// belongs to the caller. Destroying the array passes mallocBlock, not bytes, to free().
hvArray* hvCreateUint8RowAdopt(void* bytes, std::size_t count, void* mallocBlock) {
    hvArray* array = newArray(HV_CLASS_UINT8, 1, count, currentCall != nullptr);
    array->storage = Storage::Adopted;
    array->data = bytes;
    array->block = mallocBlock;
    return array;
}

void* hvMalloc(std::size_t size) {
    // The request is counted before it is tried, so the count includes requests that fail.
    if (countRequest()) return nullptr;
    return allocateBlock(size, false);
}

void* hvCalloc(std::size_t count, std::size_t size) {
    if (countRequest()) return nullptr;
    // A product that would wrap is answered with none, as for exhausted memory.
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
    // A second call for the same block changes nothing.
    if (header->state == kPersistent) return;
    unlinkBlock(callBlocks, header);
    // State and list have to change together, since listOf later uses the state to find the list
    // to unlink from.
    header->state = kPersistent;
    linkBlock(persistentBlocks, header);
}

int hstPrintf(const char* format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The first vsnprintf consumes its argument list, and a text too long for the buffer is
    // formatted a second time from this copy.
    va_copy(again, arguments);
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length >= 0) {
        // The length vsnprintf reports is that of the full text, even when cut off: up to 255
        // characters fit in the buffer beside the terminator.
        std::size_t size = static_cast<std::size_t>(length);
        if (currentCall == nullptr) {
            if (size < sizeof buffer) {
                std::fwrite(buffer, 1, size, stdout);
            } else {
                std::string text(size + 1, '\0');
                std::vsnprintf(&text[0], size + 1, format, again);
                std::fwrite(text.data(), 1, size, stdout);
            }
        } else if (size < sizeof buffer) {
            currentCall->console.append(buffer, size);
        } else {
            std::string& console = currentCall->console;
            std::size_t start = console.size();
            // One byte more than the text, for the terminator vsnprintf writes, and cut off again
            // afterwards. With 10 characters present and 300 new ones, the string grows to 311 and
            // ends at 310.
            console.resize(start + size + 1);
            std::vsnprintf(&console[start], size + 1, format, again);
            console.resize(start + size);
        }
    }
    va_end(again);
    return length;
}

// Returns -1 outside a call, where there is no module to register with. A function registered
// twice runs once and keeps its first place in the order.
int hstAtExit(void (*function)(void)) {
    if (currentCall == nullptr || currentCall->atExit == nullptr || function == nullptr) return -1;
    std::vector<void (*)(void)>& registered = *currentCall->atExit;
    for (auto* known : registered) {
        if (known == function) return 0;
    }
    registered.push_back(function);
    return 0;
}

void hvErrMsgId(const msgkit::BaseMsgID& message) {
    // Copies identifier, inserts and text into the exception, so the report does not depend on the
    // message object, which may be destroyed by the unwinding.
    throw hst::HostError{hst::Message{message.identifier(), message.inserts(), message.text()}};
}

void hvWarningMsgId(const msgkit::BaseMsgID& message) {
    if (currentCall != nullptr) {
        currentCall->warnings.push_back(hst::Message{message.identifier(), message.inserts(), message.text()});
        return;
    }
    std::fprintf(stderr, "Warning: %s [%s]\n", message.text().c_str(), message.identifier().c_str());
}

// ---------------------------------------------------------------------------
// What a host program uses
// ---------------------------------------------------------------------------
namespace hst {

void ArrayDeleter::operator()(hvArray* array) const { destroyTree(array); }

// Arrays made by these helpers are never tracked, so the end of a call leaves them alone and the
// ArrayPtr is their one owner.
ArrayPtr makeString(const std::string& text) { return ArrayPtr(makeText(text.data(), text.size(), false)); }

ArrayPtr makeDouble(double value) { return ArrayPtr(makeDoubleScalar(value, false)); }

ArrayPtr makeDoubleRow(const std::vector<double>& values) {
    hvArray* array = newArray(HV_CLASS_DOUBLE, 1, values.size(), false);
    // Not zeroed, since the copy below overwrites every element.
    giveStorage(array, values.size(), false, "makeDoubleRow");
    if (!values.empty()) std::memcpy(array->data, values.data(), values.size() * sizeof(double));
    return ArrayPtr(array);
}

ArrayPtr makeLogical(bool value) {
    hvArray* array = newArray(HV_CLASS_LOGICAL, 1, 1, false);
    array->inlineBytes[0] = value ? 1 : 0;
    return ArrayPtr(array);
}

void destroyArray(hvArray* array) { destroyTree(array); }

hvClassID classOf(const hvArray* array) { return array == nullptr ? HV_CLASS_UNKNOWN : array->classId; }

std::size_t rowsOf(const hvArray* array) { return array == nullptr ? 0 : array->rows; }

std::size_t colsOf(const hvArray* array) { return array == nullptr ? 0 : array->cols; }

int fieldCount(const hvArray* array) { return isStruct(array) ? array->fields->count : 0; }

const char* fieldName(const hvArray* array, int field) {
    if (!isStruct(array) || field < 0 || field >= array->fields->count) return nullptr;
    // The pointer outlives the array, because field sets are kept for the life of the process.
    return array->fields->names[static_cast<std::size_t>(field)].c_str();
}

int fieldNumber(const hvArray* array, const char* name) {
    if (!isStruct(array) || name == nullptr) return -1;
    return findField(array->fields, name);
}

const hvArray* fieldAt(const hvArray* array, std::size_t index, int field) {
    if (!isStruct(array) || field < 0 || field >= array->fields->count || index >= elementCount(array)) {
        return nullptr;
    }
    // The slot itself may be null, so none can mean an unset field as well as a bad index or
    // field.
    return static_cast<hvArray* const*>(
        array->data)[index * static_cast<std::size_t>(array->fields->count) + static_cast<std::size_t>(field)];
}

std::string textOf(const hvArray* array) {
    if (array == nullptr || array->classId != HV_CLASS_CHAR) return std::string();
    return std::string(static_cast<const char*>(array->data), elementCount(array));
}

CallResult Module::call(const std::vector<const hvArray*>& arguments) {
    if (entry_ == nullptr) throw std::logic_error("host: call of a module that is not loaded");
    // Starting from none lets runCall tell an output the module did not set from one it did.
    hvArray* plhs[2] = {nullptr, nullptr};
    // A copy, because the entry point takes a pointer to non-const handles, which the const
    // argument vector cannot give.
    std::vector<const hvArray*> prhs(arguments);
    hstEntryPoint entry = entry_;
    return runCall(
        &atExit_, [&] { entry(2, plhs, static_cast<int>(prhs.size()), prhs.data()); }, plhs, 2);
}

// With no outputs expected, the null plhs is never read; arrays the body leaves loose are
// destroyed.
CallResult Module::run(const std::function<void()>& body) { return runCall(&atExit_, body, nullptr, 0); }

MemoryCounts memoryCounts() {
    MemoryCounts counts;
    counts.callScoped = callBlocks.count;
    counts.persistent = persistentBlocks.count;
    // Counts every live node, including those nested in struct arrays and those the host program
    // made itself.
    counts.arrays = liveArrays;
    return counts;
}

// Turns a relative position into an absolute one: after 10 requests, nth = 1 stores 11, which the
// next request reaches because countRequest increments before it compares. Zero or a negative
// number turns the injection off.
void failHostAllocationAt(long nth) { failingRequest = nth > 0 ? allocationRequests + nth : 0; }

long hostAllocationCount() { return allocationRequests; }

}  // namespace hst
