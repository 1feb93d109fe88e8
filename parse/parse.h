// Attribute parsing: the Attr record and its trees, the top-level attribute
// loop, value reading and sequence nesting on an explicit stack of levels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "call/call.h"

// One data element, item, delimitation element or dictionary entry.
struct Attr {
    std::uint64_t location;  // file offset of the tag
    std::uint16_t group;
    std::uint16_t element;
    char vr[12];
    std::uint32_t length;    // 0xFFFFFFFF: undefined length
    std::uint8_t* data;      // C heap (cheapMalloc), `length` bytes, or none
    char* name;              // host memory, 131 bytes (newAttrName); dictionary entries only, else none
    char vm[6];
    std::uint8_t isLittleEndian;
    Attr* next;
    Attr* items;             // first child
};

const std::uint32_t undefinedLength = 0xFFFFFFFFu;

Attr* newAttr();
// Gives a record its zero-filled name buffer; when there is no memory for
// it the record is released and the call raises memAllocateAttrName.
void newAttrName(Attr* attr);
void freeAttr(Attr* attr);
Attr* freeAttrList(Attr* head);
std::size_t countAttrs(const Attr* head);
Attr* findAttr(Attr* start, std::uint16_t group, std::uint16_t element);
void appendChildAttr(Attr* parent, Attr* child);
std::uint16_t valueAsUint16(const Attr* attr);
long valueAsLong(const Attr* attr);

// One open level of the nesting stack. `tail` is the last child of `attr`,
// kept so that appending stays constant time however many children a level
// gets.
struct LevelNode {
    LevelNode* parent;
    LevelNode* child;
    Attr* attr;
    std::int64_t start;      // first value byte of attr
    std::uint32_t length;    // copy of attr->length
    Attr* tail;
};

Attr* readAttributes(DICOM* dicom, bool pixelFlag, bool framesRequested, const hvArray* frameList);
void setTxfr(DICOM* dicom, const Attr* attr);
void readAttrData(DICOM* dicom, Attr* attr, bool raw);
void readSequence(DICOM* dicom, Attr* sequence);
LevelNode* newLevelNode(DICOM* dicom, Attr* attr);
void addAttrToItem(Attr* attr, LevelNode* level);
// Releases a chain of levels from `outermost` along `child`.
void freeLevelChain(LevelNode* outermost);
