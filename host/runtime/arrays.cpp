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

// What an array handle points at.
enum class Kind : std::uint8_t {
    Unset = 0,  // a struct slot that holds nothing (slots start zero-filled)
    Cell = 1,   // a struct slot holding a small value in its own 16 bytes
    Ref = 2,    // a struct slot naming a node (its first 8 bytes)
    Node = 3,   // an array of its own
};

// An array is a node: one cache line of bookkeeping with 8 bytes of inline
// storage, enough for a double, a logical, a text of up to 7 characters or
// a value of up to 8 bytes. The 8 bytes come first, so they keep the
// 64-byte alignment of uint8 storage. Longer small values live in the lines
// carved right behind the node, so a value costs one carve and sits next to
// it.
//
// A struct array's slots are 16 bytes each, the first 16 of a node: a value
// that fits in the 8 bytes (a double, a short text, a short uint8 row; most
// fields of a parse) moves into its slot when it is stored, and its node
// goes; anything else stays a node that the slot names. So a data element's
// nine fields take 144 bytes, not nine 64-byte nodes and nine pointers, and
// a handle to a slot's value is the slot itself.
struct hvArray {
    alignas(8) unsigned char smallBytes[8];
    std::uint16_t lines;    // nodes: 64-byte lines carved for the node and its inline storage
    Storage storage;        // nodes
    bool tracked;           // nodes
    std::uint8_t cellRows;  // cells: 0 or 1
    std::uint8_t cellCols;  // cells: at most 8
    std::uint8_t classId;   // an hvClassID
    Kind kind;
    // Nodes only from here.
    hvArray* prev;  // links in the loose list while tracked; the work list
    hvArray* next;  // while destroyed
    std::size_t rows;
    std::size_t cols;
    void* data;
    union {
        FieldSet* fields;  // struct arrays
        void* block;       // adopted rows: what is released with them
    };
};
static_assert(sizeof(hvArray) == 64, "an array node is one cache line");
static_assert(offsetof(hvArray, smallBytes) == 0, "a node's own bytes are 64-byte aligned");
static_assert(offsetof(hvArray, prev) == 16, "a slot is the first 16 bytes of a node");
constexpr std::size_t kSlotBytes = offsetof(hvArray, prev);

