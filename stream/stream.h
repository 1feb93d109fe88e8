// Element stream decoding: the byte layout of element headers, value reads
// that notice short reads, the tag predicates, and the detection of the
// file's encoding and transfer syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "call/call.h"
#include "parse/parse.h"

inline std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
inline std::uint32_t swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

void readTag(DICOM* dicom, Attr* attr);
void readVRAndLength(DICOM* dicom, Attr* attr);
bool readBytes(void* destination, std::size_t size, std::size_t count, DICOM* dicom);

inline bool isItem(const Attr* a) { return a->group == 0xFFFE && a->element == 0xE000; }
inline bool isItemDelimiter(const Attr* a) { return a->group == 0xFFFE && a->element == 0xE00D; }
inline bool isSequenceDelimiter(const Attr* a) { return a->group == 0xFFFE && a->element == 0xE0DD; }
inline bool isPixelData(const Attr* a) { return a->group == 0x7FE0 && a->element == 0x0010; }
inline bool isTrailingPadding(const Attr* a) { return a->group == 0xFFFC && a->element == 0xFFFC; }
inline bool isSQ(const Attr* a) { return a->vr[0] == 'S' && a->vr[1] == 'Q'; }

void determineEncoding(DICOM* dicom);
void probeVRMode(DICOM* dicom);
bool isValidVR(const char* vr);
void applyTxfr(DICOM* dicom);

// The stream of the record's file: every read, seek and position of the
// module goes through these, with 64-bit offsets. streamRead returns the
// bytes delivered; like fread it sets the end-of-file indicator when a read
// meets the end, and a seek clears it. The end is fixed when the stream
// starts: the smaller of the caller's size and the file's at the open, so
// bytes appended later are never read. A read that fails (not the end of
// the file) ends the call with readFailed; an interrupted one is retried.
// The file has just been opened: fills the buffer from offset 0, reading
// nothing at or past `end`.
void streamStart(DICOM* dicom, std::int64_t end);
std::size_t streamRead(DICOM* dicom, void* destination, std::size_t count);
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
std::int64_t streamTell(DICOM* dicom);
bool streamSeek(DICOM* dicom, std::int64_t offset, int whence);
bool streamEof(DICOM* dicom);
std::int64_t streamEnd(const DICOM* dicom);
