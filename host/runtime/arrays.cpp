// Host arrays: the nodes, the field-name sets of struct arrays, what a
// module may call to make, fill and read arrays, and what a host program
// uses to make and inspect them.
//
// The module makes about ten arrays per data element, so everything here is
// constant time per array: nodes and their small values are carved in order
// from chunks (chunks.cpp).
#include "host/runtime/runtime.h"


#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace hvrt {

// ---------------------------------------------------------------------------
// Field-name sets of struct arrays
// ---------------------------------------------------------------------------

// Almost every struct array of a parse has the same nine fields, so a set is
// made once and shared. Sets are kept for the life of the process on a plain
// list, so that no destructor at exit runs before a module unloaded later.
struct FieldSet {
    int count;
    std::vector<std::string> names;
    FieldSet* next;
    // Fields are mostly set in order: the one after the last found comes
    // first.
    int hint;
};

namespace {

// Field names are a few bytes long; an inline loop beats a call to strcmp
// nine times an element.
inline bool sameText(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

FieldSet* fieldSets = nullptr;
FieldSet* lastFieldSet = nullptr;

// Up to and including each NUL, so a name that is longer or shorter than
// the set's differs; the first difference ends the loop, so a shorter name
// is never read past its own NUL.
bool sameNames(const FieldSet* set, int count, const char** names) {
    if (set->count != count) return false;
    for (int i = 0; i < count; ++i) {
        const std::string& mine = set->names[static_cast<std::size_t>(i)];
        const char* theirs = names[i];
        for (std::size_t k = 0, n = mine.size(); k <= n; ++k) {
            if (theirs[k] != mine[k]) return false;
        }
    }
    return true;
}

FieldSet* findOrMakeFieldSet(int count, const char** names) {
    if (lastFieldSet != nullptr && sameNames(lastFieldSet, count, names)) return lastFieldSet;
    for (FieldSet* set = fieldSets; set != nullptr; set = set->next) {
        if (sameNames(set, count, names)) {
            lastFieldSet = set;
            return set;
        }
    }
    FieldSet* set = new FieldSet{count, {}, fieldSets, 0};
    for (int i = 0; i < count; ++i) set->names.emplace_back(names[i]);
    fieldSets = set;
    lastFieldSet = set;
    return set;
}

// The name is always compared as text, never trusted by its address: a
// caller may pass a buffer that since holds another name.
int findField(FieldSet* set, const char* name) {
    const std::size_t count = static_cast<std::size_t>(set->count);
    std::size_t found = count;
    const std::size_t hint = static_cast<std::size_t>(set->hint);
    if (hint < count && sameText(set->names[hint].c_str(), name)) {
        found = hint;
    } else {
        for (std::size_t f = 0; f < count && found == count; ++f) {
            if (sameText(set->names[f].c_str(), name)) found = f;
        }
        if (found == count) return -1;
    }
    set->hint = static_cast<int>(found + 1 == count ? 0 : found + 1);
    return static_cast<int>(found);
}

}  // namespace
}  // namespace hvrt

using hvrt::FieldSet;

// ---------------------------------------------------------------------------
// Host arrays
// ---------------------------------------------------------------------------

enum class Storage : std::uint8_t {
    Inline,   // inside the node, or in the lines carved with it
    Heap,     // posix_memalign or calloc, released with free
    Bytes,    // a byte block of the host's (see allocBytes)
    Adopted,  // the module's malloc block, released with free
};

// An array of its own is a node at the start of a 64-byte line: 8 bytes of
// inline storage first (enough for a double, a logical, a text of up to 7
// characters or a value of up to 8 bytes), so they keep the 64-byte
// alignment of uint8 storage, then its bookkeeping. Longer small values live
// in the lines carved right behind the node, so a value costs one carve and
// sits next to it.
//
// A struct array's fields are slots of an 8-byte word and a 1-byte tag,
// element by element and in field order: all the words, then all the tags.
// A value that fits in 8 bytes (a double, a short text, a short uint8 row:
// most fields of a parse) moves into its word when it is stored, its node
// goes, and the tag keeps its class and shape; anything else stays a node
// that the word names. So a data element's nine fields take 81 bytes, where
// nine 16-byte slots that each told their own kind took 144. Slots of up to
// 4 KiB are carved with the node, from where its `block` would be: a 1x1
// struct array of nine fields takes two lines (it took four).
//
// A handle to a small value held in a slot is no node: its top byte is the
// slot's tag (bit 63 set, which no user-space address has) and the rest is
// the word's address.
struct hvArray {
    union {
        alignas(8) unsigned char smallBytes[8];  // arrays other than struct arrays
        FieldSet* fields;                        // struct arrays
    };
    std::uint16_t lines;   // 64-byte lines carved for the node and its inline storage
    Storage storage;
    std::uint8_t classId;  // an hvClassID
    std::uint32_t loose;   // 1 + its place among the loose arrays, or 0
    std::size_t rows;
    union {
        std::size_t cols;
        hvArray* pending;  // while its tree is destroyed: the next struct array to go
    };
    void* data;
    void* block;  // byte blocks and adopted rows: what is released with them
};
static_assert(sizeof(hvArray) <= 64, "a node fits a line");
static_assert(offsetof(hvArray, smallBytes) == 0, "a node's own bytes are 64-byte aligned");
static_assert(sizeof(void*) == 8, "a handle holds a tag above a 56-bit address");

