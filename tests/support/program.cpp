/*
 * Starts the program under test in a child process, collects what it writes and how it ends, and
 * returns both as an Outcome, which transcript can turn into text. The child sets up its own
 * descriptors and environment between fork and execv, while the parent closes its copies of the
 * child's ends and polls until both outputs have ended. The other functions read, write and trim
 * files and texts, and search PATH for a python3 that can import pydicom in order to find its test
 * files.
 */
#include "support/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace support {

namespace fs = std::filesystem;

const char* const program = TAGWALK_BINARY_DIR "/tagwalk";

// Runs tagwalk in `dir` with each output on a pipe or on a pseudo-terminal
// of its own.
Outcome runIn(const fs::path& dir, const std::vector<std::string>& args, RunOptions options) {
    int outFds[2], errFds[2];
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = options.columns;
    // For both kinds of channel fds[0] is the side the parent reads and fds[1] the side the child
    // writes; the terminal also gets the window size, so the child can ask it for its width.
    auto open = [&](Channel c, int fds[2]) {
        if (c == Channel::terminal) return openpty(&fds[0], &fds[1], nullptr, nullptr, &size) == 0;
        return pipe(fds) == 0;
    };
    int inFds[2] = {-1, -1};
    pid_t writer = -1;
    if (!options.input.empty() && pipe(inFds) != 0) {
        ADD_FAILURE() << "cannot make the input pipe";
        return {};
    }
    if (!open(options.out, outFds) || !open(options.err, errFds)) {
        ADD_FAILURE() << "cannot make the output channels";
        return {};
    }
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(outFds[1], STDOUT_FILENO);
        // When merged, nothing is attached to the error channel, so the parent meets its end at
        // once and run.err stays empty.
        dup2(options.merged ? outFds[1] : errFds[1], STDERR_FILENO);
        for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1]}) close(fd);
        if (inFds[0] >= 0) {
            dup2(inFds[0], STDIN_FILENO);
            close(inFds[0]);
            // Were the child to keep this write end, it would hold its own standard input open and
            // never see the end of it.
            close(inFds[1]);
        } else {
            // The global qualifier is needed because the lambda above hides the system call's
            // name.
            int devnull = ::open("/dev/null", O_RDONLY);
            dup2(devnull, STDIN_FILENO);
        }
        // The inherited environment is adjusted so that NO_COLOR and TERM in the shell that runs
        // the tests do not change the output.
        if (!options.keepNoColor) unsetenv("NO_COLOR");
        setenv("TERM", "xterm", 1);
        if (!options.path.empty()) setenv("PATH", options.path.c_str(), 1);
        const char* binary = options.program.empty() ? program : options.program.c_str();
        std::vector<char*> argv{const_cast<char*>(binary)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // The reads below end only when no process holds a write end, so the parent gives up its
    // copies, and does so before the writer is forked and could inherit them.
    close(outFds[1]);
    close(errFds[1]);
    if (inFds[0] >= 0) {
        // Closed before the fork so that the child is the only reader: if it exits without reading
        // all its input, the writer's write fails instead of blocking for good.
        close(inFds[0]);
        // A writer of its own, so that a large input cannot stall the reads below.
        writer = fork();
        if (writer == 0) {
            std::size_t at = 0;
            while (at < options.input.size()) {
                ssize_t put = write(inFds[1], options.input.data() + at, options.input.size() - at);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            _exit(0);
        }
        // Leaves the writer as the only holder of the write end, so the child sees the end of its
        // input when the writer exits.
        close(inFds[1]);
    }
    Outcome run;
    struct pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_ = 2;
    while (open_ > 0) {
        // The limit applies to each wait, not to the whole run: a slow program that keeps writing
        // is not stopped.
        if (poll(fds, 2, 20000) <= 0) {
            ADD_FAILURE() << "tagwalk produced nothing for 20 s";
            kill(child, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed channel has fd -1, which poll ignores. A hang-up alone does not end the
            // channel, since bytes may still be waiting; only a read that returns nothing does.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {  // end of a pipe; EIO once a terminal's other side is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_;
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (writer > 0) waitpid(writer, nullptr, 0);
    // A child ended by a signal is reported as a shell would: SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read as soon as the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> u8(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    // Each value is reduced modulo 256, so -1 becomes 0xFF.
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::string withoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::string lastLine(const std::string& text) {
    // Only one final line feed is dropped: "a\nb\n" gives end 3, the search finds the line feed at
    // 1, and the result is the one character from 2, "b". "a\n\n" gives an empty last line.
    std::size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    std::size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// pydicom's test data, through whichever python3 on PATH has pydicom; empty
// when none has.
std::string pythonWithPydicom() {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        fs::path python = fs::path(directory) / "python3";
        if (directory.empty() || access(python.c_str(), X_OK) != 0) continue;
        std::string command = "'" + python.string() + "' -c 'import pydicom' 2>/dev/null";
        // The import itself is the test, so a python3 without pydicom is passed over and the
        // search goes on along PATH.
        if (std::system(command.c_str()) == 0) return python.string();
    }
    return "";
}

fs::path pydicomTestFiles() {
    std::string python = pythonWithPydicom();
    if (python.empty()) return {};
    std::string command = "'" + python + "' -c 'import os, pydicom; print(os.path.dirname(pydicom.__file__))' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    char line[4096] = {};
    bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    // Closed before either result is checked, so that the process is reaped on every path; a line
    // that was printed counts only if the exit status is zero too.
    int status = pclose(pipe);
    if (!got || status != 0) return {};
    std::string found(line);
    while (!found.empty() && found.back() == '\n') found.pop_back();
    fs::path data = fs::path(found) / "data" / "test_files";
    return fs::is_directory(data) ? data : fs::path();
}

std::string transcript(const std::vector<std::string>& args, const Outcome& run) {
    // Arguments are joined without quoting, and no line feed is added after an output, so a
    // missing final one shows as a marker on the same line.
    std::string text = "$ tagwalk";
    for (const std::string& a : args) text += " " + a;
    text += "\n" + run.out + "--- stderr\n" + run.err + "--- exit status " + std::to_string(run.status) + "\n";
    return text;
}

}  // namespace support
