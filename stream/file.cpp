// The record's file stream: fread's semantics (short reads, a sticky
// end-of-file indicator cleared by seeks, seeks past the end allowed) over
// one read buffer, so a header field costs a copy, not a library call.
#include <cstdio>
#include <cstring>

#include "stream/stream.h"

namespace {

const std::size_t jumpFill = 4096;

bool placeFile(DICOM* dicom, std::int64_t offset) {
    StreamState& s = dicom->stream;
    if (s.filePosition == offset && !std::feof(dicom->file)) return true;
    if (std::fseek(dicom->file, static_cast<long>(offset), SEEK_SET) != 0) return false;
    s.filePosition = offset;
    return true;
}

// Reads from the file at the stream position; notes why a read came short.
std::size_t readFile(DICOM* dicom, void* destination, std::size_t count) {
    StreamState& s = dicom->stream;
    if (!placeFile(dicom, s.position)) {
        s.error = true;
        return 0;
    }
    const std::size_t got = std::fread(destination, 1, count, dicom->file);
    s.filePosition += static_cast<std::int64_t>(got);
    if (got < count) {
        if (std::ferror(dicom->file)) {
            s.error = true;
        }
    }
    return got;
}

}  // namespace

bool streamStart(DICOM* dicom) {
    StreamState& s = dicom->stream;
    s.position = 0;
    s.bufferStart = 0;
    s.bufferFill = 0;
    s.filePosition = 0;
    s.eof = false;
    s.error = false;
    // The first fill serves the marker, the probes and the first elements of
    // most files; a directory, which opens like a file, fails it.
    s.bufferFill = readFile(dicom, s.buffer, sizeof s.buffer);
    return !s.error;
}

std::size_t streamRead(DICOM* dicom, void* destination, std::size_t count) {
    StreamState& s = dicom->stream;
    if (s.eof || count == 0) return 0;
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t offset = s.position - s.bufferStart;
        if (offset >= 0 && static_cast<std::uint64_t>(offset) < s.bufferFill) {
            std::size_t take = s.bufferFill - static_cast<std::size_t>(offset);
            if (take > count - done) take = count - done;
            std::memcpy(out + done, s.buffer + offset, take);
            done += take;
            s.position += static_cast<std::int64_t>(take);
            continue;
        }
        const std::size_t rest = count - done;
        if (rest >= sizeof s.buffer) {
            const std::size_t got = readFile(dicom, out + done, rest);
            done += got;
            s.position += static_cast<std::int64_t>(got);
            break;
        }
        // Reading on from the buffer's end fills it whole. After a jump (an
        // item skipped, a frame sought) a page is enough for the header that
        // follows: scans over fragments would otherwise read 64 KiB for
        // every 8-byte item header.
        const bool onward = s.position == s.bufferStart + static_cast<std::int64_t>(s.bufferFill);
        const std::size_t want = onward ? sizeof s.buffer : jumpFill;
        s.bufferStart = s.position;
        s.bufferFill = readFile(dicom, s.buffer, want);
        if (s.bufferFill == 0) break;
    }
    // A stream error ends the stream too: no loop may wait on a file that
    // cannot deliver.
    if (done < count) s.eof = true;
    return done;
}

std::int64_t streamTell(DICOM* dicom) { return dicom->stream.position; }

bool streamSeek(DICOM* dicom, std::int64_t offset, int whence) {
    StreamState& s = dicom->stream;
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = s.position;
    } else if (whence == SEEK_END) {
        if (std::fseek(dicom->file, 0, SEEK_END) != 0) return false;
        base = static_cast<std::int64_t>(std::ftell(dicom->file));
        s.filePosition = base;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return false;
    s.position = base + offset;
    s.eof = false;
    return true;
}

bool streamEof(DICOM* dicom) { return dicom->stream.eof; }

bool streamError(DICOM* dicom) { return dicom->stream.error; }
