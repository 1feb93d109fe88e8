// Values, and sequences parsed on an explicit stack of levels.
#include <cstdio>
#include <cstring>

#include "parse/parse.h"
#include "stream/stream.h"

namespace {

// Releases a chain of levels from `outermost` along `child`.
void freeLevelChain(LevelNode* outermost) {
    while (outermost) {
        LevelNode* child = outermost->child;
        heapFree(outermost);
        outermost = child;
    }
}

void appendToLevel(LevelNode* level, Attr* attr) {
    if (level->tail) {
        level->tail->next = attr;
    } else {
        level->attr->items = attr;
    }
    level->tail = attr;
}

LevelNode* pushLevel(DICOM* dicom, LevelNode* current, Attr* attr) {
    LevelNode* level = newLevelNode(dicom, attr);
    level->parent = current;
    current->child = level;
    return level;
}

LevelNode* closeLevel(LevelNode* current) {
    LevelNode* parent = current->parent;
    parent->child = nullptr;
    heapFree(current);
    return parent;
}

void readSequence(DICOM* dicom, Attr* sequence);

}  // namespace

void readAttrData(DICOM* dicom, Attr* attr, bool sequencesAsBytes) {
    if (attr->length == 0) return;
    if (attr->length == undefinedLength || (!sequencesAsBytes && isSQ(attr))) {
        readSequence(dicom, attr);
        return;
    }
    // Large blocks come zeroed and cost nothing until the file delivers into
    // them; a small one is cleared only behind what a short read delivered.
    const std::int64_t start = streamTell(dicom);
    const bool pastTheEnd = start + static_cast<std::int64_t>(attr->length) > dicom->fileSize;
    if (!pastTheEnd && attr->length <= sizeof attr->small) {
        attr->data = attr->small;
    } else {
        attr->data =
            static_cast<std::uint8_t*>(pastTheEnd ? heapCallocUnfilled(attr->length) : heapMalloc(attr->length));
        if (!attr->data) failCall(ravik::tagwalk::memoryAllocation("readAttrData"));
    }
    if (!readValueOrFail(dicom, attr->data, attr->length)) {
        const std::uint64_t got = static_cast<std::uint64_t>(streamTell(dicom) - start);
        if (!valueIsSmall(attr) && heapIsZeroed(attr->data)) {
            heapNoteWrittenEnd(attr->data, got);
        } else {
            std::memset(attr->data + got, 0, attr->length - got);
        }
    }
}

LevelNode* newLevelNode(DICOM* dicom, Attr* attr) {
    auto* level = static_cast<LevelNode*>(heapMalloc(sizeof(LevelNode)));
    if (!level) failCall(ravik::tagwalk::memoryAllocation("newLevelNode"));
    level->parent = nullptr;
    level->child = nullptr;
    level->attr = attr;
    level->start = streamTell(dicom);
    level->length = attr->length;
    level->tail = attr->items;
    if (level->tail) {
        while (level->tail->next) level->tail = level->tail->next;
    }
    registryReleases.levels = freeLevelChain;
    return level;
}

namespace {

void addAttrToItem(Attr* attr, LevelNode* level) {
    if (!isItem(level->attr)) {
        dropHold(attr);
        freeAttr(attr);
        failCall(ravik::tagwalk::addAttrsToItems());
    }
    appendToLevel(level, attr);
}

// The caller holds `sequence` until it links it, so an error raised in here
// releases it with everything attached so far.
void readSequence(DICOM* dicom, Attr* sequence) {
    LevelNode* outermost = newLevelNode(dicom, sequence);
    registry.levels = outermost;
    LevelNode* current = outermost;
    for (;;) {
        if (streamEof(dicom)) break;
        if (current->length != undefinedLength &&
            streamTell(dicom) - current->start == static_cast<std::int64_t>(current->length)) {
            if (current == outermost) break;
            current = closeLevel(current);
            continue;
        }
        Attr* attr = newAttr();
        holdAttr(attr);
        attr->location = static_cast<std::uint64_t>(streamTell(dicom));
        // Nested values are in the data set's byte order too.
        attr->isLittleEndian = dicom->endian == 1 ? 1 : 0;
        readTag(dicom, attr);
        readVRAndLength(dicom, attr);
        if (streamEof(dicom)) {
            // The header ran into the end of the file: what it holds is not
            // an element, so it is dropped and the parse ends.
            dropHold(attr);
            freeAttr(attr);
            break;
        }
        if (isItem(attr)) {
            appendToLevel(current, attr);
            dropHold(attr);
            current = pushLevel(dicom, current, attr);
        } else if (isItemDelimiter(attr)) {
            // At the outermost level there is no enclosing level to return
            // to: the delimiter stays with the outermost record and the
            // parse goes on.
            if (current != outermost) current = closeLevel(current);
            appendToLevel(current, attr);
            dropHold(attr);
        } else if (isSequenceDelimiter(attr)) {
            appendToLevel(current, attr);
            dropHold(attr);
            if (current == outermost) break;
            current = closeLevel(current);
        } else if (!isSQ(attr) && attr->length != undefinedLength) {
            readAttrData(dicom, attr, false);
            addAttrToItem(attr, current);
            dropHold(attr);
        } else {
            addAttrToItem(attr, current);
            dropHold(attr);
            current = pushLevel(dicom, current, attr);
        }
    }
    registry.levels = nullptr;
    freeLevelChain(outermost);
}

}  // namespace
