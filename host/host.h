// The host runtime that loads tagwalk: host arrays, call-scoped and
// persistent host memory, the console, errors and warnings carried by
// message identifiers, the unload callback, and module loading.
//
// Three audiences share this header:
//   - the module, which uses only the operations in the first section;
//   - the message catalog (msgkit::BaseMsgID and the identifier classes);
//   - hosts (the command-line host, tests, benchmarks, fuzz targets), which
//     build arguments, call a module and inspect what it returned (hst::).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------------------
// Message catalog
// ---------------------------------------------------------------------------
namespace msgkit {

struct Insert {
    bool isText;
    std::string text;
    std::int64_t number;
};

// A message identifier with its inserts. The text is made from a template in
// which %1, %2, ... stand for the inserts in order.
class BaseMsgID {
public:
    BaseMsgID(const char* identifier, const char* textTemplate, std::vector<Insert> inserts);
    virtual ~BaseMsgID();
    const std::string& identifier() const { return identifier_; }
    const std::vector<Insert>& inserts() const { return inserts_; }
    std::string text() const;

private:
    std::string identifier_;
    const char* template_;
    std::vector<Insert> inserts_;
};

}  // namespace msgkit

namespace ravik {
namespace tagwalk {
class fileNotFound : public msgkit::BaseMsgID {
public:
    fileNotFound(const std::string& path, const std::string& reason);
};
class notRegularFile : public msgkit::BaseMsgID {
public:
    notRegularFile(const std::string& path, const std::string& kind);
};
class readFailed : public msgkit::BaseMsgID {
public:
    readFailed(std::int64_t position, const std::string& reason);
};
class memoryAllocation : public msgkit::BaseMsgID { public: explicit memoryAllocation(const std::string& operation); };
class memAllocateAttr : public msgkit::BaseMsgID { public: memAllocateAttr(); };
class memAllocateAttrName : public msgkit::BaseMsgID { public: memAllocateAttrName(); };
class memAllocateGrouping : public msgkit::BaseMsgID { public: memAllocateGrouping(); };
class shortImport : public msgkit::BaseMsgID {
public:
    shortImport(std::int64_t requested, std::int64_t position, std::int64_t obtained);
};
class freadError : public msgkit::BaseMsgID { public: freadError(); };
class suspiciousFile : public msgkit::BaseMsgID { public: suspiciousFile(); };
class oddLength : public msgkit::BaseMsgID {
public:
    oddLength(const std::string& group, const std::string& element, std::int64_t length);
};
class tooManyOddLengths : public msgkit::BaseMsgID { public: tooManyOddLengths(); };
class encapsulatedReadPastEOF : public msgkit::BaseMsgID { public: encapsulatedReadPastEOF(); };
class badEncapsulatedGroup : public msgkit::BaseMsgID {
public:
    badEncapsulatedGroup(const std::string& group, const std::string& element, std::int64_t location);
};
class fseekErrorItem : public msgkit::BaseMsgID { public: fseekErrorItem(); };
class addAttrsToItems : public msgkit::BaseMsgID { public: addAttrsToItems(); };
class missingRequiredAttr : public msgkit::BaseMsgID {
public:
    missingRequiredAttr(const std::string& group, const std::string& element);
};
}  // namespace tagwalk
namespace lexload {
class dictionaryOpen : public msgkit::BaseMsgID {
public:
    dictionaryOpen(const std::string& path, const std::string& reason);
};
class dictionaryRead : public msgkit::BaseMsgID {
public:
    dictionaryRead(const std::string& path, const std::string& reason);
};
}  // namespace lexload
namespace pixfetch {
class invalidFrameNumber : public msgkit::BaseMsgID { public: invalidFrameNumber(); };
}  // namespace pixfetch
}  // namespace ravik

