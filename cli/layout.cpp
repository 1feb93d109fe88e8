/*
 * Builds candidate paths for the module and the dictionary from the running executable's directory
 * and takes the first that exists.
 */
#include "cli/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace cli {

std::string programDirectory() {
    char path[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept free for that.
    ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) return ".";
    path[size] = '\0';
    std::string text(path);
    std::size_t slash = text.rfind('/');
    // A program at /tagwalk gives "/", not an empty string.
    return slash == std::string::npos ? "." : text.substr(0, slash == 0 ? 1 : slash);
}

std::string firstExisting(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        struct stat info;
        if (stat(c.c_str(), &info) == 0) return c;
    }
    // Needs a list that is not empty.
    return candidates.front();
}

std::string modulePath() {
    std::string directory = programDirectory();
    return firstExisting({directory + "/tagwalk.so", directory + "/../lib/tagwalk/tagwalk.so"});
}

std::string bundledDictionary() {
    std::string directory = programDirectory();
    return firstExisting({directory + "/share/tagwalk/dicom.dic", directory + "/../share/tagwalk/dicom.dic"});
}

}  // namespace cli
