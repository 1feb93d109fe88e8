// Attribute parsing: the top-level attribute loop, value reading and
// sequence nesting on an explicit stack of levels.
#pragma once

#include <cstdint>

#include "base/base.h"
#include "stream/stream.h"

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
// `sequencesAsBytes`: a sequence of defined length is read as bytes like any
// other value (the pixel flag at top level; false inside sequences).
void readAttrData(DICOM* dicom, Attr* attr, bool sequencesAsBytes);
LevelNode* newLevelNode(DICOM* dicom, Attr* attr);
