// Pixel data: the whole value, selected native frames, and encapsulated
// pixel data read whole or as the offset table and selected fragments.
#pragma once

#include <cstdint>

#include "base/base.h"
#include "stream/stream.h"

// One selected encapsulated fragment.
struct FrameNode {
    FrameNode* next;
    std::uint32_t length;
    std::int64_t offset;  // first value byte, behind the item header
};

void readPixelData(DICOM* dicom, Attr* pixels, bool framesRequested, const hvArray* frameList, Attr* head);
void readSubsetOfRawPixels(DICOM* dicom, Attr* pixels, Attr* head, const hvArray* frameList);
void requireAttr(const Attr* found, std::uint16_t group, std::uint16_t element);

void readAllEncapsulatedChunks(DICOM* dicom, Attr* pixels);
Attr* readOffsetTable(DICOM* dicom);
void readEncapsulatedFrames(DICOM* dicom, Attr* pixels, const hvArray* frameList);
void putFramesIntoAttr(DICOM* dicom, Attr* offsetTable, Attr* pixels, FrameNode* first);
FrameNode* newFrameNode(std::uint32_t length);
void handleOddLength(DICOM* dicom, const Attr* item);

// A frame number as the module counts it: truncated towards zero. Numbers
// that are not finite or do not fit a 64-bit integer give false.
bool frameNumber(double value, std::int64_t* number);
