// The files of a batch: arguments in the order given, the files of a
// directory argument in sorted order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct Inputs {
    std::vector<std::string> files;
    // Per file: found inside a directory argument rather than named.
    std::vector<bool> inDirectory;
    struct Problem {
        std::string path;
        std::string text;
    };
    // Directories that could not be read.
    std::vector<Problem> problems;
    // Directory arguments that held no file.
    std::vector<std::string> empty;
};

// A path that is not a directory is taken as a file, whether it exists or
// not (the module reports one it cannot open). Directory symlinks are not
// followed while recursing, so a link loop cannot trap the walk.
Inputs expandInputs(const std::vector<std::string>& paths, bool recursive);

// Standard input as a file the module can open: copied to a temporary
// file that is unlinked at once, so that nothing is left behind however the
// program ends, and named through /proc. None, with `problem` set, when it
// cannot be made.
std::optional<std::string> copyStandardInput(std::string& problem);

}  // namespace cli
