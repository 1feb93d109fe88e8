// The command-line host under faults from outside: a disk that fills while
// --out writes, output to a closed pipe, a read that fails (the fault shim
// preloaded), memory that runs out. Each runs the program through bash, so
// a limit (ulimit) or an ignored signal (trap) is set up as a user would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace fs = std::filesystem;
using namespace support;

namespace {

#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif
#else
const bool sanitized = false;
#endif

const std::string program = TAGWALK_BINARY_DIR "/tagwalk";

struct Outcome {
    int status = -1;  // bash's $?: 128 + the signal for a killed program
    std::string output;
};

// Runs `script` with bash in `dir`; $TAGWALK names the program. Standard
// error goes with standard output.
Outcome bash(const fs::path& dir, const std::string& script) {
    const std::string command = "cd '" + dir.string() + "' && TAGWALK='" + program + "' bash -c '" + script + "' 2>&1";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return outcome;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) outcome.output.append(buffer, n);
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Native pixel data of 8 KiB behind a small header.
Bytes pixelFile() {
    Bytes f;
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0028, 0x0010, "US", std::vector<std::uint8_t>{64, 0});
    f.element(0x0028, 0x0011, "US", std::vector<std::uint8_t>{128, 0});
    f.element(0x0028, 0x0100, "US", std::vector<std::uint8_t>{8, 0});
    f.element(0x7FE0, 0x0010, "OB", std::vector<std::uint8_t>(8192, 0x77));
    return f;
}

void writeBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Finding 7: a disk that fills during --out (here a file-size limit of
// 4 KiB, which fails the write with EFBIG as a full disk fails it with
// ENOSPC) leaves the old target as it was and no partial file beside it.
TEST(CliFaults, OutOnAFullDiskLeavesNoPartialFile) {
    TempDir dir;
    writeBytes(fs::path(dir.path()) / "pixels.dcm", pixelFile().bytes());
    {
        std::ofstream old(fs::path(dir.path()) / "out.raw");
        old << "the previous picture";
    }
    Outcome full = bash(dir.path(), "ulimit -f 4; trap \"\" XFSZ; \"$TAGWALK\" --out out.raw pixels.dcm");
    EXPECT_EQ(full.status, 1) << full.output;
    EXPECT_NE(full.output.find("--out: out.raw: cannot write: File too large"), std::string::npos) << full.output;
    EXPECT_EQ(readFile(fs::path(dir.path()) / "out.raw"), "the previous picture");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.raw", "pixels.dcm"}));

    Outcome room = bash(dir.path(), "\"$TAGWALK\" --out out.raw pixels.dcm");
    EXPECT_EQ(room.status, 0) << room.output;
    EXPECT_EQ(readFile(fs::path(dir.path()) / "out.raw"), std::string(8192, '\x77'));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.raw", "pixels.dcm"}));
}

// Finding 7: output to a closed pipe ends the program at once, killed by
// SIGPIPE (status 141), even when the parent ignores the signal; before,
// it wrote all of its output into nothing and ended with status 1.
TEST(CliFaults, AClosedPipeEndsTheOutputAtOnce) {
    TempDir dir;
    // Some 200 KiB of JSON: more than a pipe holds, so a write must meet
    // the closed pipe.
    Bytes f;
    f.partTen().metaGroup(explicitLittle).element(0x0009, 0x0010, "OB", std::vector<std::uint8_t>(100000, 0x3C));
    writeBytes(fs::path(dir.path()) / "a.dcm", f.bytes());
    Outcome run = bash(dir.path(),
                       "trap \"\" PIPE; \"$TAGWALK\" --jsonl --max-value-bytes 200000 a.dcm a.dcm a.dcm | true; "
                       "exit ${PIPESTATUS[0]}");
    EXPECT_EQ(run.status, 141) << run.output;
    EXPECT_EQ(run.output, "");
}

// Finding 1 through the command line: with the shim preloaded, a read
// error at any of the first reads of a file ends that file with readFailed
// and the batch goes on with the next file.
TEST(CliFaults, AReadErrorEndsThatFileAndTheBatchGoesOn) {
    TempDir dir;
    writeBytes(fs::path(dir.path()) / "pixels.dcm", pixelFile().bytes());
    writeBytes(fs::path(dir.path()) / "next.dcm", pixelFile().bytes());
    const std::string target = (fs::path(dir.path()) / "pixels.dcm").string();
    // A sanitized program wants its runtime first; the shim before it
    // still hands every read on to the runtime's own interceptor.
    Outcome run = bash(dir.path(), "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" TAGWALK_FAULT_SHIM
                                   " TAGWALK_FAULT=" + target + ":1:5 \"$TAGWALK\" --jsonl pixels.dcm next.dcm");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("\"file\":\"pixels.dcm\",\"ok\":false,\"verdict\":\"error\""), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\"id\":\"ravik::tagwalk::readFailed\",\"inserts\":[0,\"Input/output error\"]"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\"file\":\"next.dcm\",\"ok\":true"), std::string::npos) << run.output;
}

// Finding 2 through the command line: under address-space limits from
// tight to roomy, a batch of a large file and a small one never aborts;
// each file is read or reported, and with room the small file is read.
TEST(CliFaults, MemoryLimitsNeverAbortTheProgram) {
    if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory cannot live under ulimit -v";
    TempDir dir;
    Bytes large;
    large.partTen().metaGroup(explicitLittle);
    for (unsigned i = 0; i < 100000; ++i) {
        large.element(0x0009, static_cast<std::uint16_t>(0x1000 + (i & 0xEFFF)), "LO", "v" + std::to_string(i % 10));
    }
    writeBytes(fs::path(dir.path()) / "large.dcm", large.bytes());
    writeBytes(fs::path(dir.path()) / "small.dcm", pixelFile().bytes());
    bool someRanOut = false;
    for (int megabytes : {20, 30, 40, 60, 80, 120, 200}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        Outcome run = bash(dir.path(), "ulimit -v " + std::to_string(megabytes * 1024) +
                                           "; \"$TAGWALK\" --jsonl large.dcm small.dcm > /dev/null");
        EXPECT_LT(run.status, 128) << "killed by a signal: " << run.output;
        EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << run.output;
        if (run.status != 0) someRanOut = true;
    }
    EXPECT_TRUE(someRanOut) << "no limit was tight enough to matter";
}
