// What a module may call: the host's arrays, call-scoped and persistent
// host memory, the console, errors and warnings carried by message
// identifiers (see host/catalog), and the unload callback.
#pragma once

#include <cstddef>

namespace msgkit {
class BaseMsgID;
}

struct hvArray;

// Array classes; only the numbering of unsigned 8-bit (9) is fixed by the
// module's contract, the others are this host's own.
enum hvClassID : int {
    HV_CLASS_UNKNOWN = 0,
    HV_CLASS_STRUCT = 2,
    HV_CLASS_LOGICAL = 3,
    HV_CLASS_CHAR = 4,
    HV_CLASS_DOUBLE = 6,
    HV_CLASS_UINT8 = 9,
};

enum hvComplexity : int { HV_REAL = 0, HV_COMPLEX = 1 };

// The module's one entry point, looked up by name in the shared object.
extern "C" {
typedef void (*hstEntryPoint)(int nlhs, hvArray* plhs[], int nrhs, const hvArray* prhs[]);
}

// Text of a char array as a new NUL-terminated block of call-scoped host
// memory (release with hvFree). Non-char arrays give "".
char* hvArrayToString(const hvArray* array);
// First element of a numeric or logical array as a double; 0 when empty.
double hvGetScalar(const hvArray* array);
bool hvIsLogicalScalarTrue(const hvArray* array);
bool hvIsEmpty(const hvArray* array);
std::size_t hvGetNumberOfElements(const hvArray* array);
// Element storage: doubles of a double array (else none); bytes of a uint8,
// logical or char array (else none).
double* hvGetPr(const hvArray* array);
void* hvGetData(const hvArray* array);

hvArray* hvCreateStructMatrix(std::size_t rows, std::size_t cols, int fieldCount, const char** fieldNames);
// Stores value in field `fieldName` of element `index` (0-based, column
// major); the struct array takes ownership and destroys any earlier value.
// A value of 8 bytes or fewer (a double, a text of up to 7 characters, a
// uint8 or logical row of up to 8) moves into the struct array's own slot
// and its handle is released: read it back through the struct array
// (hst::fieldAt), never through `value`. Other values stay where they are.
void hvSetField(hvArray* structArray, std::size_t index, const char* fieldName, hvArray* value);
hvArray* hvCreateString(const char* text);
hvArray* hvCreateDoubleScalar(double value);
// Zero-filled numeric matrix; this host supports HV_CLASS_UINT8 and
// HV_CLASS_DOUBLE, real only. uint8 storage is 64-byte aligned, large blocks
// page aligned; once stored in a struct array, a value of 8 bytes or fewer
// is 8-byte aligned.
hvArray* hvCreateNumericMatrix(std::size_t rows, std::size_t cols, hvClassID classId, hvComplexity complexity);

// Host memory. Blocks belong to the current call and are released when it
// ends, unless made persistent. Returns none on failure.
void* hvMalloc(std::size_t size);
void* hvCalloc(std::size_t count, std::size_t size);
void hvFree(void* block);
void hstMakeMemoryPersistent(void* block);

int hstPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int hstAtExit(void (*function)(void));

// Raises the error: never returns. The host unwinds the call (destroying the
// module's stack objects), stores no output and reports the identifier.
[[noreturn]] void hvErrMsgId(const msgkit::BaseMsgID& message);
void hvWarningMsgId(const msgkit::BaseMsgID& message);

// ---------------------------------------------------------------------------
// Beyond the module's contract
// ---------------------------------------------------------------------------

// Faster ways to do what the operations above do, offered by this host.
// The module must work without them (base/host_extras.cpp holds every use,
// each beside a fallback on the operations above); a module built with
// TAGWALK_CONTRACT_ONLY defined sees none of them.
#ifndef TAGWALK_CONTRACT_ONLY

// The field's number in a struct array (0-based, in creation order), or -1;
// with it a caller that fills many elements sets fields without a lookup by
// name each time. Struct arrays made with the same names share numbers.
int hvGetFieldNumber(const hvArray* structArray, const char* fieldName);
void hvSetFieldByNumber(hvArray* structArray, std::size_t index, int fieldNumber, hvArray* value);
// Sets `count` fields of element `index` as hvSetFieldByNumber of
// hvCreateString(texts[i]) (when `texts` and texts[i] are not none) or else
// hvCreateDoubleScalar(numbers[i]) into field fieldNumbers[i] would, in that
// order, with the same result through every reader; but a number or a text
// of up to 7 characters is written straight into its slot, with no array
// made and released for it. A field number out of range sets nothing, as
// does a struct array that is none or an index beyond it.
void hvSetScalarFields(hvArray* structArray, std::size_t index, int count, const int* fieldNumbers,
                       const char* const* texts, const double* numbers);
// A struct array of rows x cols elements with the fields of `model`, as
// hvCreateStructMatrix with the model's field names would make it (the
// same numbers too), without comparing the names again; with a model that
// is not a struct array, one with no fields.
hvArray* hvCreateStructLike(const hvArray* model, std::size_t rows, std::size_t cols);
// Sets field `fieldNumber` of element `index` as hvSetFieldByNumber of a
// rows x cols hvCreateNumericMatrix of class uint8 whose first `count`
// bytes were copied from `bytes` would (the rest zero; `count` is at most
// rows x cols), with the same result through every reader; but a value
// that fits its slot (a row of up to 8 bytes) is written straight into it.
// Raises as hvCreateNumericMatrix does. Sets nothing where
// hvSetFieldByNumber would set nothing.
void hvSetUint8Field(hvArray* structArray, std::size_t index, int fieldNumber, std::size_t rows, std::size_t cols,
                     const void* bytes, std::size_t count);

// From this size a uint8 or double array's storage is an anonymous mapping
// whose untouched pages cost nothing (a frame buffer the file never fills,
// a 4 GB zero matrix); so a value copied into one is faulted in twice, and
// one this large is better handed over (hvCreateUint8RowAdopt).
constexpr std::size_t hvMappedStorageBytes = std::size_t(1) << 20;
// A 1xN uint8 row whose storage is `bytes`, handed over to the host instead
// of copied (a copy of a large value costs a second round of page faults).
// `bytes` lies inside `block`, which is either a live block of hstAllocBytes
// (then `bytes` to `bytes + count` must lie within the size it was asked
// for) or a block of the C library's malloc family. The host tells them
// apart by looking `block` up among the live blocks of hstAllocBytes, and
// releases it when the array is destroyed: with hstFreeBytes or free(). From
// a successful return the block is the host's; when this raises (no memory
// for the array) it is still the caller's.
hvArray* hvCreateUint8RowAdopt(void* bytes, std::size_t count, void* block);

// Storage for large values: `size` zero-filled bytes, page aligned, from an
// anonymous mapping, so pages never touched cost no resident memory; from
// 2 MiB on the block is 2 MiB aligned and advised to use huge pages. A block
// may reuse the pages of one released shortly before (at most two such, 512
// MiB in all, are kept), which are cleared first and then do cost memory.
// Returns none when the mapping fails; a size of 0 gives a valid block.
// The block is the caller's until hstFreeBytes, or until a row adopts it.
// It is not host memory of a call: the end of a call does not release it,
// hvFree does not take it, and fault injection does not count it;
// memoryCounts().byteBlocks counts the live ones.
void* hstAllocBytes(std::size_t size);
// Releases a block of hstAllocBytes; none is accepted. Anything else (a
// block released already, or adopted by a row) is a misuse: the host aborts.
void hstFreeBytes(void* bytes);

#endif  // TAGWALK_CONTRACT_ONLY
