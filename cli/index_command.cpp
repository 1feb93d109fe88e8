/*
 * Hands the index command over to a Python interpreter. It first looks for the package in the
 * directories beside the program and, if it is there, puts that directory on PYTHONPATH for the
 * interpreter set at build time. Otherwise it probes python3 in a child process. The interpreter
 * then takes over this process, so the code after execvp runs only on failure.
 */
#include "cli/index_command.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/layout.h"
#include "cli/text.h"

namespace cli {
namespace {

bool isFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The directories that may hold the package `tagwalk`, beside the program.
std::vector<std::string> packageHomes() {
    std::string directory = programDirectory();
    std::vector<std::string> homes{directory + "/python"};
#ifdef TAGWALK_PYTHON_INSTALL_DIR
    std::string installed = TAGWALK_PYTHON_INSTALL_DIR;
    // An absolute install directory is used as it is; a relative one is taken from the parent of
    // the program's directory.
    homes.push_back(installed.rfind('/', 0) == 0 ? installed : directory + "/../" + installed);
#endif
    return homes;
}

// Whether `python` on the PATH can import tagwalk, without importing it.
bool importable(const char* python) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        execlp(python, python, "-c",
               "import importlib.util, sys; sys.exit(importlib.util.find_spec('tagwalk') is None)",
               static_cast<char*>(nullptr));
        // _exit leaves the parent's exit handlers and copied stdio buffers alone; a failed exec
        // thus counts as not importable.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated so that status is really filled in.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int runIndexCommand(const std::vector<std::string>& arguments) {
#ifdef TAGWALK_PYTHON_EXECUTABLE
    const char* built = TAGWALK_PYTHON_EXECUTABLE;
#else
    const char* built = nullptr;
#endif
    std::string python;
    std::vector<std::string> homes = packageHomes();
    for (const std::string& home : homes) {
        if (built && isFile(home + "/tagwalk/__init__.py")) {
            python = built;
            const char* old = std::getenv("PYTHONPATH");
            // The home goes first so that its copy is found before others. An empty old value is
            // dropped with its colon.
            std::string path = old && *old ? home + ":" + old : home;
            setenv("PYTHONPATH", path.c_str(), 1);
            break;
        }
    }
    // Not beside the program: an interpreter on the PATH that has it (a
    // virtual environment it was installed into with pip).
    if (python.empty() && importable("python3")) python = "python3";
    if (python.empty()) {
        std::string looked;
        for (const std::string& home : homes) looked += (looked.empty() ? "" : ", ") + safeText(home);
        std::fprintf(stderr,
                     "tagwalk index: the Python package tagwalk is not installed: not beside this program (%s) "
                     "and not importable by python3 on the PATH; build it with the Python package "
                     "(TAGWALK_PYTHON) or install it with pip\n",
                     looked.c_str());
        return 1;
    }
    std::vector<std::string> words{python, "-m", "tagwalk", "index"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must not change before execvp.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Exec discards whatever is still in the stdio buffer.
    std::fflush(stdout);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "tagwalk index: cannot run %s: %s\n", safeText(python).c_str(), std::strerror(errno));
    return 1;
}

}  // namespace cli
