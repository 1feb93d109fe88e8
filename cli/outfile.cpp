/*
 * Writes memory blocks back to back, to standard output or to a named file, through one shared
 * descriptor loop. The file route has a fixed order: create a temporary, set its mode, write,
 * sync, close, rename. The first failure skips the later writes and the rename, and the temporary
 * is unlinked.
 */
#include "cli/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

bool writeWhole(const std::string& target, std::initializer_list<Piece> pieces, std::string& problem) {
    if (target == "-") {
        // Text still in the stdio buffer must go out before bytes that bypass it.
        std::fflush(stdout);
        for (const Piece& p : pieces) {
            if (!writeAll(STDOUT_FILENO, p.data, p.size)) {
                problem = std::string("cannot write to standard output: ") + std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    std::size_t slash = target.rfind('/');
    // Same directory as the target, since rename cannot cross file systems.
    std::string temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                            ".tagwalk-out-XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        problem = target + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the target gets the usual mode.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    for (const Piece& p : pieces) ok = ok && writeAll(fd, p.data, p.size);
    ok = ok && fsync(fd) == 0;
    // Kept now because close and unlink may overwrite errno.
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
        problem = target + ": cannot write: " + std::strerror(saved);
    }
    return ok;
}

}  // namespace cli