namespace hvrt {
namespace {

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

constexpr std::size_t kSmallInline = sizeof(hvArray::smallBytes);
// Values up to this size are carved with their node; the most a chunk loses
// at its end is a piece that no longer fits, 6 % of it.
constexpr std::size_t kInlineLimit = 4096;

std::size_t liveArrays = 0;
// Arrays made during the running call that no struct array owns yet.
hvArray* looseFirst = nullptr;

std::size_t elementBytes(hvClassID classId) {
    switch (classId) {
        case HV_CLASS_DOUBLE: return sizeof(double);
        case HV_CLASS_STRUCT: return kSlotBytes;
        default: return 1;
    }
}

std::size_t rowCount(const hvArray* array) { return array->kind == Kind::Cell ? array->cellRows : array->rows; }
std::size_t colCount(const hvArray* array) { return array->kind == Kind::Cell ? array->cellCols : array->cols; }
std::size_t elementCount(const hvArray* array) { return rowCount(array) * colCount(array); }
// Element storage of a node or a cell.
void* dataOf(const hvArray* array) {
    return array->kind == Kind::Cell ? const_cast<unsigned char*>(array->smallBytes) : array->data;
}

// Slot k of a struct array (element k / fields, field k % fields): slots are
// the first kSlotBytes of an hvArray, so they are stepped over by hand.
hvArray* slotAt(const hvArray* structArray, std::size_t k) {
    return reinterpret_cast<hvArray*>(static_cast<char*>(structArray->data) + k * kSlotBytes);
}

hvArray* refOf(const hvArray* slot) {
    hvArray* node;
    std::memcpy(&node, slot->smallBytes, sizeof node);
    return node;
}

void track(hvArray* array) {
    array->tracked = true;
    array->prev = nullptr;
    array->next = looseFirst;
    if (looseFirst != nullptr) looseFirst->prev = array;
    looseFirst = array;
}

void untrack(hvArray* array) {
    if (!array->tracked) return;
    if (array->prev != nullptr) array->prev->next = array->next;
    else looseFirst = array->next;
    if (array->next != nullptr) array->next->prev = array->prev;
    array->tracked = false;
}

// A node with `inlineBytes` of storage behind it, in whole lines.
inline __attribute__((always_inline)) hvArray* takeNode(std::size_t inlineBytes) {
    const std::size_t lines = 1 + (inlineBytes + kLine - 1) / kLine;
    hvArray* array = static_cast<hvArray*>(carve(lines * kLine));
    if (array == nullptr) outOfMemory("host array", lines * kLine);
    array->lines = static_cast<std::uint16_t>(lines);
    array->kind = Kind::Node;
    ++liveArrays;
    return array;
}

void releaseStorage(hvArray* array) {
    switch (array->storage) {
        case Storage::Inline: break;
        case Storage::Heap: std::free(array->data); break;
        case Storage::Adopted: std::free(array->block); break;
        // A struct array's block is its slots (its union holds the fields).
        case Storage::Bytes: releaseBytes(array->classId == HV_CLASS_STRUCT ? array->data : array->block); break;
    }
}

void freeNode(hvArray* array) {
    releaseStorage(array);
    --liveArrays;
    uncarve(array, array->lines * kLine);
}

// Storage outside the node: arrays of hvMappedStorageBytes and more get a
// byte block, so that pages never written cost nothing (a frame buffer the
// file never fills, a 4 GB zero matrix), huge ones come in huge pages, and
// the last large ones released are kept warm for the next call (a million
// elements' slots, 144 MB, from calloc were unmapped when the result went
// and faulted in again, 35,000 pages, by the next call); smaller struct
// slots come from calloc; the rest is 64-byte aligned.
void* outsideStorage(hvClassID classId, std::size_t bytes, bool zero, Storage& storage) {
    // Beyond half the address space no allocation succeeds, and rounding up
    // could wrap around.
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    if (bytes >= hvMappedStorageBytes) {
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

// A new array with `bytes` of storage, zero-filled when asked; tracked when
// made by the module during a call.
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
        array = takeNode(!fitsInline || inNode ? 0 : bytes);
    } catch (...) {
        if (storage == Storage::Bytes) releaseBytes(memory);
        else std::free(memory);
        throw;
    }
    array->rows = rows;
    array->cols = cols;
    array->fields = nullptr;
    array->classId = static_cast<std::uint8_t>(classId);
    array->storage = storage;
    array->tracked = false;
    if (fitsInline) {
        memory = inNode ? static_cast<void*>(array->smallBytes) : static_cast<void*>(array + 1);
        if (zero) std::memset(memory, 0, bytes);
    } else if (storage == Storage::Bytes) {
        array->block = memory;
    }
    array->data = memory;
    if (trackIt) track(array);
    return array;
}

// The storage size of rows x cols elements of this class, or the maximum when
// it does not fit in a size_t (no allocation of that size succeeds).
std::size_t storageBytes(std::size_t rows, std::size_t cols, std::size_t elementSize) {
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / elementSize;
    if (cols != 0 && rows > limit / cols) return std::numeric_limits<std::size_t>::max();
    return rows * cols * elementSize;
}

// Releases an array and all it owns with an explicit work list threaded
// through the nodes' own links (owned children are never on the loose list),
// so a tree millions of levels deep needs neither stack nor allocation.
// Only struct arrays wait on the list; other children go at once, touched
// once and in slot order. A struct array's struct children go in front of
// the rest of the list in slot order, so the tree goes in pre-order: the
// order a converting module builds it in, which is the order its nodes lie
// in memory, so the walk runs forwards through its chunks.
void destroyTree(hvArray* root) {
    if (root == nullptr) return;
    untrack(root);
    if (root->classId != HV_CLASS_STRUCT) {
        freeNode(root);
        return;
    }
    root->next = nullptr;
    hvArray* work = root;
    // Cells are counted here and taken off the live count once.
    std::size_t cells = 0;
    while (work != nullptr) {
        hvArray* array = work;
        work = array->next;
        hvArray* children = nullptr;
        hvArray** link = &children;
        const std::size_t count = elementCount(array) * static_cast<std::size_t>(array->fields->count);
        for (std::size_t i = 0; i < count; ++i) {
            const hvArray* slot = slotAt(array, i);
            if (slot->kind == Kind::Cell) {
                ++cells;
                continue;
            }
            if (slot->kind != Kind::Ref) continue;
            hvArray* child = refOf(slot);
            if (child->classId == HV_CLASS_STRUCT) {
                *link = child;
                link = &child->next;
            } else {
                freeNode(child);
            }
        }
        *link = work;
        work = children;
        freeNode(array);
    }
    liveArrays -= cells;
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

bool isStruct(const hvArray* array) { return array != nullptr && array->classId == HV_CLASS_STRUCT; }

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

// Empties a slot, releasing what it held.
void clearSlot(hvArray* slot) {
    if (slot->kind == Kind::Cell) --liveArrays;
    else if (slot->kind == Kind::Ref) destroyTree(refOf(slot));
    std::memset(slot, 0, kSlotBytes);
}

}  // namespace

bool isLoose(const hvArray* array) { return array->tracked; }

void keepArray(hvArray* array) { untrack(array); }

void releaseLooseArrays() {
    while (looseFirst != nullptr) destroyTree(looseFirst);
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
    if (array != nullptr && array->classId == HV_CLASS_CHAR) {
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
    switch (array->classId) {
        case HV_CLASS_DOUBLE: return static_cast<const double*>(dataOf(array))[0];
        case HV_CLASS_LOGICAL:
        case HV_CLASS_UINT8:
        case HV_CLASS_CHAR: return static_cast<const unsigned char*>(dataOf(array))[0];
        default: return 0;
    }
}

bool hvIsLogicalScalarTrue(const hvArray* array) {
    return array != nullptr && array->classId == HV_CLASS_LOGICAL && rowCount(array) == 1 && colCount(array) == 1 &&
           static_cast<const unsigned char*>(dataOf(array))[0] != 0;
}

bool hvIsEmpty(const hvArray* array) { return array == nullptr || elementCount(array) == 0; }

std::size_t hvGetNumberOfElements(const hvArray* array) { return array == nullptr ? 0 : elementCount(array); }

double* hvGetPr(const hvArray* array) {
    if (array == nullptr || array->classId != HV_CLASS_DOUBLE) return nullptr;
    return static_cast<double*>(dataOf(array));
}

void* hvGetData(const hvArray* array) {
    if (array == nullptr || array->classId == HV_CLASS_STRUCT) return nullptr;
    return dataOf(array);
}

static hvArray* makeStruct(std::size_t rows, std::size_t cols, FieldSet* fields) {
    const std::size_t elements = storageBytes(rows, cols, 1);
    const std::size_t bytes = storageBytes(elements, static_cast<std::size_t>(fields->count), kSlotBytes);
    hvArray* array = newArray(HV_CLASS_STRUCT, rows, cols, bytes, true, currentCall != nullptr, "hvCreateStructMatrix");
    array->fields = fields;
    return array;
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
    if (value != nullptr && value->kind != Kind::Node) hostMisuse("hvSetField of a value that a struct array holds");
    if (!isStruct(structArray) || index >= elementCount(structArray) || field >= structArray->fields->count) {
        field = -1;
    }
    if (field < 0) {
        destroyTree(value);
        return;
    }
    hvArray* slot =
        slotAt(structArray, index * static_cast<std::size_t>(structArray->fields->count) + static_cast<std::size_t>(field));
    if (slot->kind == Kind::Ref && refOf(slot) == value) return;
    // Released first: the old value may own the struct array that the new
    // one ends up in only through this slot, never the new value itself.
    clearSlot(slot);
    if (value == nullptr) return;
    untrack(value);
    if (fitsSlot(value)) {
        std::memcpy(slot->smallBytes, value->smallBytes, sizeof slot->smallBytes);
        slot->cellRows = static_cast<std::uint8_t>(value->rows);
        slot->cellCols = static_cast<std::uint8_t>(value->cols);
        slot->classId = value->classId;
        slot->kind = Kind::Cell;
        // The value lives on in the slot: still one live array.
        freeNode(value);
        ++liveArrays;
        return;
    }
    std::memcpy(slot->smallBytes, &value, sizeof value);
    slot->classId = value->classId;
    slot->kind = Kind::Ref;
}

// The slot gets the bytes a cell of this class and shape holds: what
// hvSetFieldByNumber leaves after moving a node's value in, without the node.
static inline void writeCell(hvArray* slot, const void* bytes, std::size_t count, std::uint8_t cols,
                             hvClassID classId) {
    std::memset(slot, 0, kSlotBytes);
    std::memcpy(slot->smallBytes, bytes, count);
    slot->cellRows = 1;
    slot->cellCols = cols;
    slot->classId = static_cast<std::uint8_t>(classId);
    slot->kind = Kind::Cell;
    ++liveArrays;
}

void hvSetScalarFields(hvArray* structArray, std::size_t index, int count, const int* fieldNumbers,
                       const char* const* texts, const double* numbers) {
    if (!isStruct(structArray) || index >= elementCount(structArray)) return;
    const int fields = structArray->fields->count;
    const std::size_t first = index * static_cast<std::size_t>(fields);
    for (int i = 0; i < count; ++i) {
        const int field = fieldNumbers[i];
        if (field < 0 || field >= fields) continue;
        hvArray* slot = slotAt(structArray, first + static_cast<std::size_t>(field));
        if (slot->kind != Kind::Unset) clearSlot(slot);
        const char* text = texts != nullptr ? texts[i] : nullptr;
        if (text == nullptr) {
            writeCell(slot, &numbers[i], sizeof(double), 1, HV_CLASS_DOUBLE);
            continue;
        }
        // Up to 7 characters and the NUL fit the slot; the text is read no
        // further than its NUL.
        std::size_t length = 0;
        while (length < kSmallInline && text[length] != '\0') ++length;
        if (length < kSmallInline) {
            writeCell(slot, text, length + 1, static_cast<std::uint8_t>(length), HV_CLASS_CHAR);
            continue;
        }
        hvArray* value = makeText(text, std::strlen(text), false);
        std::memcpy(slot->smallBytes, &value, sizeof value);
        slot->classId = value->classId;
        slot->kind = Kind::Ref;
    }
}

void hvSetUint8Field(hvArray* structArray, std::size_t index, int field, std::size_t rows, std::size_t cols,
                     const void* bytes, std::size_t count) {
    if (!isStruct(structArray) || index >= elementCount(structArray) || field < 0 ||
        field >= structArray->fields->count) {
        return;
    }
    const std::size_t fields = static_cast<std::size_t>(structArray->fields->count);
    hvArray* slot = slotAt(structArray, index * fields + static_cast<std::size_t>(field));
    const std::size_t total = storageBytes(rows, cols, 1);
    count = std::min(count, total);
    if (rows <= 1 && cols <= kSmallInline) {
        if (slot->kind != Kind::Unset) clearSlot(slot);
        std::memset(slot, 0, kSlotBytes);
        if (count != 0) std::memcpy(slot->smallBytes, bytes, count);
        slot->cellRows = static_cast<std::uint8_t>(rows);
        slot->cellCols = static_cast<std::uint8_t>(cols);
        slot->classId = HV_CLASS_UINT8;
        slot->kind = Kind::Cell;
        ++liveArrays;
        return;
    }
    // Made before the old value goes, so a value that cannot be made leaves
    // the slot as it was, as with an hvCreateNumericMatrix that raises.
    hvArray* value = newArray(HV_CLASS_UINT8, rows, cols, total, false, false, "hvCreateNumericMatrix");
    if (count != 0) std::memcpy(value->data, bytes, count);
    // Mapped storage comes zero-filled; the rest is cleared only past the copy.
    if (value->storage != Storage::Bytes) std::memset(static_cast<char*>(value->data) + count, 0, total - count);
    if (slot->kind != Kind::Unset) clearSlot(slot);
    std::memcpy(slot->smallBytes, &value, sizeof value);
    slot->classId = HV_CLASS_UINT8;
    slot->kind = Kind::Ref;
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
    hvArray* array = takeNode(0);
    array->rows = 1;
    array->cols = count;
    array->data = bytes;
    array->block = block;
    array->classId = HV_CLASS_UINT8;
    array->kind = Kind::Node;
    array->storage = byteBlock ? Storage::Bytes : Storage::Adopted;
    array->tracked = false;
    if (byteBlock) found->adopted = true;
    if (currentCall != nullptr) track(array);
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

hvClassID classOf(const hvArray* array) {
    return array == nullptr ? HV_CLASS_UNKNOWN : static_cast<hvClassID>(array->classId);
}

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
    if (!isStruct(array) || field < 0 || field >= array->fields->count || index >= elementCount(array)) {
        return nullptr;
    }
    const hvArray* slot =
        slotAt(array, index * static_cast<std::size_t>(array->fields->count) + static_cast<std::size_t>(field));
    switch (slot->kind) {
        case Kind::Cell: return slot;
        case Kind::Ref: return refOf(slot);
        default: return nullptr;
    }
}

ArrayView viewOf(const hvArray* array) {
    ArrayView view;
    if (array == nullptr) return view;
    view.classId = static_cast<hvClassID>(array->classId);
    view.rows = rowCount(array);
    view.cols = colCount(array);
    view.data = array->classId == HV_CLASS_STRUCT ? nullptr : dataOf(array);
    return view;
}

int fieldsAt(const hvArray* array, std::size_t index, hvArray** values, int capacity) {
    if (!isStruct(array) || index >= elementCount(array) || capacity < array->fields->count) return 0;
    const int count = array->fields->count;
    const std::size_t first = index * static_cast<std::size_t>(count);
    for (int f = 0; f < count; ++f) {
        hvArray* slot = slotAt(array, first + static_cast<std::size_t>(f));
        values[f] = slot->kind == Kind::Cell ? slot : slot->kind == Kind::Ref ? refOf(slot) : nullptr;
    }
    return count;
}

int fieldsAt(const hvArray* array, std::size_t index, hvArray** values, ArrayView* views, int capacity) {
    if (!isStruct(array) || index >= elementCount(array) || capacity < array->fields->count) return 0;
    const int count = array->fields->count;
    const std::size_t first = index * static_cast<std::size_t>(count);
    for (int f = 0; f < count; ++f) {
        hvArray* slot = slotAt(array, first + static_cast<std::size_t>(f));
        hvArray* value = slot->kind == Kind::Cell ? slot : slot->kind == Kind::Ref ? refOf(slot) : nullptr;
        values[f] = value;
        ArrayView& view = views[f];
        view = ArrayView();
        if (value == nullptr) continue;
        view.classId = static_cast<hvClassID>(value->classId);
        view.rows = rowCount(value);
        view.cols = colCount(value);
        view.data = value->classId == HV_CLASS_STRUCT ? nullptr : dataOf(value);
    }
    return count;
}

std::string textOf(const hvArray* array) {
    if (array == nullptr || array->classId != HV_CLASS_CHAR) return std::string();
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
    if (array == nullptr || array->kind != Kind::Node || array->classId != HV_CLASS_UINT8 ||
        array->storage == Storage::Inline) {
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
