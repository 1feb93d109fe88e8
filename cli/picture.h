// What --out writes, chosen by the target's extension: the pixel value as
// the call returned it, one native frame as a PNG, native frames as a NumPy
// .npy array, or an encapsulated frame's fragment bytes (a JPEG or JPEG 2000
// codestream an image viewer opens). docs/pictures.md describes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/program/program.h"
#include "view/view.h"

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
    // Native frames as asked, where that is not the call's order: `view`
    // may point into them.
    std::string arranged;
};

// `request`: the frames asked (none: the value holds every frame), the call
// having been given their distinct numbers in increasing order; the picture
// holds them as asked. False with `problem` set when the file's pixels cannot
// be written as asked, or lack a frame asked.
bool makePicture(const hvArray* attributes, PictureKind kind, const view::FrameRequest* request, bool machineLittle,
                 Picture& picture, std::string& problem);

// The file's Number of Frames (0028,0008); 0 when absent or not a number.
std::size_t numberOfFrames(const hvArray* attributes);

}  // namespace cli
