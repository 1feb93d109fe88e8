/*
 * Turns command-line paths into one flat list of files to process. Each argument is handled in
 * turn: a non-directory passes straight through, while a directory is walked with its own list of
 * matches, which is sorted before it is appended. Read failures are collected as problems and
 * don't stop the walk.
 */
#include "cli/files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cli {

namespace fs = std::filesystem;

Inputs expandInputs(const std::vector<std::string>& paths, bool recursive) {
    Inputs inputs;
    for (const std::string& path : paths) {
        std::error_code error;
        if (!fs::is_directory(path, error)) {
            inputs.files.push_back(path);
            inputs.inDirectory.push_back(false);
            continue;
        }
        std::vector<std::string> found;
        // An explicit stack of directories: a deep tree must not deepen ours.
        std::vector<fs::path> pending{fs::path(path)};
        while (!pending.empty()) {
            fs::path directory = pending.back();
            pending.pop_back();
            fs::directory_iterator it(directory, error), end;
            // A directory that won't open is reported and skipped; those still pending are walked.
            if (error) {
                inputs.problems.push_back({directory.string(), "cannot read the directory: " + error.message()});
                continue;
            }
            for (; it != end; it.increment(error)) {
                std::error_code entryError;
                const fs::directory_entry& entry = *it;
                // Both type tests follow links, so a linked file is taken, while a linked
                // directory ends in this branch and is never listed as a file.
                if (entry.is_directory(entryError)) {
                    if (recursive && !entry.is_symlink(entryError)) pending.push_back(entry.path());
                } else if (entry.is_regular_file(entryError)) {
                    found.push_back(entry.path().string());
                }
            }
            if (error) inputs.problems.push_back({directory.string(), "cannot read the directory: " + error.message()});
        }
        if (found.empty() && inputs.problems.empty()) inputs.empty.push_back(path);
        std::sort(found.begin(), found.end());
        inputs.files.insert(inputs.files.end(), found.begin(), found.end());
        // Keeps inDirectory index for index in step with files.
        inputs.inDirectory.insert(inputs.inDirectory.end(), found.size(), true);
    }
    return inputs;
}

}  // namespace cli