// ---------------------------------------------------------------------------
// What a module may call
// ---------------------------------------------------------------------------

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
void hvSetField(hvArray* structArray, std::size_t index, const char* fieldName, hvArray* value);
// The field's number in a struct array (0-based, in creation order), or -1;
// with it a caller that fills many elements sets fields without a lookup by
// name each time. Struct arrays made with the same names share numbers.
int hvGetFieldNumber(const hvArray* structArray, const char* fieldName);
void hvSetFieldByNumber(hvArray* structArray, std::size_t index, int fieldNumber, hvArray* value);
hvArray* hvCreateString(const char* text);
hvArray* hvCreateDoubleScalar(double value);
// Zero-filled numeric matrix; this host supports HV_CLASS_UINT8 and
// HV_CLASS_DOUBLE, real only. uint8 storage is 64-byte aligned, large blocks
// page aligned.
hvArray* hvCreateNumericMatrix(std::size_t rows, std::size_t cols, hvClassID classId, hvComplexity complexity);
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
// What a host program uses
// ---------------------------------------------------------------------------
namespace hst {

// A message as the host reports it.
struct Message {
    std::string identifier;
    std::vector<msgkit::Insert> inserts;
    std::string text;
};

// What unwinds a call after hvErrMsgId.
struct HostError {
    Message message;
};

// Owning handle for a host array made outside a call.
struct ArrayDeleter { void operator()(hvArray* array) const; };
using ArrayPtr = std::unique_ptr<hvArray, ArrayDeleter>;

ArrayPtr makeString(const std::string& text);
ArrayPtr makeDouble(double value);
ArrayPtr makeDoubleRow(const std::vector<double>& values);
ArrayPtr makeLogical(bool value);
// Destroys an array and everything it owns without recursing per level.
void destroyArray(hvArray* array);

// Inspection.
hvClassID classOf(const hvArray* array);
std::size_t rowsOf(const hvArray* array);
std::size_t colsOf(const hvArray* array);
int fieldCount(const hvArray* array);
const char* fieldName(const hvArray* array, int field);
int fieldNumber(const hvArray* array, const char* name);  // -1 when absent
const hvArray* fieldAt(const hvArray* array, std::size_t index, int field);  // none when unset
std::string textOf(const hvArray* array);

struct CallResult {
    bool ok = false;               // false: the call raised an error
    Message error;                 // when !ok
    std::vector<Message> warnings; // in order raised
    std::string console;           // what hstPrintf wrote
    ArrayPtr outputs[2];           // when ok: attribute array, file description
};

// A loaded module: from a shared object exporting hstFunction, or from an
// entry point linked into this program. Unloading (the destructor, or
// unload()) runs the functions the module registered with hstAtExit.
class Module {
public:
    static Module load(const std::string& sharedObjectPath);  // throws std::runtime_error
    static Module fromEntry(hstEntryPoint entry);
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    ~Module();
    void unload();
    // Calls the entry point with these arguments and room for two outputs.
    CallResult call(const std::vector<const hvArray*>& arguments);
    // Runs `body` as if it were a call of this module (same boundary: errors
    // caught, warnings and console recorded, call-scoped memory released,
    // hstAtExit registrations kept by this module). For tests of internals.
    CallResult run(const std::function<void()>& body);

private:
    Module() = default;
    void* handle_ = nullptr;
    hstEntryPoint entry_ = nullptr;
    std::vector<void (*)(void)> atExit_;
};

// Accounting, for tests: live host memory blocks by kind, live arrays, and
// live blocks of hstAllocBytes (adopted ones until their row is destroyed).
struct MemoryCounts {
    std::size_t callScoped = 0;
    std::size_t persistent = 0;
    std::size_t arrays = 0;
    std::size_t byteBlocks = 0;
};
MemoryCounts memoryCounts();

// Fault injection: the nth hvMalloc/hvCalloc from now on (1 = the next)
// returns none; 0 turns it off. Counts every host allocation request.
void failHostAllocationAt(long nth);
long hostAllocationCount();

}  // namespace hst
