// Encapsulated pixel data: the whole item run, or the offset table and the
// fragments of selected frames packed behind machine-order item headers.
#include <cstdio>
#include <cstring>

#include "pixels/pixels.h"
#include "stream/stream.h"

namespace {

void freeFrameList(FrameNode* first) {
    while (first) {
        FrameNode* next = first->next;
        heapFree(first);
        first = next;
    }
}

// Reads one item header. A header that runs into the end of the file means
// the run ended before its delimitation item.
void readHeaderBeforeEnd(DICOM* dicom, Attr* item) {
    item->location = static_cast<std::uint64_t>(streamTell(dicom));
    readTag(dicom, item);
    readVRAndLength(dicom, item);
    if (streamEof(dicom)) failCall(ravik::tagwalk::encapsulatedReadPastEOF());
}

// An item header of the scans, which must be of group FFFE.
void readItemHeader(DICOM* dicom, Attr* item) {
    readHeaderBeforeEnd(dicom, item);
    if (item->group != 0xFFFE) {
        failCall(ravik::tagwalk::badEncapsulatedGroup(tagText(item->group), tagText(item->element),
                                                      static_cast<std::int64_t>(item->location)));
    }
}

// Frame numbers that are not usable are never met by the fragment counter.
std::int64_t frameNumberAt(const double* list, std::size_t index) {
    std::int64_t number = -1;
    if (!list || !frameNumber(list[index], &number)) return -1;
    return number;
}

void writeMachine16(const DICOM* dicom, std::uint8_t* at, std::uint16_t value) {
    if (dicom->hostSwap) value = swap16(value);
    std::memcpy(at, &value, 2);
}

void writeMachine32(const DICOM* dicom, std::uint8_t* at, std::uint32_t value) {
    if (dicom->hostSwap) value = swap32(value);
    std::memcpy(at, &value, 4);
}

void releaseFrameList() {
    FrameNode* first = registry.frames;
    registry.frames = nullptr;
    freeFrameList(first);
}

}  // namespace

FrameNode* newFrameNode(std::uint32_t length) {
    auto* node = static_cast<FrameNode*>(heapMalloc(sizeof(FrameNode)));
    if (!node) failCall(ravik::tagwalk::memoryAllocation("newFrameNode"));
    node->next = nullptr;
    node->length = length;
    node->offset = 0;
    registryReleases.frames = freeFrameList;
    return node;
}

void handleOddLength(DICOM* dicom, const Attr* item) {
    if (!dicom->warned) {
        dicom->warned = true;
        hvWarningMsgId(ravik::tagwalk::oddLength(tagText(item->group), tagText(item->element), item->length));
        return;
    }
    const std::int32_t before = dicom->problemCount;
    dicom->problemCount = before + 1;
    if (before > 100) failCall(ravik::tagwalk::tooManyOddLengths());
    if (streamTell(dicom) >= dicom->fileSize) {
        failCall(ravik::tagwalk::encapsulatedReadPastEOF());
    }
}

void readAllEncapsulatedChunks(DICOM* dicom, Attr* pixels) {
    const std::int64_t start = streamTell(dicom);
    Attr* scratch = newAttr();
    holdAttr(scratch);
    // Only seeks: the bytes are read once, below, in one read. Each item's
    // length predicts how far away the next header lies.
    for (;;) {
        readItemHeader(dicom, scratch);
        if (scratch->length != undefinedLength) {
            if (scratch->length % 2 != 0) handleOddLength(dicom, scratch);
            streamSeek(dicom, scratch->length, SEEK_CUR);
            streamExpectJumps(dicom, static_cast<std::uint64_t>(scratch->length) + 8);
        }
        if (scratch->element == 0xE0DD) break;
    }
    streamExpectJumps(dicom, 0);
    const std::int64_t end = streamTell(dicom);
    streamSeek(dicom, start, SEEK_SET);
    if (end - start > static_cast<std::int64_t>(0xFFFFFFFFu)) {
        failCall(ravik::tagwalk::memoryAllocation("readAllEncapsulatedChunks"));
    }
    pixels->length = static_cast<std::uint32_t>(end - start);
    pixels->data = static_cast<std::uint8_t*>(heapCalloc(pixels->length, 1));
    if (!pixels->data) failCall(ravik::tagwalk::memoryAllocation("readAllEncapsulatedChunks"));
    readValueOrFail(dicom, pixels->data, pixels->length);
    dropHold(scratch);
    freeAttr(scratch);
}

