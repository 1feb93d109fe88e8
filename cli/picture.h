// What --out writes, chosen by the target's extension: the pixel value as
// the call returned it, one native frame as a PNG, native frames as a NumPy
// .npy array, or an encapsulated frame's fragment bytes (a JPEG or JPEG 2000
// codestream an image viewer opens). docs/pictures.md describes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/program/program.h"

namespace cli {

enum class PictureKind { raw, png, npy, fragments };

// .png, .npy, .jpg/.jpeg/.j2k/.jp2/.jpx/.jls (fragments); anything else,
// and - (standard output), the raw value.
PictureKind pictureKindFor(const std::string& target);

// The bytes to write: `owned` first, then `size` bytes at `view` (the call's
// own value, not copied).
struct Picture {
    std::string owned;
    const std::uint8_t* view = nullptr;
    std::size_t size = 0;
};

// `framesPassed`: how many frame numbers the call was given (0: none, so
// the value holds every frame). False with `problem` set when the file's
// pixels cannot be written as asked.
bool makePicture(const hvArray* attributes, PictureKind kind, std::size_t framesPassed, bool machineLittle,
                 Picture& picture, std::string& problem);

}  // namespace cli
