// Element stream decoding: the per-call DICOM record and its read buffer,
// byte order, the byte layout of element headers, value reads that notice
// short reads, and the detection of the file's encoding and transfer syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/base.h"

// The read buffer in front of the record's file. The file itself is
// unbuffered: small header reads are served from here, large values are read
// straight into their destination.
struct StreamState {
    int descriptor;             // the file's, read with positioned reads
    std::int64_t position;      // where the next read starts
    std::int64_t bufferStart;   // file offset of buffer[0]
    std::size_t bufferFill;
    std::size_t jumpFill;       // bytes a fill reads after a jump (streamExpectJumps)
    bool eof;                   // a read met the end
    // A read met the end of the file before the record's fileSize: the file
    // has shrunk since the open. Set until a short read reports it; the
    // first such read is kept for streamReportCut.
    bool cutShort;
    std::size_t cutWanted;
    std::int64_t cutPosition;
    std::size_t cutGot;
    bool error;                 // a read failed; the call has ended
    unsigned char buffer[1 << 16];
};

// Per-call parse state.
struct DICOM {
    FILE* file;
    bool swapBytes;       // numbers of element headers are byte-reversed
    // Where the file ends for this call, fixed at the open: the caller's size,
    // but never past what the file held then. Every reader compares
    // positions with this one end, and no read goes past it.
    std::int64_t fileSize;
    char* txfr;           // C heap, or none
    std::int32_t endian;  // 1 little, 0 big: the data set's order
    std::int32_t vrMode;  // 1 implicit, 0 explicit
    char* machineOrder;   // host memory: "L" or "B", the machine's order
    std::int32_t problemCount;
    bool warned;
    // Headers of empty elements (0000,0000) read in a row, and where the run
    // began (emptyElementLimit).
    std::uint32_t emptyRun;
    std::int64_t emptyRunStart;
    // The machine order is an argument, so a caller may name the order this
    // program does not run in; then numbers taken natively from memory need
    // one more reversal to be "in the machine's order". Set with machineOrder.
    bool hostSwap;
    StreamState stream;
};

DICOM* newDICOM();
void freeDICOM(DICOM* dicom);

inline std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
inline std::uint32_t swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// A 16- or 32-bit header number as read from the file into memory, brought
// into the data set's order: the machine's order, reversed when swapBytes.
inline std::uint16_t headerOrder16(const DICOM* d, std::uint16_t raw) {
    return (d->swapBytes != d->hostSwap) ? swap16(raw) : raw;
}

void readTag(DICOM* dicom, Attr* attr);
// Also counts empty elements (0000,0000) of length 0 in a row: zeros read as
// elements, 8 or 12 bytes each. At emptyElementLimit of them the file is
// taken to hold nothing more: a warning, and the stream moves to its end,
// where every walk stops. The elements read so far stay.
void readVRAndLength(DICOM* dicom, Attr* attr);
bool readBytes(void* destination, std::size_t size, std::size_t count, DICOM* dicom);
// readBytes of `count` value bytes: a short read is a problem counted (and
// warned about) like any other, and past the limit (tooManyProblems) it ends
// the call with freadError. False for a short read within the limit.
bool readValueOrFail(DICOM* dicom, void* destination, std::size_t count);

void determineEncoding(DICOM* dicom);
void applyTxfr(DICOM* dicom);

// The transfer syntaxes the module switches on, first match by the first
// `n` characters of the UID; the last row is a prefix of the first four.
// The fronts read the same rows (stream/syntaxes.cpp has no dependency).
struct TxfrRow {
    const char* text;
    std::size_t n;
    std::int32_t endian;  // 1 little, 0 big
    std::int32_t vrMode;  // 1 implicit, 0 explicit
};
extern const TxfrRow txfrRows[];
extern const std::size_t txfrRowCount;

// The stream of the record's file: every read, seek and position of the
// module goes through these, with 64-bit offsets. streamRead returns the
// bytes delivered; like fread it sets the end-of-file indicator when a read
// meets the end, and a seek clears it. The end is the record's fileSize,
// fixed when the stream starts, so bytes appended later are never read. A
// read that fails (not the end of the file) ends the call with readFailed;
// an interrupted one is retried; one that finds the file ended before
// fileSize sets cutShort, so that the short read is reported, never taken
// for the end of the file.
// The file has just been opened: sets fileSize to `end` and fills the
// buffer from offset 0, reading nothing at or past it.
void streamStart(DICOM* dicom, std::int64_t end);
std::int64_t streamTell(DICOM* dicom);
// The walk is over: a read that met the end before fileSize and that no
// short read has reported since (an encoding probe's, say) is reported now,
// so a file cut while it was read never ends a call without a word.
void streamReportCut(DICOM* dicom);
// Tells the stream how far apart the reads after the coming jumps lie (0:
// unknown, as in a walk). Far-apart headers are read alone, since copying
// the bytes between them costs more than a read of their own; close ones
// are taken from one full buffer. Only the cost changes, never the bytes.
void streamExpectJumps(DICOM* dicom, std::uint64_t spacing);
bool streamSeek(DICOM* dicom, std::int64_t offset, int whence);
bool streamEof(DICOM* dicom);
