// What a host program uses (the command-line host, tests, benchmarks, fuzz
// targets): build arguments, load and call a module, inspect what it
// returned, and read the host's accounting.
#pragma once

#include "host/catalog/catalog.h"
#include "host/hv/hv.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// None when unset. The handle stays valid while the struct array holds the
// value; for a small value it names the struct array's own slot.
const hvArray* fieldAt(const hvArray* array, std::size_t index, int field);
std::string textOf(const hvArray* array);

// Class, shape and storage of an array in one call, for a host that
// converts many (none gives class unknown, 0x0, no storage).
struct ArrayView {
    hvClassID classId = HV_CLASS_UNKNOWN;
    std::size_t rows = 0;
    std::size_t cols = 0;
    const void* data = nullptr;  // the elements; none for struct arrays
};
ArrayView viewOf(const hvArray* array);
// Every field of element `index` of a struct array into `values` (the
// array's field count of them, in field order; none where unset). Returns
// the count; 0 for anything but a struct array, an index out of range or
// a `capacity` below the field count.
int fieldsAt(const hvArray* array, std::size_t index, hvArray** values, int capacity);
// The same with each value's view beside it (what viewOf gives), for a
// host that reads every field of many elements.
int fieldsAt(const hvArray* array, std::size_t index, hvArray** values, ArrayView* views, int capacity);

// The storage of a uint8 array, taken out of it (takeUint8Storage) so that
// another owner, such as a NumPy array, keeps the bytes after the array is
// gone, without a copy. Releasing it is a host operation like the others:
// not from two threads at once.
class OwnedBytes {
public:
    OwnedBytes() = default;
    OwnedBytes(OwnedBytes&& other) noexcept;
    OwnedBytes& operator=(OwnedBytes&& other) noexcept;
    OwnedBytes(const OwnedBytes&) = delete;
    OwnedBytes& operator=(const OwnedBytes&) = delete;
    ~OwnedBytes();
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return block_ != nullptr; }
    void reset();

private:
    friend bool takeUint8Storage(hvArray* array, OwnedBytes& taken);
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* block_ = nullptr;  // what is released: a byte block or a malloc block
    bool byteBlock_ = false;
};

// Takes the storage of a uint8 array whose bytes live outside its own node
// (values of more than 4 KiB) into `taken`, leaving the array 0x0. Returns
// false and changes nothing for any other array: small values cost less to
// copy than to hand over.
bool takeUint8Storage(hvArray* array, OwnedBytes& taken);
// fieldAt for a caller that owns the array and may change what it holds
// (with takeUint8Storage).
hvArray* mutableFieldAt(hvArray* array, std::size_t index, int field);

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
