// Memory exhaustion anywhere in a call (the module's allocations, the
// host's arrays during the conversion of the result, the C++ runtime while
// a message is made) ends the call with an out-of-memory error, leaves
// nothing behind, and the next call succeeds. Each limit runs in a child
// process with its address space capped a given number of megabytes above
// what it uses at the start.
//
// TAGWALK_MEMORY_SWEEP=all takes every megabyte from 1 to 256 (a few
// minutes); otherwise a bounded set.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/harness.h"

using namespace support;

namespace {

#if defined(__SANITIZE_ADDRESS__)
const bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool addressSanitizer = true;
#else
const bool addressSanitizer = false;
#endif
#else
const bool addressSanitizer = false;
#endif

long virtualKilobytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmSize:", 7) == 0) value = std::strtol(line + 7, nullptr, 10);
    }
    std::fclose(status);
    return value;
}

// 60,000 elements at the top, a sequence nested 2,000 deep, and a value of
// 8 MB: records, host arrays and one large block.
Bytes largeFile() {
    Bytes f;
    f.partTen().metaGroup(explicitLittle);
    for (unsigned i = 0; i < 60000; ++i) {
        f.element(0x0009, static_cast<std::uint16_t>(0x1000 + (i & 0xEFFF)), "LO", "value " + std::to_string(i % 97));
    }
    for (int i = 0; i < 2000; ++i) f.header(0x0009, 0x0100, "SQ", undefined).item();
    f.element(0x0010, 0x0010, "PN", "DOE^JO");
    for (int i = 0; i < 2000; ++i) f.itemEnd().sequenceEnd();
    f.element(0x0011, 0x0010, "OB", std::vector<std::uint8_t>(8u << 20, 0x5A));
    return f;
}

const std::set<std::string> outOfMemoryErrors = {
    "hst::outOfMemory", "ravik::tagwalk::memoryAllocation", "ravik::tagwalk::memAllocateAttr",
    "ravik::tagwalk::memAllocateAttrName", "ravik::tagwalk::memAllocateGrouping"};

// In the child: one call under the cap, then checks with the cap lifted.
// Returns "" when all is well, else what went wrong.
std::string callUnderCap(const std::string& large, const std::string& small, long extraMegabytes,
                         std::string& outcome) {
    Harness h;
    Args args{large};
    Args next{small};
    const long base = virtualKilobytes();
    if (base < 0) return "no VmSize";
    struct rlimit cap;
    cap.rlim_cur = static_cast<rlim_t>(base + extraMegabytes * 1024) * 1024;
    cap.rlim_max = RLIM_INFINITY;
    Call call;
    bool callStarted = true;
    if (setrlimit(RLIMIT_AS, &cap) != 0) return "setrlimit failed";
    try {
        call = h.parse(args, false);
    } catch (const std::bad_alloc&) {
        // Only the host program's own preparation (the argument arrays) may
        // run out before the call; the call itself lets nothing escape.
        callStarted = false;
    } catch (const hst::HostError&) {
        callStarted = false;
    }
    cap.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_AS, &cap);
    std::string problem;
    if (!callStarted) {
        outcome = "no call";
    } else if (call.ok) {
        outcome = "ok";
    } else {
        outcome = call.error.identifier;
        if (!outOfMemoryErrors.count(call.error.identifier)) {
            problem += "unexpected error " + describe(call.error) + "; ";
        }
    }
    if (callStarted) {
        ::testing::AssertionResult left = h.nothingLeft(call);
        if (!left) problem += std::string("left behind: ") + left.message() + "; ";
    }
    Call after = h.parse(next);
    if (!after.ok) problem += "the next call failed: " + describe(after.error) + "; ";
    ::testing::AssertionResult leftAfter = h.nothingLeft(after);
    if (!leftAfter) problem += std::string("the next call left: ") + leftAfter.message() + "; ";
    return problem;
}

}  // namespace

