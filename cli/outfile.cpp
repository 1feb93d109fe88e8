#include "cli/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = ::write(fd, at, size);
        // A signal before any byte moved is no failure: the same range is tried again.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where a chain of symbolic links ends, relative to each link's own
// directory; the last name need not exist (a dangling link names the file
// to make). False with errno set when the chain loops or cannot be read.
bool followLinks(std::string& path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
        if (!S_ISLNK(info.st_mode)) return true;
        char target[PATH_MAX];
        ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
        if (size < 0) return false;
        target[size] = '\0';
        path = target[0] == '/' ? std::string(target) : directoryOf(path) + target;
    }
    errno = ELOOP;
    return false;
}

// A regular file (or a new one): written to a temporary file in the same
// directory and renamed over it once every byte is on disk.
bool replaceFile(const std::string& shown, const std::string& target, std::initializer_list<Piece> pieces,
                 std::string& problem) {
    std::string temporary = directoryOf(target) + ".tagwalk-out-XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        problem = shown + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the target gets the usual mode.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    for (const Piece& p : pieces) ok = ok && writeAll(fd, p.data, p.size);
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        problem = shown + ": cannot write: " + std::strerror(saved);
    }
    return ok;
}

// A character device (a terminal among them) or a FIFO: the node stays, the
// bytes go through it. Opened without O_CREAT, so nothing new appears.
bool writeInPlace(const std::string& target, std::initializer_list<Piece> pieces, std::string& problem) {
    int fd;
    do {
        fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        problem = target + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0;
    int saved = errno;
    if (ok && !S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        ::close(fd);
        problem = target + ": changed while it was opened";
        return false;
    }
    for (const Piece& p : pieces) ok = ok && writeAll(fd, p.data, p.size);
    if (!ok) saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) problem = target + ": cannot write: " + std::strerror(saved);
    return ok;
}

}  // namespace

bool writeWhole(const std::string& target, std::initializer_list<Piece> pieces, std::string& problem) {
    if (target == "-") {
        std::fflush(stdout);
        for (const Piece& p : pieces) {
            if (!writeAll(STDOUT_FILENO, p.data, p.size)) {
                problem = std::string("cannot write to standard output: ") + std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    struct stat info;
    if (stat(target.c_str(), &info) == 0) {
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) return writeInPlace(target, pieces, problem);
        if (!S_ISREG(info.st_mode)) {
            const char* kind = S_ISDIR(info.st_mode)   ? "a directory"
                               : S_ISBLK(info.st_mode) ? "a block device"
                               : S_ISSOCK(info.st_mode) ? "a socket"
                                                        : "not a regular file";
            problem = target + ": is " + std::string(kind) +
                      "; --out writes a regular file, a character device or a FIFO";
            return false;
        }
    } else if (errno != ENOENT) {
        problem = target + ": " + std::strerror(errno);
        return false;
    }
    // A regular file, or none yet: the rename replaces the file a link
    // leads to, never the link.
    std::string resolved = target;
    if (!followLinks(resolved)) {
        problem = target + ": " + std::strerror(errno);
        return false;
    }
    return replaceFile(target, resolved, pieces, problem);
}

}  // namespace cli
