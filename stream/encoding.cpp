// Encoding detection and the transfer syntax switch.
#include <cstdio>
#include <cstring>

#include "stream/stream.h"

// The stream's read (file.cpp) and the VR table's probe (header.cpp).
std::size_t streamRead(DICOM* dicom, void* destination, std::size_t count);
bool isValidVR(const char* vr);

namespace {

// Swapping is needed when file and machine differ: `endian` 1 is little and 0 is big, so an 'L'
// machine swaps only for 0. With no machine order known the answer is false.
bool swapRule(const DICOM* dicom) {
    const char order = dicom->machineOrder ? dicom->machineOrder[0] : '\0';
    return (order == 'B' && dicom->endian == 1) || (order == 'L' && dicom->endian == 0);
}

// Presumes little endian, steps over the four tag bytes and tests the next two as a VR: `vrMode` 0
// is explicit, 1 implicit.
void probeVRMode(DICOM* dicom) {
    dicom->endian = 1;
    const std::int64_t start = streamTell(dicom);
    streamSeek(dicom, 4, SEEK_CUR);
    char vr[2];
    const std::size_t got = streamRead(dicom, vr, 2);
    // Fewer than two VR bytes cannot name a VR: the file counts as implicit.
    dicom->vrMode = (got == 2 && isValidVR(vr)) ? 0 : 1;
    // Besides restoring the position, the seek clears the end-of-file state a short read may have
    // set, which would make later reads return nothing.
    streamSeek(dicom, start, SEEK_SET);
}

}  // namespace

void determineEncoding(DICOM* dicom) {
    streamSeek(dicom, 128, SEEK_SET);
    char marker[4];
    if (streamRead(dicom, marker, 4) == 4 && std::memcmp(marker, "DICM", 4) == 0) {
        // The stream stays just behind the marker, at byte 132, where the first element is read.
        probeVRMode(dicom);
        dicom->swapBytes = swapRule(dicom);
        return;
    }
    streamSeek(dicom, 0, SEEK_SET);
    probeVRMode(dicom);
    if (dicom->vrMode == 1) {
        streamSeek(dicom, 0, SEEK_SET);
        std::uint16_t raw = 0;
        if (streamRead(dicom, &raw, 2) == 2) {
            // The first group as the machine would read it, unswapped.
            const std::uint16_t v = dicom->hostSwap ? swap16(raw) : raw;
            const char order = dicom->machineOrder[0];
            // Bytes 00 08 read as 0x0800 on an 'L' machine: group 8 stored big endian. The 'B'
            // case sees the same bytes as 0x0008.
            if (v == 0x0800 && order == 'L') {
                dicom->endian = 0;
            } else if (v == 0x0008 && order == 'B') {
                dicom->endian = 0;
            } else if (v != 0x0008 && v != 0x0800) {
                // Any other group only warns; the little endian presumed by the probe stands.
                hstPrintf("Group = %04X (%d)\n", static_cast<unsigned>(v), static_cast<int>(v));
                hvWarningMsgId(ravik::tagwalk::suspiciousFile());
            }
        }
    }
    streamSeek(dicom, 0, SEEK_SET);
    dicom->swapBytes = swapRule(dicom);
}

void applyTxfr(DICOM* dicom) {
    if (!dicom->txfr) return;
    const std::int32_t before = dicom->endian;
    // The first row whose text matches within `row.n` characters wins, so row order counts if
    // several match. Without a match the detected encoding is kept.
    for (std::size_t i = 0; i < txfrRowCount; ++i) {
        const TxfrRow& row = txfrRows[i];
        if (std::strncmp(dicom->txfr, row.text, row.n) == 0) {
            dicom->endian = row.endian;
            dicom->vrMode = row.vrMode;
            break;
        }
    }
    // Flipping keeps the flag in step with swapRule: on an 'L' machine, `endian` going from 1 to 0
    // turns false into true.
    if (dicom->endian != before) dicom->swapBytes = !dicom->swapBytes;
}
