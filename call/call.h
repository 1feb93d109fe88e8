// The call: the entry point, the per-call DICOM record, the resource
// registry and the release-then-raise helpers every reader uses, and the
// module's one door to the C heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/catalog/catalog.h"
#include "host/hv/hv.h"

struct Attr;
struct LevelNode;
struct FrameNode;
struct Grouping;

// The read buffer in front of the record's file. The file itself is
// unbuffered: small header reads are served from here, large values are read
// straight into their destination.
struct StreamState {
    int descriptor;             // the file's, read with positioned reads
    std::int64_t end;           // nothing at or past it is read
    std::int64_t position;      // where the next read starts
    std::int64_t bufferStart;   // file offset of buffer[0]
    std::size_t bufferFill;
    bool eof;                   // a read met the end
    bool error;                 // a read failed; the call has ended
    unsigned char buffer[1 << 16];
};

// Per-call parse state.
struct DICOM {
    FILE* file;
    bool swapBytes;       // numbers of element headers are byte-reversed
    double fileSize;
    char* txfr;           // C heap, or none
    std::int32_t endian;  // 1 little, 0 big: the data set's order
    std::int32_t vrMode;  // 1 implicit, 0 explicit
    char* machineOrder;   // host memory: "L" or "B", the machine's order
    std::int32_t problemCount;
    bool warned;
    // The machine order is an argument, so a caller may name the order this
    // program does not run in; then numbers taken natively from memory need
    // one more reversal to be "in the machine's order". Set with machineOrder.
    bool hostSwap;
    StreamState stream;
};

// A 16- or 32-bit header number as read from the file into memory, brought
// into the data set's order: the machine's order, reversed when swapBytes.
inline std::uint16_t headerOrder16(const DICOM* d, std::uint16_t raw) {
    return (d->swapBytes != d->hostSwap) ? static_cast<std::uint16_t>((raw >> 8) | (raw << 8)) : raw;
}
inline std::uint32_t headerOrder32(const DICOM* d, std::uint32_t raw) {
    return (d->swapBytes != d->hostSwap)
               ? (raw >> 24) | ((raw >> 8) & 0x0000FF00u) | ((raw << 8) & 0x00FF0000u) | (raw << 24)
               : raw;
}

extern "C" __attribute__((visibility("default"))) void hstFunction(int nlhs, hvArray* plhs[], int nrhs,
                                                                    const hvArray* prhs[]);

DICOM* newDICOM();
void readArguments(DICOM* dicom, const hvArray* prhs[]);
hvArray* fileInfoToStruct(const DICOM* dicom);
void freeDICOM(DICOM* dicom);

// The resource registry: what a call holds at this moment, so that one
// release before an error finds all of it. Slots 5 and 7 (the dictionary
// cache) outlive calls and errors.
struct Registry {
    DICOM* dicom;              // 1
    Attr* attrs;               // 2: head of the top-level list
    LevelNode* levels;         // 3: outermost level of the nesting stack
    FrameNode* frames;         // 4: first node of the frame list
    Grouping* dictionary;      // 5
    char* requestedPath;       // 6: this call's dictionary path
    char* loadedPath;          // 7: the path the cached dictionary came from
};
extern Registry registry;

void clearCallSlots();

// Records a reader holds that no slot names (the element being read, a
// sequence not yet linked, a scratch record): an error releases them, the
// newest first, before releaseAll. At most a handful are held at once.
typedef void (*HeldRelease)(void* resource);
void holdResource(HeldRelease release, void* resource);
void holdAttr(Attr* attr);
// Forgets the newest hold, which must be `resource`, without releasing it.
void dropHold(void* resource);
void clearHolds();
// The release-then-raise of every error: held resources, releaseAll, raise.
[[noreturn]] void failCall(const msgkit::BaseMsgID& message);
// The release of failCall without the raise: held resources, then
// releaseAll. Safe to repeat.
void releaseCall();
void releaseAll();
// Raise only; callers release first (failCall does both).
[[noreturn]] void raiseMemoryError(const char* operation);
[[noreturn]] void raiseReadError();
bool tooManyProblems(const DICOM* dicom);
// Tag numbers as messages carry them: four upper-case hex digits.
std::string tagText(std::uint16_t number);

// The C heap. Every module allocation on it goes through here so that tests
// can make the nth one fail and count what is alive. A request of 0 bytes
// returns a valid block.
void* cheapMalloc(std::size_t size);
void* cheapCalloc(std::size_t count, std::size_t size);
void cheapFree(void* block);
// True for a block that came zero-filled whatever was asked: large blocks
// from the host's value storage, untouched pages of which cost nothing, so
// they must not be cleared again.
bool cheapIsZeroed(const void* block);
// Zero-filled bytes for a value the file cannot fill (its declared length
// runs past the end): plain calloc, whose large blocks are fresh mappings of
// ordinary pages that cost nothing until touched. The host's value storage
// would advise huge pages, and the first bytes the file does deliver would
// then fault in 2 MiB. Released with cheapFree, handed over like the others.
void* cheapCallocUnfilled(std::size_t size);
void cheapFailAt(long nth);  // 1 = the next request fails; 0 = off
long cheapLiveBlocks();
// Hands a block over to the host: returns the block that contains it (from
// malloc or from the host's value storage, which the host tells apart) and
// stops counting it as the module's.
void* cheapRelinquish(void* block);
