// Element headers, value reads and the VR table.
#include <cstdio>
#include <cstring>

#include "dictionary/dictionary.h"
#include "stream/stream.h"

// The stream's read (file.cpp), for the readers of this folder.
std::size_t streamRead(DICOM* dicom, void* destination, std::size_t count);

namespace {

// streamRead for a header field: served straight from the buffer when it
// holds the bytes, which it does for nearly every header of a walk.
inline std::size_t streamReadField(DICOM* dicom, void* destination, std::size_t count) {
    StreamState& s = dicom->stream;
    const std::int64_t offset = s.position - s.bufferStart;
    if (!s.eof && offset >= 0 && static_cast<std::uint64_t>(offset) + count <= s.bufferFill) {
        std::memcpy(destination, s.buffer + offset, count);
        s.position += static_cast<std::int64_t>(count);
        return count;
    }
    return streamRead(dicom, destination, count);
}

inline std::uint32_t headerOrder32(const DICOM* d, std::uint32_t raw) {
    return (d->swapBytes != d->hostSwap) ? swap32(raw) : raw;
}

// The limit of problems in one call: above it a short read ends the call.
bool tooManyProblems(const DICOM* dicom) { return dicom->problemCount > 100; }

// 4096 empty elements are 32 KiB or more of zeros where an element should
// be; a data set holds no such element, so real files never come near.
const std::uint32_t emptyElementLimit = 4096;

// One row per pair of upper-case letters: does the VR have a 16-bit length
// (the 21 short-length VRs) and does the encoding probe accept it (the 27
// codes). Filled once; each header then costs one table read, not a chain
// of comparisons.
enum : unsigned char { shortLength = 1, probeValid = 2 };

struct VRTable {
    unsigned char rows[26 * 26];
    VRTable() : rows() {
        static const char* const shortVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                               "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
        static const char* const probeVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD",
                                               "IS", "LO", "LT", "OB", "OF", "OW", "PN", "SH", "SL",
                                               "SQ", "SS", "ST", "TM", "UI", "UL", "UN", "US", "UT"};
        for (const char* vr : shortVRs) rows[index(vr[0], vr[1])] |= shortLength;
        for (const char* vr : probeVRs) rows[index(vr[0], vr[1])] |= probeValid;
    }
    static int index(char a, char b) { return (a - 'A') * 26 + (b - 'A'); }
    unsigned char classOf(char a, char b) const {
        if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return 0;
        return rows[index(a, b)];
    }
};

const VRTable vrTable;

// A short read, counted and reported as readBytes does; past the limit it
// ends the call.
void reportShortRead(DICOM* dicom, std::size_t wanted, std::size_t got) {
    dicom->stream.cutShort = false;
    dicom->problemCount += 1;
    dicom->warned = true;
    const std::int64_t obtained = static_cast<std::int64_t>(got);
    hvWarningMsgId(ravik::tagwalk::shortImport(static_cast<std::int64_t>(wanted), streamTell(dicom) - obtained, obtained));
}

// A header field. Where the file ends, a field cut short is the quiet end of
// the walk; where the file has shrunk since the open, the bytes it held then
// are missing, and that is a short read.
std::size_t readHeaderField(DICOM* dicom, void* destination, std::size_t count) {
    const std::size_t got = streamReadField(dicom, destination, count);
    if (got < count && dicom->stream.cutShort) {
        reportShortRead(dicom, count, got);
        if (tooManyProblems(dicom)) failCall(ravik::tagwalk::freadError());
    }
    return got;
}

void countEmptyElement(DICOM* dicom, const Attr* attr) {
    if (attr->group != 0 || attr->element != 0 || attr->length != 0) {
        dicom->emptyRun = 0;
        return;
    }
    if (dicom->emptyRun++ == 0) dicom->emptyRunStart = static_cast<std::int64_t>(attr->location);
    if (dicom->emptyRun < emptyElementLimit) return;
    hvWarningMsgId(ravik::tagwalk::emptyElements(dicom->emptyRunStart, dicom->emptyRun));
    dicom->emptyRun = 0;
    streamSeek(dicom, 0, SEEK_END);
}

void readLengths(DICOM* dicom, Attr* attr) {
    if (dicom->vrMode == 1 || attr->group == 0xFFFE) {
        if (const Attr* entry = findDictionaryEntry(attr->group, attr->element)) {
            attr->vr[0] = entry->vr[0];
            attr->vr[1] = entry->vr[0] ? entry->vr[1] : '\0';
            attr->vr[2] = '\0';
        }
        std::uint32_t length = 0;
        if (readHeaderField(dicom, &length, 4) < 4) length = 0;
        attr->length = headerOrder32(dicom, length);
        return;
    }
    char vr[2] = {0, 0};
    if (readHeaderField(dicom, vr, 2) < 2) vr[0] = vr[1] = 0;
    attr->vr[0] = vr[0];
    attr->vr[1] = vr[1];
    attr->vr[2] = '\0';
    if (vrTable.classOf(vr[0], vr[1]) & shortLength) {
        std::uint16_t length = 0;
        if (readHeaderField(dicom, &length, 2) < 2) length = 0;
        attr->length = headerOrder16(dicom, length);
    } else {
        streamSeek(dicom, 2, SEEK_CUR);
        std::uint32_t length = 0;
        if (readHeaderField(dicom, &length, 4) < 4) length = 0;
        attr->length = headerOrder32(dicom, length);
    }
}

}  // namespace

bool isValidVR(const char* vr) { return (vrTable.classOf(vr[0], vr[1]) & probeValid) != 0; }

void readTag(DICOM* dicom, Attr* attr) {
    // A field the file cuts short reads as 0, never as the bytes that came
    // plus zeros: half a length field of FF bytes would otherwise declare a
    // value of gigabytes that the file never had.
    // One read of both fields delivers the same bytes to the same places as
    // two, and meets the end of the file in the same way.
    std::uint16_t tag[2] = {0, 0};
    const std::size_t got = readHeaderField(dicom, tag, 4);
    if (got < 4) {
        if (got < 2) tag[0] = 0;
        tag[1] = 0;
    }
    attr->group = headerOrder16(dicom, tag[0]);
    attr->element = headerOrder16(dicom, tag[1]);
}

void readVRAndLength(DICOM* dicom, Attr* attr) {
    readLengths(dicom, attr);
    countEmptyElement(dicom, attr);
}

void streamReportCut(DICOM* dicom) {
    StreamState& s = dicom->stream;
    if (!s.cutShort) return;
    s.cutShort = false;
    dicom->problemCount += 1;
    dicom->warned = true;
    hvWarningMsgId(ravik::tagwalk::shortImport(static_cast<std::int64_t>(s.cutWanted), s.cutPosition,
                                               static_cast<std::int64_t>(s.cutGot)));
}

bool readBytes(void* destination, std::size_t size, std::size_t count, DICOM* dicom) {
    // A read error never returns here (the stream ends the call), so a short
    // read is the end of the file, or the file has shrunk since the open.
    const std::size_t wanted = size * count;
    const std::size_t got = wanted ? streamRead(dicom, destination, wanted) : 0;
    if (got == wanted) return true;
    const std::size_t elementsRead = size ? got / size : 0;
    reportShortRead(dicom, wanted, elementsRead * size);
    return false;
}

bool readValueOrFail(DICOM* dicom, void* destination, std::size_t count) {
    if (readBytes(destination, 1, count, dicom)) return true;
    if (tooManyProblems(dicom)) failCall(ravik::tagwalk::freadError());
    return false;
}
