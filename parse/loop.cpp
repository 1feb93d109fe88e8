// The top-level attribute loop and the capture of the transfer syntax.
#include <cstdio>
#include <cstring>

#include "parse/parse.h"
#include "pixels/pixels.h"
#include "stream/stream.h"

void setTxfr(DICOM* dicom, const Attr* attr) {
    // A sequence or an undefined length has no value buffer: nothing to copy.
    // The text ends at its first NUL, so nothing behind it is copied: a UID
    // declared gigabytes long in a small file must not make memory of them.
    std::size_t count = attr->data ? attr->length : 0;
    if (const void* nul = count ? std::memchr(attr->data, 0, count) : nullptr) {
        count = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - attr->data);
    }
    auto* text = static_cast<char*>(heapMalloc(count + 1));
    if (!text) failCall(ravik::tagwalk::memoryAllocation("setTxfr"));
    if (count) std::memcpy(text, attr->data, count);
    text[count] = '\0';
    heapFree(dicom->txfr);
    dicom->txfr = text;
}

Attr* readAttributes(DICOM* dicom, bool pixelFlag, bool framesRequested, const hvArray* frameList) {
    std::int64_t position = streamTell(dicom);
    if (position >= dicom->fileSize) return nullptr;
    bool firstElement = true;
    Attr* head = nullptr;
    Attr* last = nullptr;
    for (;;) {
        Attr* attr = newAttr();
        holdAttr(attr);
        attr->location = static_cast<std::uint64_t>(streamTell(dicom));
        readTag(dicom, attr);
        // Below the end no tag read comes back empty unless the file has
        // shrunk since the open (a short read it has reported): nothing
        // stands there to keep.
        if (streamEof(dicom) && streamTell(dicom) == position) {
            dropHold(attr);
            freeAttr(attr);
            return head;
        }
        const bool pixels = isPixelData(attr);
        if (pixels && !pixelFlag) {
            dropHold(attr);
            freeAttr(attr);
            return head;
        }
        if (firstElement && attr->group > 0x0002 && !isTrailingPadding(attr)) {
            applyTxfr(dicom);
            streamSeek(dicom, position, SEEK_SET);
            attr->location = static_cast<std::uint64_t>(streamTell(dicom));
            readTag(dicom, attr);
            firstElement = false;
        }
        attr->isLittleEndian = dicom->endian == 1 ? 1 : 0;
        readVRAndLength(dicom, attr);
        if (pixels) {
            readPixelData(dicom, attr, framesRequested, frameList, head);
        } else {
            readAttrData(dicom, attr, pixelFlag);
        }
        if (!head) {
            head = attr;
            registry.attrs = head;
        } else {
            last->next = attr;
        }
        last = attr;
        dropHold(attr);
        if (attr->group == 0x0002 && attr->element == 0x0010) setTxfr(dicom, attr);
        if (pixels) return head;
        position = streamTell(dicom);
        // The end-of-file test ends the walk where a value ran into the end.
        if (position >= dicom->fileSize || streamEof(dicom)) return head;
    }
}
