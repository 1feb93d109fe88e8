// The walk target's input: a few leading bytes choose the call's arguments,
// the rest is the file. Shared by the target, the seed generator and the
// regression tests, so a saved finding replays with the arguments it had.
//
//   byte 0        bit 0: the pixel flag; bit 1: machine order "B" (else "L");
//                 bits 2-3: 0 or 1 five arguments, 2 an empty frame list,
//                 3 a frame list
//   (list only)   byte 1: b < 0x80: 1 + (b & 7) frame numbers follow, one
//                 byte each; else 1 + (b & 0x7F), enough for more than the
//                 100 short reads a call may warn of
//   the rest      the file's bytes
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace walkinput {

enum class Frames { none, empty, list };

struct Options {
    bool pixels = false;
    bool bigEndianMachine = false;
    Frames frames = Frames::none;
    std::vector<double> frameNumbers;  // Frames::list only
};

// Frame numbers a byte can stand for: small whole numbers (0 and the
// first few dozen frames, so repeats and falls come easily), halves, and the
// values where conversions break.
inline double frameNumberOf(std::uint8_t code) {
    static const double special[32] = {
        -1.0,
        -2.0,
        -0.5,
        -0.0,
        0.999999,
        1.5,
        2.9,
        1e-300,
        65535.0,
        65536.0,
        2147483647.0,
        2147483648.0,
        4294967295.0,
        4294967296.0,
        4294967297.0,
        -4294967295.0,
        1e10,
        9007199254740993.0,
        9.2e18,
        9.3e18,
        -9.3e18,
        1.8446744073709552e19,
        1e300,
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        9223372036854775808.0,
        -9223372036854775808.0,
        std::numeric_limits<double>::denorm_min(),
        3.0000000000000004,
    };
    if (code < 0xC0) return static_cast<double>(code & 0x3F);
    if (code < 0xD0) return static_cast<double>(code & 0x0F) + 0.5;
    if (code < 0xE0) return -static_cast<double>(code & 0x0F) - 0.25;
    return special[code & 0x1F];
}

// Splits an input into options and the offset where the file begins.
inline std::size_t decode(const std::uint8_t* data, std::size_t size, Options* options) {
    *options = Options();
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    options->pixels = (flags & 1) != 0;
    options->bigEndianMachine = (flags & 2) != 0;
    const unsigned kind = (flags >> 2) & 3;
    options->frames = kind == 3 ? Frames::list : kind == 2 ? Frames::empty : Frames::none;
    std::size_t at = 1;
    if (options->frames == Frames::list) {
        const std::uint8_t b = at < size ? data[at] : 0;
        const std::size_t count = b < 0x80 ? 1 + (b & 7) : 1 + (b & 0x7F);
        ++at;
        for (std::size_t i = 0; i < count; ++i, ++at) {
            options->frameNumbers.push_back(frameNumberOf(at < size ? data[at] : 1));
        }
    }
    return at < size ? at : size;
}

// The leading bytes for these options; frame codes are the bytes that
// frameNumberOf reads, one to 128 of them.
inline std::vector<std::uint8_t> encode(bool pixels, bool bigEndianMachine, Frames frames,
                                        const std::vector<std::uint8_t>& frameCodes = {}) {
    std::uint8_t flags = static_cast<std::uint8_t>((pixels ? 1 : 0) | (bigEndianMachine ? 2 : 0));
    if (frames == Frames::empty) flags |= 2 << 2;
    if (frames == Frames::list) flags |= 3 << 2;
    std::vector<std::uint8_t> out{flags};
    if (frames == Frames::list) {
        const std::size_t count = frameCodes.empty() ? 1 : (frameCodes.size() > 128 ? 128 : frameCodes.size());
        out.push_back(static_cast<std::uint8_t>(count <= 8 ? count - 1 : 0x80 + count - 1));
        for (std::size_t i = 0; i < count; ++i) out.push_back(frameCodes.empty() ? 1 : frameCodes[i]);
    }
    return out;
}

}  // namespace walkinput