namespace hvrt {
namespace {

using Word = std::uint64_t;

// A struct array's inline slots start where `block` would be.
constexpr std::size_t kStructNodeBytes = offsetof(hvArray, block);
constexpr std::size_t kSlotBytes = sizeof(Word) + 1;

// Slot tags: unset, a node named by the word, or a cell, whose tag is
// kCell | class << 5 | rows << 4 | cols (rows 0 or 1, cols at most 8).
constexpr std::uint8_t kUnset = 0;
constexpr std::uint8_t kRef = 1;
constexpr std::uint8_t kCell = 0x80;
constexpr std::uint8_t kDoubleCell = kCell | 0 << 5 | 1 << 4 | 1;
constexpr std::uint8_t kCharCell = kCell | 1 << 5;  // | rows << 4 | cols
constexpr std::uint8_t kUint8Cell = kCell | 2 << 5;
constexpr hvClassID kCellClasses[4] = {HV_CLASS_DOUBLE, HV_CLASS_CHAR, HV_CLASS_UINT8, HV_CLASS_LOGICAL};

std::uint8_t cellTag(std::uint8_t classId, std::size_t rows, std::size_t cols) {
    const unsigned code = classId == HV_CLASS_DOUBLE ? 0 : classId == HV_CLASS_CHAR ? 1 : classId == HV_CLASS_UINT8 ? 2 : 3;
    return static_cast<std::uint8_t>(kCell | code << 5 | rows << 4 | cols);
}

constexpr unsigned kTagShift = 56;
constexpr std::uintptr_t kAddressMask = (std::uintptr_t(1) << kTagShift) - 1;

inline bool isCell(const hvArray* array) { return reinterpret_cast<std::uintptr_t>(array) >> 63 != 0; }
inline std::uint8_t tagOf(const hvArray* cell) {
    return static_cast<std::uint8_t>(reinterpret_cast<std::uintptr_t>(cell) >> kTagShift);
}
inline Word* wordOf(const hvArray* cell) {
    return reinterpret_cast<Word*>(reinterpret_cast<std::uintptr_t>(cell) & kAddressMask);
}
inline hvArray* cellHandle(const Word* word, std::uint8_t tag) {
    return reinterpret_cast<hvArray*>(reinterpret_cast<std::uintptr_t>(word) | std::uintptr_t(tag) << kTagShift);
}
inline hvArray* nodeOf(Word word) { return reinterpret_cast<hvArray*>(static_cast<std::uintptr_t>(word)); }

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

constexpr std::size_t kSmallInline = sizeof(hvArray::smallBytes);
// Values up to this size are carved with their node; the most a chunk loses
// at its end is a piece that no longer fits, 6 % of it.
constexpr std::size_t kInlineLimit = 4096;

std::size_t liveArrays = 0;

// Arrays made during the running call that no struct array owns yet; each
// knows its place, so taking one off is a move of the last into it.
hvArray** looseList = nullptr;
std::size_t looseCount = 0;
std::size_t looseCapacity = 0;

std::size_t elementBytes(hvClassID classId) { return classId == HV_CLASS_DOUBLE ? sizeof(double) : 1; }

hvClassID classOfArray(const hvArray* array) {
    return isCell(array) ? kCellClasses[(tagOf(array) >> 5) & 3] : static_cast<hvClassID>(array->classId);
}
std::size_t rowCount(const hvArray* array) { return isCell(array) ? (tagOf(array) >> 4) & 1 : array->rows; }
std::size_t colCount(const hvArray* array) { return isCell(array) ? tagOf(array) & 15 : array->cols; }
std::size_t elementCount(const hvArray* array) { return rowCount(array) * colCount(array); }
// Element storage of a node or a cell.
void* dataOf(const hvArray* array) { return isCell(array) ? static_cast<void*>(wordOf(array)) : array->data; }

bool isStruct(const hvArray* array) {
    return array != nullptr && !isCell(array) && array->classId == HV_CLASS_STRUCT;
}

// A struct array's elements, its words and its tags behind them; slot
// k = index * fields + field.
inline std::size_t elementsOf(const hvArray* structArray) { return structArray->rows * structArray->cols; }
inline Word* wordsOf(const hvArray* structArray) { return static_cast<Word*>(structArray->data); }
inline std::uint8_t* tagsOf(const hvArray* structArray, std::size_t slots) {
    return reinterpret_cast<std::uint8_t*>(wordsOf(structArray) + slots);
}

// The handle of what a slot holds, or none.
hvArray* slotValue(Word* word, std::uint8_t tag) {
    if (tag == kUnset) return nullptr;
    return tag == kRef ? nodeOf(*word) : cellHandle(word, tag);
}

// False when there is no room to list it.
bool track(hvArray* array) {
    if (looseCount == looseCapacity) {
        const std::size_t capacity = looseCapacity == 0 ? 256 : 2 * looseCapacity;
        if (capacity > std::numeric_limits<std::uint32_t>::max()) return false;
        void* grown = std::realloc(looseList, capacity * sizeof(hvArray*));
        if (grown == nullptr) return false;
        looseList = static_cast<hvArray**>(grown);
        looseCapacity = capacity;
    }
    looseList[looseCount] = array;
    array->loose = static_cast<std::uint32_t>(++looseCount);
    return true;
}

void untrack(hvArray* array) {
    const std::uint32_t place = array->loose;
    if (place == 0) return;
    hvArray* last = looseList[--looseCount];
    looseList[place - 1] = last;
    last->loose = place;
    array->loose = 0;
}

// A node with `lines` lines of which it is the first.
inline __attribute__((always_inline)) hvArray* takeNode(std::size_t lines) {
    hvArray* array = static_cast<hvArray*>(carve(lines * kLine));
    if (array == nullptr) outOfMemory("host array", lines * kLine);
    array->lines = static_cast<std::uint16_t>(lines);
    array->loose = 0;
    ++liveArrays;
    return array;
}

void releaseStorage(hvArray* array) {
    switch (array->storage) {
        case Storage::Inline: break;
        case Storage::Heap: std::free(array->data); break;
        case Storage::Adopted: std::free(array->block); break;
        // A struct array's block is its slots.
        case Storage::Bytes: releaseBytes(array->classId == HV_CLASS_STRUCT ? array->data : array->block); break;
    }
}

void freeNode(hvArray* array) {
    releaseStorage(array);
    --liveArrays;
    uncarve(array, array->lines * kLine);
}

// Tracks an array made by the module during a call; when it cannot be
// listed it goes, and the call runs out of memory.
void trackOrRelease(hvArray* array, const char* operation) {
    if (track(array)) return;
    freeNode(array);
    outOfMemory(operation, sizeof(hvArray*));
}

// Storage outside the node: arrays of hvMappedStorageBytes and more get a
// byte block, so that pages never written cost nothing (a frame buffer the
// file never fills, a 4 GB zero matrix), huge ones come in huge pages, and
// the last large ones released are kept warm for the next call (a million
// elements' slots from calloc were unmapped when the result went and
// faulted in again, 35,000 pages, by the next call). Struct slots get a byte
// block only from the size kept blocks start at, so that slots of every
// size stay warm from call to call: below it they come from calloc (a
// 1.6 MB block mapped afresh cost an 80,000-element walk 370 page faults a
// call). The rest is 64-byte aligned.
constexpr std::size_t kMappedSlotBytes = std::size_t(2) << 20;

void* outsideStorage(hvClassID classId, std::size_t bytes, bool zero, Storage& storage) {
    // Beyond half the address space no allocation succeeds, and rounding up
    // could wrap around.
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    if (bytes >= (classId == HV_CLASS_STRUCT ? kMappedSlotBytes : hvMappedStorageBytes)) {
        storage = Storage::Bytes;
        return allocBytes(bytes, false);
    }
    storage = Storage::Heap;
    if (classId == HV_CLASS_STRUCT) return std::calloc(1, bytes);
    void* memory = nullptr;
    if (posix_memalign(&memory, 64, roundUp(bytes, 64)) != 0) return nullptr;
    if (zero) std::memset(memory, 0, bytes);
    return memory;
}

void releaseOutside(void* memory, Storage storage) {
    if (storage == Storage::Bytes) releaseBytes(memory);
    else std::free(memory);
}

// A new array other than a struct array with `bytes` of storage,
// zero-filled when asked; tracked when made by the module during a call.
hvArray* newArray(hvClassID classId, std::size_t rows, std::size_t cols, std::size_t bytes, bool zero,
                  bool trackIt, const char* operation) {
    const bool fitsInline = bytes <= kInlineLimit;
    const bool inNode = bytes <= kSmallInline;
    void* memory = nullptr;
    Storage storage = Storage::Inline;
    if (!fitsInline) {
        memory = outsideStorage(classId, bytes, zero, storage);
        if (memory == nullptr) outOfMemory(operation, bytes);
    }
    hvArray* array;
    try {
        array = takeNode(!fitsInline || inNode ? 1 : 1 + (bytes + kLine - 1) / kLine);
    } catch (...) {
        releaseOutside(memory, storage);
        throw;
    }
    array->rows = rows;
    array->cols = cols;
    array->block = nullptr;
    array->classId = static_cast<std::uint8_t>(classId);
    array->storage = storage;
    if (fitsInline) {
        memory = inNode ? static_cast<void*>(array->smallBytes) : static_cast<void*>(reinterpret_cast<char*>(array) + kLine);
        if (zero) std::memset(memory, 0, bytes);
    } else if (storage == Storage::Bytes) {
        array->block = memory;
    }
    array->data = memory;
    if (trackIt) trackOrRelease(array, operation);
    return array;
}

// The storage size of rows x cols elements of this class, or the maximum when
// it does not fit in a size_t (no allocation of that size succeeds).
std::size_t storageBytes(std::size_t rows, std::size_t cols, std::size_t elementSize) {
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / elementSize;
    if (cols != 0 && rows > limit / cols) return std::numeric_limits<std::size_t>::max();
    return rows * cols * elementSize;
}

// A struct array's tree goes with an explicit work list threaded through
// the nodes (owned children are never loose), so a tree millions of levels
// deep needs neither stack nor allocation. Only struct arrays wait on the
// list, their element count in `rows`, since `pending` takes the place of
// `cols`; other children go at once, in slot order. A struct array's struct
// children go in front of the rest of the list in slot order, so the tree
// goes in pre-order: the order a converting module builds it in, which is
// the order its nodes lie in memory, so the walk runs forwards through its
// chunks. Only the tags are read, eight at a time; cells are counted and
// taken off the live count once.
constexpr Word kOnes = 0x0101010101010101u;
constexpr Word kHighs = 0x8080808080808080u;

void destroyTree(hvArray* root) {
    if (root == nullptr) return;
    if (isCell(root)) hostMisuse("destroying a value that a struct array holds");
    untrack(root);
    if (root->classId != HV_CLASS_STRUCT) {
        freeNode(root);
        return;
    }
    root->rows = elementsOf(root);
    root->pending = nullptr;
    hvArray* work = root;
    std::size_t cells = 0;
    while (work != nullptr) {
        hvArray* array = work;
        work = array->pending;
        hvArray* children = nullptr;
        hvArray** link = &children;
        const std::size_t count = array->rows * static_cast<std::size_t>(array->fields->count);
        const Word* words = wordsOf(array);
        const std::uint8_t* tags = reinterpret_cast<const std::uint8_t*>(words + count);
        auto take = [&](std::size_t k) {
            hvArray* child = nodeOf(words[k]);
            if (child->classId != HV_CLASS_STRUCT) {
                freeNode(child);
                return;
            }
            child->rows = elementsOf(child);
            *link = child;
            link = &child->pending;
        };
        std::size_t k = 0;
        for (; k + 8 <= count; k += 8) {
            Word eight;
            std::memcpy(&eight, tags + k, sizeof eight);
            cells += (((eight >> 7) & kOnes) * kOnes) >> 56;
            // Only eight tags with a byte of kRef among them are looked into.
            const Word refs = eight ^ (kOnes * kRef);
            if (((refs - kOnes) & ~refs & kHighs) == 0) continue;
            for (std::size_t j = k; j < k + 8; ++j) {
                if (tags[j] == kRef) take(j);
            }
        }
        for (; k < count; ++k) {
            if (tags[k] & kCell) ++cells;
            else if (tags[k] == kRef) take(k);
        }
        *link = work;
        work = children;
        freeNode(array);
    }
    liveArrays -= cells;
}

// Empties a slot, releasing what it held.
void clearSlot(Word* word, std::uint8_t* tag) {
    const std::uint8_t old = *tag;
    if (old == kUnset) return;
    if (old == kRef) destroyTree(nodeOf(*word));
    else --liveArrays;
    *word = 0;
    *tag = kUnset;
}

// Fills an unset slot with a cell.
inline void putCell(Word* word, std::uint8_t* tag, Word bytes, std::uint8_t cell) {
    *word = bytes;
    *tag = cell;
    ++liveArrays;
}

inline void putRef(Word* word, std::uint8_t* tag, const hvArray* value) {
    *word = static_cast<Word>(reinterpret_cast<std::uintptr_t>(value));
    *tag = kRef;
}

// One more byte than the elements: the text stays NUL-terminated.
hvArray* makeText(const char* text, std::size_t length, bool trackIt) {
    hvArray* array = newArray(HV_CLASS_CHAR, 1, length, length + 1, false, trackIt, "hvCreateString");
    std::memcpy(array->data, text, length);
    static_cast<char*>(array->data)[length] = '\0';
    return array;
}

hvArray* makeDoubleScalar(double value, bool trackIt) {
    hvArray* array = newArray(HV_CLASS_DOUBLE, 1, 1, sizeof value, false, trackIt, "hvCreateDoubleScalar");
    std::memcpy(array->data, &value, sizeof value);
    return array;
}

// A value fits its slot when its elements fit the 8 bytes (a text with its
// NUL) and it owns no storage elsewhere.
bool fitsSlot(const hvArray* value) {
    if (value->storage != Storage::Inline || value->rows > 1 || value->cols > 8) return false;
    switch (value->classId) {
        case HV_CLASS_DOUBLE: return value->rows * value->cols <= 1;
        case HV_CLASS_CHAR: return value->cols <= 7;
        case HV_CLASS_UINT8:
        case HV_CLASS_LOGICAL: return true;
        default: return false;
    }
}

// Up to 8 bytes as a word, the rest zero.
inline Word wordOfBytes(const void* bytes, std::size_t count) {
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    Word word = 0;
    for (std::size_t i = 0; i < count; ++i) word |= Word(b[i]) << (8 * i);
    return word;
}

hvArray* makeStruct(std::size_t rows, std::size_t cols, FieldSet* fields) {
    const std::size_t elements = storageBytes(rows, cols, 1);
    const std::size_t slots = storageBytes(elements, static_cast<std::size_t>(fields->count), 1);
    const std::size_t bytes = storageBytes(slots, 1, kSlotBytes);
    const bool trackIt = currentCall != nullptr;
    hvArray* array;
    void* memory;
    Storage storage = Storage::Inline;
    if (bytes <= kInlineLimit) {
        array = takeNode((kStructNodeBytes + bytes + kLine - 1) / kLine);
        memory = reinterpret_cast<char*>(array) + kStructNodeBytes;
        std::memset(memory, 0, bytes);
    } else {
        memory = outsideStorage(HV_CLASS_STRUCT, bytes, true, storage);
        if (memory == nullptr) outOfMemory("hvCreateStructMatrix", bytes);
        try {
            array = takeNode(1);
        } catch (...) {
            releaseOutside(memory, storage);
            throw;
        }
    }
    array->rows = rows;
    array->cols = cols;
    array->data = memory;
    array->fields = fields;
    array->classId = HV_CLASS_STRUCT;
    array->storage = storage;
    if (trackIt) trackOrRelease(array, "hvCreateStructMatrix");
    return array;
}

}  // namespace

bool isLoose(const hvArray* array) { return !isCell(array) && array->loose != 0; }

void keepArray(hvArray* array) { untrack(array); }

void releaseLooseArrays() {
    while (looseCount != 0) destroyTree(looseList[looseCount - 1]);
}

std::size_t liveArrayCount() { return liveArrays; }

}  // namespace hvrt

