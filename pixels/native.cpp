// Pixel data dispatch, the whole native value, and selected native frames.
#include <cmath>
#include <cstdio>

#include "pixels/pixels.h"
#include "stream/stream.h"

namespace {

std::uint16_t unsignedShortValue(const DICOM* dicom, const Attr* attr) {
    return headerOrder16(dicom, valueAsUint16(attr));
}

}  // namespace

bool frameNumber(double value, std::int64_t* number) {
    if (!std::isfinite(value) || value >= 0x1p63 || value < -0x1p63) return false;
    *number = static_cast<std::int64_t>(value);
    return true;
}

void readPixelData(DICOM* dicom, Attr* pixels, bool framesRequested, const hvArray* frameList, Attr* head) {
    if (pixels->length == 0) return;
    if (pixels->length == undefinedLength) {
        if (framesRequested) {
            readEncapsulatedFrames(dicom, pixels, frameList);
        } else {
            readAllEncapsulatedChunks(dicom, pixels);
        }
        return;
    }
    if (framesRequested) {
        readSubsetOfRawPixels(dicom, pixels, head, frameList);
        return;
    }
    const std::int64_t start = streamTell(dicom);
    const bool pastTheEnd = start + static_cast<std::int64_t>(pixels->length) > dicom->fileSize;
    pixels->data = static_cast<std::uint8_t*>(pastTheEnd ? heapCallocUnfilled(pixels->length)
                                                         : heapCalloc(pixels->length, 1));
    if (!pixels->data) failCall(ravik::tagwalk::memoryAllocation("readPixelData"));
    if (!readValueOrFail(dicom, pixels->data, pixels->length)) {
        heapNoteWrittenEnd(pixels->data, static_cast<std::size_t>(streamTell(dicom) - start));
    }
}

void requireAttr(const Attr* found, std::uint16_t group, std::uint16_t element) {
    // The pixel data record is held by the loop, so the release before the
    // error frees it with the rest.
    if (!found) failCall(ravik::tagwalk::missingRequiredAttr(tagText(group), tagText(element)));
}

void readSubsetOfRawPixels(DICOM* dicom, Attr* pixels, Attr* head, const hvArray* frameList) {
    Attr* samplesRecord = findAttr(head, 0x0028, 0x0002);
    Attr* framesRecord = findAttr(head, 0x0028, 0x0008);
    Attr* rowsRecord = findAttr(framesRecord ? framesRecord : head, 0x0028, 0x0010);
    requireAttr(rowsRecord, 0x0028, 0x0010);
    Attr* columnsRecord = findAttr(rowsRecord, 0x0028, 0x0011);
    requireAttr(columnsRecord, 0x0028, 0x0011);
    Attr* bitsRecord = findAttr(columnsRecord, 0x0028, 0x0100);
    requireAttr(bitsRecord, 0x0028, 0x0100);

    const std::uint64_t samples = samplesRecord ? unsignedShortValue(dicom, samplesRecord) : 1;
    const long numberOfFrames = framesRecord ? valueAsLong(framesRecord) : 1;
    const std::uint64_t rows = unsignedShortValue(dicom, rowsRecord);
    const std::uint64_t columns = unsignedShortValue(dicom, columnsRecord);
    const std::uint64_t bitsAllocated = unsignedShortValue(dicom, bitsRecord);

    // A list that is not doubles has no frame numbers to offer.
    const std::size_t n = hvGetNumberOfElements(frameList);
    const double* list = hvGetPr(frameList);
    if (!list) failCall(ravik::pixfetch::invalidFrameNumber());
    // A frame below 1 would copy bytes from in front of the value.
    std::int64_t number = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!frameNumber(list[i], &number) || number < 1) failCall(ravik::pixfetch::invalidFrameNumber());
    }
    // Only the last frame number is tested against Number of Frames.
    if (static_cast<std::uint32_t>(number) > static_cast<std::uint32_t>(numberOfFrames)) {
        failCall(ravik::pixfetch::invalidFrameNumber());
    }

    // 65535^4 bits still fit 64 bits; the value must fit the 32-bit length.
    const std::uint64_t bitsPerFrame = rows * columns * bitsAllocated * samples;
    const std::uint64_t frameBytes = (bitsPerFrame + 7) / 8;
    if (frameBytes != 0 && n > 0xFFFFFFFFull / frameBytes) {
        failCall(ravik::tagwalk::memoryAllocation("readSubsetOfRawPixels"));
    }
    pixels->length = static_cast<std::uint32_t>(n * frameBytes);
    pixels->data = static_cast<std::uint8_t*>(heapCalloc(pixels->length, 1));
    if (!pixels->data) failCall(ravik::tagwalk::memoryAllocation("readSubsetOfRawPixels"));

    const std::int64_t valueStart = streamTell(dicom);
    // Frames the file does not hold read nothing; what lies behind the last
    // byte delivered stays zero and need not be copied.
    std::size_t writtenEnd = 0;
    for (std::size_t i = 0; i < n; ++i) {
        frameNumber(list[i], &number);
        const std::uint64_t skip = static_cast<std::uint64_t>(number - 1);
        // A target no seek can reach reads from the end instead: short, zeros.
        if (frameBytes != 0 && skip > static_cast<std::uint64_t>(INT64_MAX - valueStart) / frameBytes) {
            streamSeek(dicom, 0, SEEK_END);
        } else if (!streamSeek(dicom, valueStart + static_cast<std::int64_t>(skip * frameBytes), SEEK_SET)) {
            streamSeek(dicom, 0, SEEK_END);
        }
        const std::int64_t before = streamTell(dicom);
        readValueOrFail(dicom, pixels->data + i * frameBytes, frameBytes);
        const std::size_t got = static_cast<std::size_t>(streamTell(dicom) - before);
        if (got && i * frameBytes + got > writtenEnd) writtenEnd = i * frameBytes + got;
    }
    heapNoteWrittenEnd(pixels->data, writtenEnd);
}
