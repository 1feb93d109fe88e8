// See shim.h.
#define _GNU_SOURCE
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int armed;
static dev_t targetDevice;
static ino_t targetInode;
static char targetPath[4096];
static long failAt;
static int failError;
static long growBy;
static long reads;
// TAGWALK_FAULT_SHRINK: where the file ends from the struck read on; -1 none.
static off_t cutAt;

void tagwalkFaultArm(const char* path, long nth, int error, long grow) {
    struct stat info;
    armed = 0;
    reads = 0;
    if (stat(path, &info) != 0) return;
    strncpy(targetPath, path, sizeof targetPath - 1);
    targetDevice = info.st_dev;
    targetInode = info.st_ino;
    failAt = nth;
    failError = error;
    growBy = grow;
    cutAt = -1;
    armed = 1;
}

// Leaves the count as it is, so it can still be read afterwards.
void tagwalkFaultDisarm(void) { armed = 0; }

long tagwalkFaultReads(void) { return reads; }

// TAGWALK_FAULT_COUNT=PATH: the number of reads of the armed file is
// written there at exit, so a script can sweep every read.
__attribute__((destructor)) static void reportCount(void) {
    const char* path = getenv("TAGWALK_FAULT_COUNT");
    if (!path || !*path) return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", reads);
    if (n > 0) syscall(SYS_write, fd, text, (size_t)n);
    syscall(SYS_close, fd);
}

// Runs at load time, so the file must already exist for the plan to take hold.
__attribute__((constructor)) static void armFromEnvironment(void) {
    const char* plan = getenv("TAGWALK_FAULT");
    if (!plan || !*plan) return;
    // PATH:N:ERRNO[:GROW]; the path may hold colons, the numbers do not.
    char copy[4200];
    strncpy(copy, plan, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    long numbers[3] = {0, 0, 0};
    int found = 0;
    char* colon;
    // Numbers from the right: up to three, at least two.
    char* fields[3];
    // Each pass cuts the last field off copy, which ends up holding the path: /tmp/a.dcm:3:5:0
    // gives the fields 0, 5, 3.
    while (found < 3 && (colon = strrchr(copy, ':')) != NULL) {
        fields[found++] = colon + 1;
        *colon = '\0';
    }
    if (found < 2) return;
    // fields are right to left; with three, the last is GROW.
    if (found == 3) {
        numbers[0] = strtol(fields[2], NULL, 10);
        numbers[1] = strtol(fields[1], NULL, 10);
        numbers[2] = strtol(fields[0], NULL, 10);
    } else {
        numbers[0] = strtol(fields[1], NULL, 10);
        numbers[1] = strtol(fields[0], NULL, 10);
    }
    tagwalkFaultArm(copy, numbers[0], (int)numbers[1], numbers[2]);
}

static void grow(void) {
    static const unsigned char emptyItem[8] = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0};
    unsigned char block[4096];
    for (size_t i = 0; i < sizeof block; i += 8) memcpy(block + i, emptyItem, 8);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, targetPath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    // A growth of 10000 is written as 4096, 4096 and 1808 bytes.
    for (long left = growBy; left > 0;) {
        size_t n = left < (long)sizeof block ? (size_t)left : sizeof block;
        ssize_t put = (ssize_t)syscall(SYS_write, fd, block, n);
        if (put <= 0) break;
        left -= put;
    }
    syscall(SYS_close, fd);
}

enum { passOn, failRead, endRead };

// What becomes of a read of `*count` bytes at `offset`: passed on (perhaps
// with fewer bytes asked), failed with errno set, or ended with nothing.
static int strike(int fd, off_t offset, size_t* count) {
    if (!armed) return passOn;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_dev != targetDevice || info.st_ino != targetInode) return passOn;
    if (++reads == failAt) {
        if (growBy > 0) grow();
        if (failError == TAGWALK_FAULT_EARLY_END) return endRead;
        if (failError == TAGWALK_FAULT_SHRINK) cutAt = offset;
        if (failError > 0) {
            errno = failError;
            return failRead;
        }
    }
    if (cutAt >= 0) {
        if (offset >= cutAt) return endRead;
        if ((off_t)*count > cutAt - offset) *count = (size_t)(cutAt - offset);
    }
    return passOn;
}

typedef ssize_t (*ReadFunction)(int, void*, size_t);
typedef ssize_t (*PreadFunction)(int, void*, size_t, off_t);

ssize_t read(int fd, void* buffer, size_t count) {
    static ReadFunction real;
    if (!real) real = (ReadFunction)dlsym(RTLD_NEXT, "read");
    // Only the armed file's reads need their offset; lseek is cheap.
    const int saved = errno;
    const off_t offset = armed ? lseek(fd, 0, SEEK_CUR) : 0;
    errno = saved;
    switch (strike(fd, offset, &count)) {
    case failRead: return -1;
    case endRead: return 0;
    default: return real(fd, buffer, count);
    }
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static PreadFunction real;
    if (!real) real = (PreadFunction)dlsym(RTLD_NEXT, "pread");
    switch (strike(fd, offset, &count)) {
    case failRead: return -1;
    case endRead: return 0;
    default: return real(fd, buffer, count, offset);
    }
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static PreadFunction real;
    if (!real) real = (PreadFunction)dlsym(RTLD_NEXT, "pread64");
    switch (strike(fd, offset, &count)) {
    case failRead: return -1;
    case endRead: return 0;
    default: return real(fd, buffer, count, offset);
    }
}