TEST(MemoryFaults, OutOfMemoryAnywhereEndsTheCallCleanlyAndTheNextSucceeds) {
    if (addressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address-space cap";
    TempFile large(largeFile());
    Bytes s;
    s.partTen().metaGroup(explicitLittle).element(0x0010, 0x0010, "PN", "DOE^JO");
    TempFile small(s);
    std::vector<long> limits;
    const char* sweep = std::getenv("TAGWALK_MEMORY_SWEEP");
    if (sweep && std::string(sweep) == "all") {
        for (long mb = 1; mb <= 256; ++mb) limits.push_back(mb);
    } else {
        for (long mb : {1, 2, 3, 5, 8, 12, 16, 24, 32, 48, 64, 96, 128, 256}) limits.push_back(mb);
    }
    std::set<std::string> outcomes;
    for (long mb : limits) {
        SCOPED_TRACE(std::to_string(mb) + " MB above the start");
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            std::string outcome = "thrown";
            std::string problem;
            // Nothing may leave the child but its report.
            try {
                problem = callUnderCap(large.path(), small.path(), mb, outcome);
            } catch (const std::exception& error) {
                problem = std::string("escaped: ") + error.what();
            } catch (...) {
                problem = "escaped: an exception of unknown type";
            }
            std::string report = outcome + "\n" + problem;
            if (::write(channel[1], report.data(), report.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(channel[1]);
        std::string report;
        char buffer[4096];
        for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
            report.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(channel[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status) << " (an abort is 6)";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::size_t newline = report.find('\n');
        ASSERT_NE(newline, std::string::npos) << report;
        outcomes.insert(report.substr(0, newline));
        if (std::getenv("TAGWALK_MEMORY_SWEEP")) std::printf("%ld MB: %s\n", mb, report.substr(0, newline).c_str());
        EXPECT_EQ(report.substr(newline + 1), "");
    }
    // The sweep reached both ends: calls that ran out, and calls with room.
    EXPECT_TRUE(outcomes.count("ok")) << "no limit was large enough";
    EXPECT_GE(outcomes.size(), 2u) << "no limit ran out of memory";
}

namespace {

// Runs `body` in a child with the address space capped `extraMegabytes`
// above the child's start; returns what `body` returned, or what killed it.
std::string inCappedChild(long extraMegabytes, const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        ::close(channel[0]);
        std::string report;
        try {
            const long base = virtualKilobytes();
            struct rlimit cap;
            cap.rlim_cur = static_cast<rlim_t>(base + extraMegabytes * 1024) * 1024;
            cap.rlim_max = RLIM_INFINITY;
            report = base < 0 || setrlimit(RLIMIT_AS, &cap) != 0 ? "no cap" : body();
        } catch (...) {
            report = "thrown";
        }
        if (::write(channel[1], report.data(), report.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return report;
}

std::string outcomeOf(const Call& call) { return call.ok ? "ok" : describe(call.error); }

}  // namespace

// A call that ran out of memory leaves the next call of the process as a
// fresh process would find it: under the same cap, a small file that needs
// the dictionary (its item's VR comes from it) reads the same after the
// large file's failure as it reads alone.
TEST(MemoryFaults, AFailedCallLeavesTheNextAsAFreshProcessWouldFindIt) {
    if (addressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address-space cap";
    // 200,000 short elements: the host's array memory the failed call
    // leaves idle is what the next call's dictionary then lacks.
    Bytes wide;
    wide.partTen().metaGroup(explicitLittle);
    for (unsigned i = 0; i < 200000; ++i) {
        wide.element(0x0009, static_cast<std::uint16_t>(0x1000 + (i % 0xE000)), "LO", "va" + std::to_string(i % 10));
    }
    TempFile large(wide);
    Bytes s;
    s.partTen().metaGroup(explicitLittle).element(0x0010, 0x0010, "PN", "DOE^JO");
    s.header(0x0008, 0x1115, "SQ", undefined).item().element(0x0008, 0x1150, "UI", "1.2").itemEnd().sequenceEnd();
    TempFile small(s);
    int largeFailed = 0;
    int smallFits = 0;
    for (long mb : {8, 12, 16, 20, 24, 28, 32, 40, 48, 64, 96}) {
        SCOPED_TRACE(std::to_string(mb) + " MB above the start");
        const std::string alone = inCappedChild(mb, [&] {
            Harness h;
            return outcomeOf(h.parse(Args{small.path()}));
        });
        const std::string afterLarge = inCappedChild(mb, [&] {
            Harness h;
            Call first = h.parse(Args{large.path()}, false);
            std::string out = first.ok ? "" : "large failed; ";
            return out + outcomeOf(h.parse(Args{small.path()}));
        });
        // Where the small file does not fit even alone, there is nothing
        // to compare.
        if (alone != "ok") continue;
        ++smallFits;
        if (afterLarge.rfind("large failed; ", 0) == 0) ++largeFailed;
        EXPECT_TRUE(afterLarge == "ok" || afterLarge == "large failed; ok") << afterLarge;
    }
    EXPECT_GT(smallFits, 0) << "no limit had room for the small file";
    EXPECT_GT(largeFailed, 0) << "no limit with room for the small file made the large file fail";
}

namespace {

// The output of a shell command line (stdout only).
std::string shellOutput(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace

// The same through the command line, under ulimit -v as a user sets it: the
// memory the host keeps warm after the large file ran out made every later
// file of the run fail (memAllocateGrouping as the dictionary loaded) at
// limits where it reads alone.
TEST(MemoryFaults, AfterAnOutOfMemoryFileTheCommandLineReadsTheNextAsAloneAtTheSameLimit) {
    if (addressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory cannot live under ulimit -v";
    Bytes wide;
    wide.partTen().metaGroup(explicitLittle);
    for (unsigned i = 0; i < 200000; ++i) {
        wide.element(0x0009, static_cast<std::uint16_t>(0x1000 + (i % 0xE000)), "LO", "va" + std::to_string(i % 10));
    }
    Bytes s;
    s.partTen().metaGroup(explicitLittle).element(0x0010, 0x0010, "PN", "DOE^JO");
    s.header(0x0008, 0x1115, "SQ", undefined).item().element(0x0008, 0x1150, "UI", "1.2").itemEnd().sequenceEnd();
    TempFile wideFile(wide);
    TempFile smallFile(s);
    const std::string widePath = wideFile.path();
    const std::string smallPath = smallFile.path();
    const std::string program = std::string(TAGWALK_BINARY_DIR) + "/tagwalk --dict '" + bundledDictionary() + "' --jsonl ";
    int compared = 0;
    int largeFailed = 0;
    for (int mb : {24, 32, 40, 48}) {
        SCOPED_TRACE(std::to_string(mb) + " MB");
        const std::string limit = "ulimit -v " + std::to_string(mb * 1024) + "; ";
        const std::string alone = shellOutput("bash -c \"" + limit + program + "'" + smallPath + "'\" 2>/dev/null");
        if (alone.find("\"ok\":true") == std::string::npos) continue;
        ++compared;
        const std::string both =
            shellOutput("bash -c \"" + limit + program + "'" + widePath + "' '" + smallPath + "'\" 2>/dev/null");
        const std::size_t newline = both.find('\n');
        ASSERT_NE(newline, std::string::npos) << both;
        if (both.substr(0, newline).find("\"ok\":false") != std::string::npos) ++largeFailed;
        EXPECT_NE(both.substr(newline + 1).find("\"ok\":true"), std::string::npos) << both.substr(newline + 1, 300);
    }
    EXPECT_GT(compared, 0) << "no limit had room for the small file";
    EXPECT_GT(largeFailed, 0) << "no limit made the large file run out";
}
