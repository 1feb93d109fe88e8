// The checks of a call's outcome that the tests (support/harness.h) and the
// fuzz targets (fuzz/checks.h) share. Each returns what it found wrong as
// text, "" when all is sound, so that a test can fail with it and a fuzz
// target can abort on it. No test framework here: the fuzz targets link
// this too.
#pragma once

#include <cstddef>
#include <string>

#include "host/program/program.h"

namespace support {

// Entries of /proc/self/fd.
int openDescriptors();

// The attribute struct array anywhere in the tree: the nine fields in
// order, Nx1, numbers as double scalars, texts as char rows, Data a struct
// array or a uint8 array that is 0x0 or 1xN with N equal to Length. Walks
// without recursion (places are named by depth, not by path, since trees
// may be a million levels deep), so it serves trees of any depth.
std::string layoutProblems(const hvArray* attrs);

// The file description: a 1x1 struct of Txfr, Endian, VR, MachineOrder,
// each a text.
std::string fileInfoProblems(const hvArray* info);

// Taken just before a call, with its arguments already built.
struct Before {
    int descriptors = 0;
    std::size_t arrays = 0;
};
Before beforeCall();

// What the cached dictionary accounts for: persistent host blocks and
// C-heap blocks.
struct DictionaryHolds {
    long persistent = 0;
    long heap = 0;
};

// Once a call's outputs are destroyed: any call-scoped host block, host
// array beyond those alive before, persistent host block or C-heap block
// beyond the dictionary's, per-call registry slot still set, disagreeing
// dictionary slots, or file descriptor opened and not closed.
std::string leftBehind(const Before& before, const DictionaryHolds& dictionary);

// Once the module is unloaded: anything of it still alive.
std::string leftAfterUnload();

}  // namespace support
