// --out's target written whole or not at all: the bytes go to a temporary
// file beside it, which is renamed over the target only once every byte is
// on disk, so a full disk or a failed write leaves no partial file. Only a
// regular file (or a new one) is replaced so: a symbolic link is followed
// and the file it leads to replaced in its own directory; a character
// device (a terminal) or a FIFO is written in place; a directory, a block
// device or a socket is refused.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

struct Piece {
    const void* data;
    std::size_t size;
};

// "-" writes to standard output instead. False with `problem` set (the
// target and the system's reason) on any failure.
bool writeWhole(const std::string& target, std::initializer_list<Piece> pieces, std::string& problem);

}  // namespace cli