// The returned record is held; the caller drops the hold when it frees it.
Attr* readOffsetTable(DICOM* dicom) {
    Attr* table = newAttr();
    holdAttr(table);
    // Whatever element stands first is taken as the offset table.
    readHeaderBeforeEnd(dicom, table);
    table->data = static_cast<std::uint8_t*>(heapCalloc(table->length, 1));
    if (!table->data) failCall(ravik::tagwalk::memoryAllocation("readOffsetTable"));
    readValueOrFail(dicom, table->data, table->length);
    return table;
}

void readEncapsulatedFrames(DICOM* dicom, Attr* pixels, const hvArray* frameList) {
    const std::size_t n = hvGetNumberOfElements(frameList);
    const double* list = hvGetPr(frameList);
    Attr* table = readOffsetTable(dicom);
    streamExpectJumps(dicom, static_cast<std::uint64_t>(table->length) + 8);
    std::int64_t wanted = frameNumberAt(list, 0);
    std::size_t nextIndex = 1;
    std::int64_t counter = 0;
    bool more = true;
    Attr* scratch = newAttr();
    holdAttr(scratch);
    FrameNode* last = nullptr;
    do {
        ++counter;
        bool taken = false;
        if (counter == wanted) {
            taken = true;
            if (nextIndex < n) {
                wanted = frameNumberAt(list, nextIndex++);
            } else {
                more = false;
            }
        }
        readItemHeader(dicom, scratch);
        if (scratch->length % 2 == 0 && taken) {
            FrameNode* node = newFrameNode(scratch->length);
            if (last) {
                last->next = node;
            } else {
                registry.frames = node;
            }
            last = node;
            node->offset = streamTell(dicom);
        }
        // An undefined length says nothing about where the next item starts;
        // on the sequence delimitation item the scan ends anyway, with
        // nothing to skip.
        if (scratch->length == undefinedLength) {
            if (scratch->element == 0xE0DD) break;
            failCall(ravik::tagwalk::fseekErrorItem());
        }
        if (scratch->length % 2 != 0) handleOddLength(dicom, scratch);
        if (!streamSeek(dicom, scratch->length, SEEK_CUR)) failCall(ravik::tagwalk::fseekErrorItem());
        streamExpectJumps(dicom, static_cast<std::uint64_t>(scratch->length) + 8);
    } while (scratch->element != 0xE0DD && more);
    streamExpectJumps(dicom, 0);
    dropHold(scratch);
    freeAttr(scratch);
    putFramesIntoAttr(dicom, table, pixels, registry.frames);
    dropHold(table);
    freeAttr(table);
    releaseFrameList();
}

void putFramesIntoAttr(DICOM* dicom, Attr* offsetTable, Attr* pixels, FrameNode* first) {
    FrameNode* tableNode = newFrameNode(offsetTable->length);
    tableNode->offset = static_cast<std::int64_t>(offsetTable->location) + 8;
    tableNode->next = first;
    registry.frames = tableNode;
    std::uint64_t total = 0;
    for (FrameNode* node = tableNode; node; node = node->next) total += static_cast<std::uint64_t>(node->length) + 8;
    if (total > 0xFFFFFFFFull) failCall(ravik::tagwalk::memoryAllocation("putFramesIntoAttr"));
    pixels->length = static_cast<std::uint32_t>(total);
    pixels->data = static_cast<std::uint8_t*>(heapCalloc(pixels->length, 1));
    if (!pixels->data) failCall(ravik::tagwalk::memoryAllocation("putFramesIntoAttr"));
    std::uint8_t* at = pixels->data;
    // Every entry's header is written; of its bytes only what the file delivers.
    std::uint8_t* writtenEnd = at;
    for (FrameNode* node = tableNode; node; node = node->next) {
        writeMachine16(dicom, at, 0xFFFE);
        writeMachine16(dicom, at + 2, 0xE000);
        writeMachine32(dicom, at + 4, node->length);
        streamSeek(dicom, node->offset, SEEK_SET);
        const std::int64_t before = streamTell(dicom);
        readValueOrFail(dicom, at + 8, node->length);
        writtenEnd = at + 8 + (streamTell(dicom) - before);
        at += static_cast<std::size_t>(node->length) + 8;
    }
    heapNoteWrittenEnd(pixels->data, static_cast<std::size_t>(writtenEnd - pixels->data));
}