using namespace hvrt;

// ---------------------------------------------------------------------------
// What a module may call
// ---------------------------------------------------------------------------

char* hvArrayToString(const hvArray* array) {
    const char* text = "";
    std::size_t length = 0;
    if (array != nullptr && classOfArray(array) == HV_CLASS_CHAR) {
        text = static_cast<const char*>(dataOf(array));
        length = elementCount(array);
    }
    char* copy = static_cast<char*>(allocateBlock(length + 1, false));
    if (copy == nullptr) outOfMemory("hvArrayToString", length + 1);
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

double hvGetScalar(const hvArray* array) {
    if (array == nullptr || elementCount(array) == 0) return 0;
    switch (classOfArray(array)) {
        case HV_CLASS_DOUBLE: return static_cast<const double*>(dataOf(array))[0];
        case HV_CLASS_LOGICAL:
        case HV_CLASS_UINT8:
        case HV_CLASS_CHAR: return static_cast<const unsigned char*>(dataOf(array))[0];
        default: return 0;
    }
}

bool hvIsLogicalScalarTrue(const hvArray* array) {
    return array != nullptr && classOfArray(array) == HV_CLASS_LOGICAL && rowCount(array) == 1 &&
           colCount(array) == 1 && static_cast<const unsigned char*>(dataOf(array))[0] != 0;
}

bool hvIsEmpty(const hvArray* array) { return array == nullptr || elementCount(array) == 0; }

std::size_t hvGetNumberOfElements(const hvArray* array) { return array == nullptr ? 0 : elementCount(array); }

double* hvGetPr(const hvArray* array) {
    if (array == nullptr || classOfArray(array) != HV_CLASS_DOUBLE) return nullptr;
    return static_cast<double*>(dataOf(array));
}

void* hvGetData(const hvArray* array) {
    if (array == nullptr || classOfArray(array) == HV_CLASS_STRUCT) return nullptr;
    return dataOf(array);
}

hvArray* hvCreateStructMatrix(std::size_t rows, std::size_t cols, int fieldCount, const char** fieldNames) {
    if (fieldCount < 0) fieldCount = 0;
    return makeStruct(rows, cols, findOrMakeFieldSet(fieldCount, fieldNames));
}

hvArray* hvCreateStructLike(const hvArray* model, std::size_t rows, std::size_t cols) {
    if (!isStruct(model)) return hvCreateStructMatrix(rows, cols, 0, nullptr);
    return makeStruct(rows, cols, model->fields);
}

int hvGetFieldNumber(const hvArray* structArray, const char* fieldName) {
    if (!isStruct(structArray) || fieldName == nullptr) return -1;
    return findField(structArray->fields, fieldName);
}

void hvSetField(hvArray* structArray, std::size_t index, const char* fieldName, hvArray* value) {
    int field = -1;
    if (isStruct(structArray) && fieldName != nullptr) field = findField(structArray->fields, fieldName);
    hvSetFieldByNumber(structArray, index, field, value);
}

void hvSetFieldByNumber(hvArray* structArray, std::size_t index, int field, hvArray* value) {
    if (value == structArray) return;
    if (value != nullptr && isCell(value)) hostMisuse("hvSetField of a value that a struct array holds");
    if (!isStruct(structArray) || index >= elementsOf(structArray) || field >= structArray->fields->count) {
        field = -1;
    }
    if (field < 0) {
        destroyTree(value);
        return;
    }
    const std::size_t elements = elementsOf(structArray);
    const std::size_t fields = static_cast<std::size_t>(structArray->fields->count);
    const std::size_t at = index * fields + static_cast<std::size_t>(field);
    Word* word = wordsOf(structArray) + at;
    std::uint8_t* tag = tagsOf(structArray, elements * fields) + at;
    if (*tag == kRef && nodeOf(*word) == value) return;
    // Released first: the old value may own the struct array that the new
    // one ends up in only through this slot, never the new value itself.
    clearSlot(word, tag);
    if (value == nullptr) return;
    untrack(value);
    if (fitsSlot(value)) {
        const std::size_t bytes = value->rows * value->cols * elementBytes(static_cast<hvClassID>(value->classId));
        putCell(word, tag, wordOfBytes(value->smallBytes, bytes), cellTag(value->classId, value->rows, value->cols));
        // The value lives on in the slot: still one live array (putCell
        // counted the cell, freeNode takes the node off).
        freeNode(value);
        return;
    }
    putRef(word, tag, value);
}

void hvSetScalarFields(hvArray* structArray, std::size_t index, int count, const int* fieldNumbers,
                       const char* const* texts, const double* numbers) {
    if (!isStruct(structArray)) return;
    const std::size_t elements = elementsOf(structArray);
    if (index >= elements) return;
    const int fields = structArray->fields->count;
    const std::size_t first = index * static_cast<std::size_t>(fields);
    Word* words = wordsOf(structArray) + first;
    std::uint8_t* tags = tagsOf(structArray, elements * static_cast<std::size_t>(fields)) + first;
    for (int i = 0; i < count; ++i) {
        const int field = fieldNumbers[i];
        if (field < 0 || field >= fields) continue;
        Word* word = words + field;
        std::uint8_t* tag = tags + field;
        if (*tag != kUnset) clearSlot(word, tag);
        const char* text = texts != nullptr ? texts[i] : nullptr;
        if (text == nullptr) {
            Word bits;
            std::memcpy(&bits, &numbers[i], sizeof bits);
            putCell(word, tag, bits, kDoubleCell);
            continue;
        }
        // Up to 7 characters and the NUL fit the word; the text is read no
        // further than its NUL.
        Word bytes = 0;
        std::size_t length = 0;
        for (; length < kSmallInline && text[length] != '\0'; ++length) {
            bytes |= Word(static_cast<unsigned char>(text[length])) << (8 * length);
        }
        if (length < kSmallInline) {
            putCell(word, tag, bytes, static_cast<std::uint8_t>(kCharCell | 1 << 4 | length));
            continue;
        }
        putRef(word, tag, makeText(text, std::strlen(text), false));
    }
}

void hvSetUint8Field(hvArray* structArray, std::size_t index, int field, std::size_t rows, std::size_t cols,
                     const void* bytes, std::size_t count) {
    if (!isStruct(structArray)) return;
    const std::size_t elements = elementsOf(structArray);
    if (index >= elements || field < 0 || field >= structArray->fields->count) return;
    const std::size_t fields = static_cast<std::size_t>(structArray->fields->count);
    const std::size_t at = index * fields + static_cast<std::size_t>(field);
    Word* word = wordsOf(structArray) + at;
    std::uint8_t* tag = tagsOf(structArray, elements * fields) + at;
    const std::size_t total = storageBytes(rows, cols, 1);
    count = std::min(count, total);
    if (rows <= 1 && cols <= kSmallInline) {
        if (*tag != kUnset) clearSlot(word, tag);
        putCell(word, tag, wordOfBytes(bytes, count), static_cast<std::uint8_t>(kUint8Cell | rows << 4 | cols));
        return;
    }
    // Made before the old value goes, so a value that cannot be made leaves
    // the slot as it was, as with an hvCreateNumericMatrix that raises.
    hvArray* value = newArray(HV_CLASS_UINT8, rows, cols, total, false, false, "hvCreateNumericMatrix");
    if (count != 0) std::memcpy(value->data, bytes, count);
    // Mapped storage comes zero-filled; the rest is cleared only past the copy.
    if (value->storage != Storage::Bytes) std::memset(static_cast<char*>(value->data) + count, 0, total - count);
    if (*tag != kUnset) clearSlot(word, tag);
    putRef(word, tag, value);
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
    return newArray(classId, rows, cols, storageBytes(rows, cols, elementBytes(classId)), true, currentCall != nullptr,
                    "hvCreateNumericMatrix");
}

hvArray* hvCreateUint8RowAdopt(void* bytes, std::size_t count, void* block) {
    ByteBlock* found = liveByteBlock(block);
    const bool byteBlock = found != nullptr;
    if (byteBlock) {
        const ByteBlock& info = *found;
        const char* start = static_cast<const char*>(block);
        const char* first = static_cast<const char*>(bytes);
        if (info.adopted || !info.fromHost) hostMisuse("hvCreateUint8RowAdopt of a byte block that is not the caller's");
        if (first < start || static_cast<std::size_t>(first - start) > info.size ||
            count > info.size - static_cast<std::size_t>(first - start)) {
            hostMisuse("hvCreateUint8RowAdopt of bytes outside their block");
        }
    }
    hvArray* array = takeNode(1);
    array->rows = 1;
    array->cols = count;
    array->data = bytes;
    array->block = block;
    array->classId = HV_CLASS_UINT8;
    array->storage = byteBlock ? Storage::Bytes : Storage::Adopted;
    if (currentCall != nullptr && !track(array)) {
        // Not adopted after all: the block is still the caller's.
        array->storage = Storage::Inline;
        freeNode(array);
        outOfMemory("hvCreateUint8RowAdopt", sizeof(hvArray*));
    }
    if (byteBlock) found->adopted = true;
    return array;
}

// ---------------------------------------------------------------------------
// What a host program uses
// ---------------------------------------------------------------------------
namespace hst {

void ArrayDeleter::operator()(hvArray* array) const { destroyTree(array); }

ArrayPtr makeString(const std::string& text) { return ArrayPtr(makeText(text.data(), text.size(), false)); }

ArrayPtr makeDouble(double value) { return ArrayPtr(makeDoubleScalar(value, false)); }

ArrayPtr makeDoubleRow(const std::vector<double>& values) {
    hvArray* array = newArray(HV_CLASS_DOUBLE, 1, values.size(), values.size() * sizeof(double), false, false,
                              "makeDoubleRow");
    if (!values.empty()) std::memcpy(array->data, values.data(), values.size() * sizeof(double));
    return ArrayPtr(array);
}

ArrayPtr makeLogical(bool value) {
    hvArray* array = newArray(HV_CLASS_LOGICAL, 1, 1, 1, false, false, "makeLogical");
    static_cast<unsigned char*>(array->data)[0] = value ? 1 : 0;
    return ArrayPtr(array);
}

void destroyArray(hvArray* array) { destroyTree(array); }

hvClassID classOf(const hvArray* array) { return array == nullptr ? HV_CLASS_UNKNOWN : classOfArray(array); }

std::size_t rowsOf(const hvArray* array) { return array == nullptr ? 0 : rowCount(array); }

std::size_t colsOf(const hvArray* array) { return array == nullptr ? 0 : colCount(array); }

int fieldCount(const hvArray* array) { return isStruct(array) ? array->fields->count : 0; }

const char* fieldName(const hvArray* array, int field) {
    if (!isStruct(array) || field < 0 || field >= array->fields->count) return nullptr;
    return array->fields->names[static_cast<std::size_t>(field)].c_str();
}

int fieldNumber(const hvArray* array, const char* name) {
    if (!isStruct(array) || name == nullptr) return -1;
    return findField(array->fields, name);
}

const hvArray* fieldAt(const hvArray* array, std::size_t index, int field) {
    if (!isStruct(array) || field < 0 || field >= array->fields->count) return nullptr;
    const std::size_t elements = elementsOf(array);
    if (index >= elements) return nullptr;
    const std::size_t fields = static_cast<std::size_t>(array->fields->count);
    const std::size_t at = index * fields + static_cast<std::size_t>(field);
    return slotValue(wordsOf(array) + at, tagsOf(array, elements * fields)[at]);
}

ArrayView viewOf(const hvArray* array) {
    ArrayView view;
    if (array == nullptr) return view;
    view.classId = classOfArray(array);
    view.rows = rowCount(array);
    view.cols = colCount(array);
    view.data = view.classId == HV_CLASS_STRUCT ? nullptr : dataOf(array);
    return view;
}

int fieldsAt(const hvArray* array, std::size_t index, hvArray** values, int capacity) {
    if (!isStruct(array) || capacity < array->fields->count) return 0;
    const std::size_t elements = elementsOf(array);
    if (index >= elements) return 0;
    const int count = array->fields->count;
    const std::size_t first = index * static_cast<std::size_t>(count);
    Word* words = wordsOf(array) + first;
    const std::uint8_t* tags = tagsOf(array, elements * static_cast<std::size_t>(count)) + first;
    for (int f = 0; f < count; ++f) values[f] = slotValue(words + f, tags[f]);
    return count;
}

int fieldsAt(const hvArray* array, std::size_t index, hvArray** values, ArrayView* views, int capacity) {
    if (!isStruct(array) || capacity < array->fields->count) return 0;
    const std::size_t elements = elementsOf(array);
    if (index >= elements) return 0;
    const int count = array->fields->count;
    const std::size_t first = index * static_cast<std::size_t>(count);
    Word* words = wordsOf(array) + first;
    const std::uint8_t* tags = tagsOf(array, elements * static_cast<std::size_t>(count)) + first;
    for (int f = 0; f < count; ++f) {
        const std::uint8_t tag = tags[f];
        ArrayView& view = views[f];
        view = ArrayView();
        if (tag == kUnset) {
            values[f] = nullptr;
            continue;
        }
        if (tag == kRef) {
            hvArray* value = nodeOf(words[f]);
            values[f] = value;
            view.classId = static_cast<hvClassID>(value->classId);
            view.rows = value->rows;
            view.cols = value->cols;
            view.data = value->classId == HV_CLASS_STRUCT ? nullptr : value->data;
            continue;
        }
        // A cell: its tag tells class and shape, its word holds the bytes.
        values[f] = cellHandle(words + f, tag);
        view.classId = kCellClasses[(tag >> 5) & 3];
        view.rows = (tag >> 4) & 1;
        view.cols = tag & 15;
        view.data = words + f;
    }
    return count;
}

std::string textOf(const hvArray* array) {
    if (array == nullptr || classOfArray(array) != HV_CLASS_CHAR) return std::string();
    return std::string(static_cast<const char*>(dataOf(array)), elementCount(array));
}

OwnedBytes::OwnedBytes(OwnedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      block_(std::exchange(other.block_, nullptr)),
      byteBlock_(other.byteBlock_) {}

OwnedBytes& OwnedBytes::operator=(OwnedBytes&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        block_ = std::exchange(other.block_, nullptr);
        byteBlock_ = other.byteBlock_;
    }
    return *this;
}

OwnedBytes::~OwnedBytes() { reset(); }

void OwnedBytes::reset() {
    if (block_ == nullptr) return;
    if (byteBlock_) releaseBytes(block_);
    else std::free(block_);
    data_ = nullptr;
    size_ = 0;
    block_ = nullptr;
}

bool takeUint8Storage(hvArray* array, OwnedBytes& taken) {
    // Values held in a struct's slot are small and have no storage of their own.
    if (array == nullptr || isCell(array) || array->classId != HV_CLASS_UINT8 || array->storage == Storage::Inline) {
        return false;
    }
    taken.reset();
    taken.data_ = static_cast<std::uint8_t*>(array->data);
    taken.size_ = elementCount(array);
    taken.block_ = array->storage == Storage::Heap ? array->data : array->block;
    taken.byteBlock_ = array->storage == Storage::Bytes;
    array->rows = 0;
    array->cols = 0;
    array->data = array->smallBytes;
    array->storage = Storage::Inline;
    return true;
}

hvArray* mutableFieldAt(hvArray* array, std::size_t index, int field) {
    return const_cast<hvArray*>(fieldAt(array, index, field));
}

}  // namespace hst
