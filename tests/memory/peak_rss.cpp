// Runs a program and writes its peak resident memory and wait status to a
// report file:
//
//   tagwalk_peak_rss REPORT PROGRAM [ARGUMENT...]
//   REPORT then holds "<peak kB> <wait status>\n"
//
// The memory-bound test cannot measure its children itself. A child
// forked from it starts with the test process's resident pages counted,
// and a vfork-style spawn (posix_spawn) even with the test process's peak:
// exec keeps the old address space's high-water mark. This program is
// a few megabytes when it forks, so what it reports is the program's own
// peak. Standard input, output and error pass through; when this program
// is killed (the test's time limit), the program goes with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPORT PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // killed before the line above
        execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::fprintf(report, "%ld %d\n", usage.ru_maxrss, status);
    return std::fclose(report) == 0 ? 0 : 2;
}
