// The record's file stream: fread's semantics (short reads, a sticky
// end-of-file indicator cleared by seeks, seeks past the end allowed) over
// one read buffer, so a header field costs a copy, not a library call.
// Reads are positioned (pread), so a seek is arithmetic; the stream ends at
// the end fixed when the call began, and a read error ends the call.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream/stream.h"

namespace {

// After a jump in a walk, a page is enough for the header that follows.
const std::size_t walkJumpFill = 4096;
// The largest header a scan reads: tag, VR, reserved bytes, 32-bit length.
const std::size_t headerJumpFill = 12;
// Below this spacing a full buffer serves enough headers to beat reading
// each alone (a read costs about as much as copying 3 KiB).
const std::uint64_t closeSpacing = 2048;

// The read failed: the call ends here. The error number is taken before
// anything else can change it; nothing read so far is handed on.
[[noreturn]] void failRead(DICOM* dicom, std::int64_t offset, int error) {
    dicom->stream.error = true;
    hstPrintf("fread() error: %d - %s\n", error, std::strerror(error));
    if (error == EINVAL) hstPrintf("If you are reading the file from a network location, try making a local copy.\n");
    failCall(ravik::tagwalk::readFailed(offset, std::strerror(error)));
}

// Reads `count` bytes at `offset`; fewer only where the file ends. An
// interrupted read is retried: it delivered nothing.
std::size_t readFile(DICOM* dicom, std::int64_t offset, void* destination, std::size_t count) {
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(dicom->stream.descriptor, out + done, count - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            failRead(dicom, offset + static_cast<std::int64_t>(done), errno);
        }
    }
    return done;
}

}  // namespace

void streamStart(DICOM* dicom, std::int64_t end) {
    StreamState& s = dicom->stream;
    s.descriptor = ::fileno(dicom->file);
    dicom->fileSize = end > 0 ? end : 0;
    s.position = 0;
    s.bufferStart = 0;
    s.bufferFill = 0;
    s.jumpFill = walkJumpFill;
    s.eof = false;
    s.cutShort = false;
    s.error = false;
    // The first fill serves the marker, the probes and the first elements of
    // most files; it reads no further than the end, so a file of size 0 is
    // not read at all.
    const std::size_t want = static_cast<std::uint64_t>(dicom->fileSize) < sizeof s.buffer
                                 ? static_cast<std::size_t>(dicom->fileSize)
                                 : sizeof s.buffer;
    s.bufferFill = readFile(dicom, 0, s.buffer, want);
}

std::size_t streamRead(DICOM* dicom, void* destination, std::size_t count) {
    StreamState& s = dicom->stream;
    if (s.eof || count == 0) return 0;
    // Nothing at or past the end is read, whatever the file holds by now.
    const std::int64_t end = dicom->fileSize;
    std::size_t limit = 0;
    if (s.position < end) {
        const std::uint64_t left = static_cast<std::uint64_t>(end - s.position);
        limit = left < count ? static_cast<std::size_t>(left) : count;
    }
    auto* out = static_cast<unsigned char*>(destination);
    std::size_t done = 0;
    while (done < limit) {
        const std::int64_t offset = s.position - s.bufferStart;
        if (offset >= 0 && static_cast<std::uint64_t>(offset) < s.bufferFill) {
            std::size_t take = s.bufferFill - static_cast<std::size_t>(offset);
            if (take > limit - done) take = limit - done;
            std::memcpy(out + done, s.buffer + offset, take);
            done += take;
            s.position += static_cast<std::int64_t>(take);
            continue;
        }
        const std::size_t rest = limit - done;
        if (rest >= sizeof s.buffer) {
            const std::size_t got = readFile(dicom, s.position, out + done, rest);
            done += got;
            s.position += static_cast<std::int64_t>(got);
            break;
        }
        // Reading on from the buffer's end fills it whole. After a jump (an
        // item skipped, a frame sought) the fill is what streamExpectJumps
        // chose: scans over fragments would otherwise read 64 KiB for
        // every 8-byte item header.
        const bool onward = s.position == s.bufferStart + static_cast<std::int64_t>(s.bufferFill);
        std::size_t want = onward ? sizeof s.buffer : s.jumpFill;
        const std::uint64_t left = static_cast<std::uint64_t>(end - s.position);
        if (left < want) want = static_cast<std::size_t>(left);
        s.bufferStart = s.position;
        s.bufferFill = readFile(dicom, s.position, s.buffer, want);
        if (s.bufferFill == 0) break;
    }
    // Fewer bytes than the end fixed at the open promised: the file has been
    // cut since. That is a short read to report, not the end of the file.
    if (done < limit && !s.cutShort) {
        s.cutShort = true;
        s.cutWanted = count;
        s.cutPosition = s.position - static_cast<std::int64_t>(done);
        s.cutGot = done;
    }
    if (done < count) s.eof = true;
    return done;
}

std::int64_t streamTell(DICOM* dicom) { return dicom->stream.position; }

void streamExpectJumps(DICOM* dicom, std::uint64_t spacing) {
    StreamState& s = dicom->stream;
    if (spacing == 0) {
        s.jumpFill = walkJumpFill;
    } else {
        s.jumpFill = spacing < closeSpacing ? sizeof s.buffer : headerJumpFill;
    }
}

bool streamSeek(DICOM* dicom, std::int64_t offset, int whence) {
    StreamState& s = dicom->stream;
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = s.position;
    } else if (whence == SEEK_END) {
        base = dicom->fileSize;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return false;
    s.position = base + offset;
    s.eof = false;
    return true;
}

bool streamEof(DICOM* dicom) { return dicom->stream.eof; }
