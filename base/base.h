// What every stage of the module shares: the Attr record with its
// constructors and tag predicates, the resource registry with the holds of
// readers and the release-then-raise of every error, the opening of a file
// to read, and the module's one door to the C heap. Includes nothing else of the module: every other
// folder builds on this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/catalog/catalog.h"
#include "host/hv/hv.h"

// ---------------------------------------------------------------------------
// The Attr record
// ---------------------------------------------------------------------------

// One data element, item, delimitation element or dictionary entry.
struct Attr {
    std::uint64_t location;  // file offset of the tag
    std::uint16_t group;
    std::uint16_t element;
    char vr[12];
    std::uint32_t length;    // 0xFFFFFFFF: undefined length
    std::uint8_t* data;      // `length` bytes: `small`, C heap (heapMalloc), or none
    char* name;              // host memory, 131 bytes (newAttrName); dictionary entries only, else none
    char vm[6];
    std::uint8_t isLittleEndian;
    Attr* next;
    Attr* items;             // first child
    // A value of up to 8 bytes the file holds whole lives here, not on the
    // C heap (in the record's own 16-byte rounding): a million short
    // values kept a million 32-byte heap blocks resident.
    std::uint8_t small[8];
};

inline bool valueIsSmall(const Attr* attr) { return attr->data == attr->small; }

const std::uint32_t undefinedLength = 0xFFFFFFFFu;

Attr* newAttr();
// Gives a record its zero-filled name buffer; when there is no memory for
// it the record is released and the call raises memAllocateAttrName.
void newAttrName(Attr* attr);
void freeAttr(Attr* attr);
Attr* freeAttrList(Attr* head);
std::size_t countAttrs(const Attr* head);
Attr* findAttr(Attr* start, std::uint16_t group, std::uint16_t element);
std::uint16_t valueAsUint16(const Attr* attr);
long valueAsLong(const Attr* attr);

inline bool isItem(const Attr* a) { return a->group == 0xFFFE && a->element == 0xE000; }
inline bool isItemDelimiter(const Attr* a) { return a->group == 0xFFFE && a->element == 0xE00D; }
inline bool isSequenceDelimiter(const Attr* a) { return a->group == 0xFFFE && a->element == 0xE0DD; }
inline bool isPixelData(const Attr* a) { return a->group == 0x7FE0 && a->element == 0x0010; }
inline bool isTrailingPadding(const Attr* a) { return a->group == 0xFFFC && a->element == 0xFFFC; }
inline bool isSQ(const Attr* a) { return a->vr[0] == 'S' && a->vr[1] == 'Q'; }

// Tag numbers as messages carry them: four upper-case hex digits.
std::string tagText(std::uint16_t number);

// ---------------------------------------------------------------------------
// The resource registry
// ---------------------------------------------------------------------------

// Records of the stages above, known here by name only.
struct DICOM;      // stream/
struct LevelNode;  // parse/
struct FrameNode;  // pixels/
struct Grouping;   // dictionary/

// What a call holds at this moment, so that one release before an error
// finds all of it. The dictionary cache (`dictionary`, `loadedPath`)
// outlives calls and errors.
struct Registry {
    DICOM* dicom;
    Attr* attrs;               // head of the top-level list
    LevelNode* levels;         // outermost level of the nesting stack
    FrameNode* frames;         // first node of the frame list
    Grouping* dictionary;
    char* requestedPath;       // this call's dictionary path (host memory)
    char* loadedPath;          // the path the cached dictionary came from
};
extern Registry registry;

// How releaseAll releases the records this folder does not know. The
// constructor of each (newDICOM, newLevelNode, newFrameNode) sets its own,
// so a slot can hold a record only once its release is known.
struct RegistryReleases {
    void (*dicom)(DICOM* dicom);
    void (*levels)(LevelNode* outermost);
    void (*frames)(FrameNode* first);
};
extern RegistryReleases registryReleases;

// Clears the slots of one call; the dictionary cache stays.
void clearCallSlots();
// Releases everything the call slots name and clears them.
void releaseAll();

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

// ---------------------------------------------------------------------------
// Opening a file to read (file.cpp)
// ---------------------------------------------------------------------------

// The data file and the dictionary are opened the same way: only a regular
// file, and never waiting for a writer.
struct OpenedFile {
    int descriptor;          // -1 when not opened
    std::int64_t size;       // the file's size at the open
    int error;               // the system's error number when it cannot be opened
    const char* notRegular;  // what the path names instead ("a socket"), or none
};
OpenedFile openRegularFile(const char* path);

// ---------------------------------------------------------------------------
// The module's C heap (heap*)
// ---------------------------------------------------------------------------

// Every module allocation on the C heap goes through here so that tests can make
// the nth one fail and count what is alive. A request of 0 bytes returns a
// valid block.
void* heapMalloc(std::size_t size);
void* heapCalloc(std::size_t count, std::size_t size);
void heapFree(void* block);
// True for a block that came zero-filled whatever was asked: large blocks
// from the host's value storage, untouched pages of which cost nothing, so
// they must not be cleared again.
bool heapIsZeroed(const void* block);
// Zero-filled bytes for a value the file cannot fill (its declared length
// runs past the end): plain calloc, whose large blocks are fresh mappings of
// ordinary pages that cost nothing until touched. The host's value storage
// would advise huge pages, and the first bytes the file does deliver would
// then fault in 2 MiB. Released with heapFree, handed over like the others.
void* heapCallocUnfilled(std::size_t size);
// For a zeroed block (heapIsZeroed): nothing has been written into it at or
// beyond `end`, so a copy of its bytes may stop there and leave zeros behind.
// Called by the readers whose value the file delivers only in part; other
// blocks ignore it. A block nobody told counts as written throughout.
void heapNoteWrittenEnd(void* block, std::size_t end);
// How many of the first `size` bytes of `block` may be other than zero.
std::size_t heapWrittenBytes(const void* block, std::size_t size);
void heapFailAt(long nth);  // 1 = the next request fails; 0 = off
long heapLiveBlocks();
// Hands a block over to the host: returns the block that contains it (from
// malloc or from the host's value storage, which the host tells apart) and
// stops counting it as the module's.
void* heapRelinquish(void* block);
