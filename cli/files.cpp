/*
 * Turns path arguments and standard input into paths the module can open. expandInputs records a
 * directory it cannot read and carries on, so one failure does not end the batch.
 * copyStandardInput returns a path that works only while its descriptor stays open.
 */
#include "cli/files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace cli {

namespace fs = std::filesystem;

Inputs expandInputs(const std::vector<std::string>& paths, bool recursive) {
    Inputs inputs;
    for (const std::string& path : paths) {
        // With an error code the test returns false instead of throwing, so a path that does not
        // exist is taken as a file.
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
            if (error) {
                inputs.problems.push_back({directory.string(), "cannot read the directory: " + error.message()});
                continue;
            }
            for (; it != end; it.increment(error)) {
                std::error_code entryError;
                const fs::directory_entry& entry = *it;
                // is_directory follows links, so a link to a directory ends in this branch and is
                // dropped, while a link to a regular file is kept below.
                if (entry.is_directory(entryError)) {
                    if (recursive && !entry.is_symlink(entryError)) pending.push_back(entry.path());
                } else if (entry.is_regular_file(entryError)) {
                    found.push_back(entry.path().string());
                }
            }
            // A failed increment turns the iterator into `end`, which stops the loop; files found
            // before that are kept.
            if (error) inputs.problems.push_back({directory.string(), "cannot read the directory: " + error.message()});
        }
        if (found.empty() && inputs.problems.empty()) inputs.empty.push_back(path);
        // The sort hides the order in which the stack was worked off. It compares bytes, so
        // "10.dcm" comes before "2.dcm".
        std::sort(found.begin(), found.end());
        inputs.files.insert(inputs.files.end(), found.begin(), found.end());
        inputs.inDirectory.insert(inputs.inDirectory.end(), found.size(), true);
    }
    return inputs;
}

std::optional<std::string> copyStandardInput(std::string& problem) {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory && *directory ? directory : "/tmp") + "/tagwalk-stdin-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        problem = "cannot make a temporary file in " + path.substr(0, path.rfind('/')) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // The descriptor keeps the data once the name is gone. Opening it again through /proc starts
    // at offset zero, so the copy needs no rewind.
    unlink(path.c_str());
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem = std::string("cannot read standard input: ") + std::strerror(errno);
            close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        // write may take fewer bytes than offered; the rest is offered again from where it
        // stopped.
        for (ssize_t at = 0; at < got;) {
            ssize_t put = write(fd, buffer.data() + at, static_cast<std::size_t>(got - at));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                problem = std::string("cannot copy standard input to a temporary file: ") + std::strerror(errno);
                close(fd);
                return std::nullopt;
            }
            at += put;
        }
    }
    // Left open for the rest of the run: the file lives as long as it is.
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace cli
