// Opening a file to read, for the data file and the dictionary alike: only a
// regular file is opened, so nothing can hold the open (a FIFO without a
// writer) or never end (a device).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base.h"

namespace {

const char* kindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

OpenedFile openRegularFile(const char* path) {
    OpenedFile opened = {-1, 0, 0, nullptr};
    // What the path names is asked first: opening a socket fails with an
    // error that reads as a missing file, and opening a FIFO would wait.
    struct stat info;
    if (::stat(path, &info) != 0) {
        opened.error = errno;
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        opened.notRegular = kindOfFile(info.st_mode);
        return opened;
    }
    // Non-blocking all the same, and asked again of the descriptor: the path
    // may have been replaced in between.
    const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0) {
        opened.error = errno;
        if (descriptor >= 0) ::close(descriptor);
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor);
        opened.notRegular = kindOfFile(info.st_mode);
        return opened;
    }
    opened.descriptor = descriptor;
    opened.size = static_cast<std::int64_t>(info.st_size);
    return opened;
}
