// Hostile files against the command-line host, each run in a child process
// whose peak resident memory (wait4's ru_maxrss) must stay within the bound
// that the README promises:
//
//   peak RSS <= 64 MiB + 2 x (bytes the file holds) + 640 B x (elements)
//
// where elements counts every data element, item and delimitation element
// the module turns into a record. Every element costs 150 to 450 bytes
// while it is parsed and converted (its record and value block, and its
// result row of 16-byte fields; a nested list adds a struct array), however
// few bytes it takes in the file;
// values cost their size once, twice for a moment when a small one is
// copied into its host array. Declared lengths beyond the file cost nothing
// resident: value buffers are zeroed pages that only the file's bytes touch.
//
// The child must also end within a generous time (a hang, not a speed
// test) and with the outcome the row names. It is measured through
// tagwalk_peak_rss (peak_rss.cpp), so that the figure is the child's own
// whatever this process holds: the rows run alike under ctest and in the
// whole test binary.
#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "support/fixture.h"
#include "support/harness.h"

namespace {

using support::Bytes;
using support::undefined;

#if defined(__SANITIZE_ADDRESS__)
#define TAGWALK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAGWALK_TEST_ASAN 1
#endif
#endif

// The bound users can rely on (an optimised build).
const std::uint64_t allowance = 64ull << 20;
const std::uint64_t valueMultiple = 2;
const std::uint64_t perElement = 640;
#ifdef TAGWALK_TEST_ASAN
// An AddressSanitizer build of the host keeps shadow memory of an eighth of
// every allocation, touched in full even for zero pages that the file never
// fills, plus its quarantine and redzones; the rows still run there, for
// the memory errors it finds, against this looser bound.
const bool sanitized = true;
const std::chrono::seconds timeLimit(240);
#else
const bool sanitized = false;
const std::chrono::seconds timeLimit(60);
#endif

std::uint64_t boundFor(std::uint64_t fileBytes, std::uint64_t elements, std::uint64_t declared) {
    if (!sanitized) return allowance + valueMultiple * fileBytes + perElement * elements;
    return 5 * allowance + 3 * fileBytes + 2560 * elements + declared / 8;
}

struct ChildRun {
    bool started = false;
    bool measured = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 unless it exited normally
    int signal = 0;
    long maxResidentKilobytes = 0;
    std::size_t stdoutLines = 0;
    std::string stderrText;
    double seconds = 0;
};

// Runs a program with these arguments under tagwalk_peak_rss; its standard
// output is counted in lines as it comes, its standard error kept.
ChildRun runMeasured(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& reportPath) {
    ChildRun run;
    const std::string measure = TAGWALK_PEAK_RSS;
    std::remove(reportPath.c_str());
    int out[2], err[2];
    if (pipe(out) != 0) return run;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(measure.c_str()));
    argv.push_back(const_cast<char*>(reportPath.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        execv(measure.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }
    run.started = true;

    // Both pipes are drained while the child runs, or a child with a lot to
    // say would block on a full pipe and look like a hang.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int openPipes = 2;
    char buffer[65536];
    while (openPipes > 0) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > timeLimit) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 100) < 0) continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --openPipes;
                continue;
            }
            if (p.fd == out[0]) {
                for (ssize_t i = 0; i < n; ++i) run.stdoutLines += buffer[i] == '\n';
            } else if (run.stderrText.size() < (1u << 20)) {
                run.stderrText.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    int status = 0;
    // After the pipes close the child is exiting; its wait is short, but a
    // child that closed them early and then hangs must still be caught.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > timeLimit) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The measured program's figures; without a report (the measurer
    // failed or was killed) they stay unset and the row fails on them.
    run.measured = false;
    if (!run.timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (FILE* report = std::fopen(reportPath.c_str(), "r")) {
            int childStatus = 0;
            if (std::fscanf(report, "%ld %d", &run.maxResidentKilobytes, &childStatus) == 2) {
                run.measured = true;
                if (WIFEXITED(childStatus)) run.exitCode = WEXITSTATUS(childStatus);
                if (WIFSIGNALED(childStatus)) run.signal = WTERMSIG(childStatus);
            }
            std::fclose(report);
        }
    }
    if (!run.measured) run.stderrText += "\n(no report from " + measure + ")";
    std::remove(reportPath.c_str());
    return run;
}

ChildRun runTagwalk(const std::vector<std::string>& arguments, const std::string& reportPath) {
    return runMeasured(TAGWALK_BINARY_DIR "/tagwalk", arguments, reportPath);
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

// Files of many megabytes are written in pieces, so that the test does
// not hold them whole while the rows run side by side.
class Writer {
public:
    explicit Writer(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
    ~Writer() {
        if (file_) std::fclose(file_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    bool put(const Bytes& bytes) { return put(bytes.bytes().data(), bytes.size()); }
    bool put(const std::uint8_t* data, std::size_t size) {
        return file_ && std::fwrite(data, 1, size, file_) == size;
    }
    // `unit` `count` times, a few thousand at a time.
    bool repeat(const Bytes& unit, std::uint64_t count) {
        std::vector<std::uint8_t> run;
        for (int i = 0; i < 4096; ++i) run.insert(run.end(), unit.bytes().begin(), unit.bytes().end());
        for (; count >= 4096; count -= 4096) {
            if (!put(run.data(), run.size())) return false;
        }
        for (; count > 0; --count) {
            if (!put(unit)) return false;
        }
        return true;
    }
    bool close() {
        const bool ok = file_ && std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }

private:
    FILE* file_;
};

void writeBytes(const std::string& path, const Bytes& bytes) {
    Writer w(path);
    ASSERT_TRUE(w.put(bytes)) << path;
    ASSERT_TRUE(w.close()) << path;
}

// Bytes the file occupies on disk: for a sparse file far fewer than its
// size, and those are all the module can be asked to hold.
std::uint64_t bytesHeld(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return allocated < static_cast<std::uint64_t>(st.st_size) ? allocated : static_cast<std::uint64_t>(st.st_size);
}

Bytes partTen(const char* transferSyntax) {
    Bytes f;
    f.partTen().metaGroup(transferSyntax);
    return f;
}

const char* const jpegBaseline = "1.2.840.10008.1.2.4.50";

Bytes& us(Bytes& f, std::uint16_t group, std::uint16_t element, std::uint16_t value) {
    return f.explicitHeader(group, element, "US", 2).u16(value);
}

// Image attributes in ascending tag order, as the frame reader wants them.
Bytes image(std::uint16_t samples, std::uint16_t rows, std::uint16_t columns, std::uint16_t bits) {
    Bytes f = partTen(support::explicitLittle);
    us(f, 0x0028, 0x0002, samples);
    f.element(0x0028, 0x0008, "IS", "9 ");
    us(f, 0x0028, 0x0010, rows);
    us(f, 0x0028, 0x0011, columns);
    us(f, 0x0028, 0x0100, bits);
    return f.element(0x7FE0, 0x0010, "OW", std::vector<std::uint8_t>(64, 0x5A));
}

struct Message {
    std::string identifier;
    std::size_t count;
    std::string insert;  // a text the message must carry, or ""
};

// In a row's options, this prefix stands for the row's own directory.
const std::string inDirectory = "{dir}/";

struct Row {
    std::string name;
    std::function<void(const std::string& path)> write;
    std::vector<std::string> options;  // before the file's path
    int exitCode;
    std::vector<Message> messages;     // every message of the run
    std::uint64_t elements;            // records the module makes
    std::uint64_t declared;            // bytes declared lengths ask for beyond the file
    std::size_t minLines;              // lines of the printed tree, at least
    // What the run left in the row's directory, checked after it.
    std::function<void(const std::string& dir)> check = nullptr;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Shown in the test's name: the row's name with "_" for what a name cannot hold.
std::string testName(const ::testing::TestParamInfo<Row>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

const std::uint32_t twoGB = 0x80000000u;
const std::uint32_t fourGB = 0xFFFFFFFEu;
const std::uint64_t million = 1000000;

std::vector<Row> rows() {
    std::vector<Row> table;
    Row r;

    r = Row{"a value declared 2 GB long in a small file",
            [](const std::string& p) {
                Bytes f = partTen(support::explicitLittle);
                f.explicitHeader(0x0009, 0x1010, "OB", twoGB).zeros(100);
                writeBytes(p, f);
            },
            {}, 0, {{"ravik::tagwalk::shortImport", 1, "Read 100 of 2147483648"}}, 3, twoGB, 3};
    table.push_back(r);

    r = Row{"a value declared 4 GB long in a small file",
            [](const std::string& p) {
                Bytes f = partTen(support::explicitLittle);
                f.explicitHeader(0x0009, 0x1010, "OB", fourGB).zeros(100);
                writeBytes(p, f);
            },
            {}, 0, {{"ravik::tagwalk::shortImport", 1, "Read 100 of 4294967294"}}, 3, fourGB, 3};
    table.push_back(r);

    r = Row{"pixel data declared 4 GB long in a small file",
            [](const std::string& p) {
                Bytes f = partTen(support::explicitLittle);
                f.explicitHeader(0x7FE0, 0x0010, "OW", fourGB).zeros(100);
                writeBytes(p, f);
            },
            {"--pixels"}, 0, {{"ravik::tagwalk::shortImport", 1, "Read 100 of 4294967294"}}, 3, fourGB, 3};
    table.push_back(r);

    r = Row{"a sequence declared 4 GB long holding an item declared 2 GB long",
            [](const std::string& p) {
                Bytes f = partTen(support::explicitLittle);
                f.explicitHeader(0x0008, 0x1110, "SQ", 0xFFFFFFF0u).item(twoGB);
                f.element(0x0010, 0x0010, "PN", "DOE^JO");
                writeBytes(p, f);
            },
            {}, 0, {}, 5, 0, 5};
    table.push_back(r);

    r = Row{"a million nested item headers",
            [](const std::string& p) {
                Bytes f = partTen(support::explicitLittle);
                f.explicitHeader(0x0008, 0x1110, "SQ", undefined);
                Bytes item;
                item.item(undefined);
                Writer w(p);
                ASSERT_TRUE(w.put(f) && w.repeat(item, million) && w.close());
            },
            {}, 0, {}, million + 3, 0, million};
    table.push_back(r);

    r = Row{"a million tiny elements",
            [](const std::string& p) {
                Bytes element;
                element.explicitHeader(0x0011, 0x1010, "LO", 0);
                Writer w(p);
                ASSERT_TRUE(w.put(partTen(support::explicitLittle)) && w.repeat(element, million) && w.close());
            },
            {}, 0, {}, million + 2, 0, million};
    table.push_back(r);

    auto endlessFragments = [](const std::string& p) {
        Bytes f = partTen(jpegBaseline);
        f.explicitHeader(0x7FE0, 0x0010, "OB", undefined).item(0);
        Bytes fragment;
        fragment.item(0);
        Writer w(p);
        ASSERT_TRUE(w.put(f) && w.repeat(fragment, million) && w.close());  // and no delimiter
    };
    r = Row{"a fragment run that never ends", endlessFragments, {"--pixels"}, 1,
            {{"ravik::tagwalk::encapsulatedReadPastEOF", 1, ""}}, 3, 0, 0};
    table.push_back(r);

    r = Row{"a fragment run that never ends, a frame beyond it", endlessFragments,
            {"--pixels", "--frames", "2,2000000"}, 1, {{"ravik::tagwalk::encapsulatedReadPastEOF", 1, ""}}, 3, 0, 0};
    table.push_back(r);

    auto hugeFragment = [](const std::string& p) {
        Bytes f = partTen(jpegBaseline);
        f.explicitHeader(0x7FE0, 0x0010, "OB", undefined).item(0).item(twoGB - 16).zeros(100);
        writeBytes(p, f);
    };
    r = Row{"a fragment declared 2 GB long in a small file", hugeFragment, {"--pixels"}, 1,
            {{"ravik::tagwalk::encapsulatedReadPastEOF", 1, ""}}, 3, 0, 0};
    table.push_back(r);

    r = Row{"a fragment declared 2 GB long in a small file, taken as frame 1", hugeFragment,
            {"--pixels", "--frames", "1"}, 0, {{"ravik::tagwalk::shortImport", 1, "Read 100 of 2147483632"}}, 3,
            twoGB, 3};
    table.push_back(r);

    r = Row{"frame geometry beyond 32 bits",
            [](const std::string& p) { writeBytes(p, image(3, 65535, 65535, 16)); },
            {"--pixels", "--frames", "1"}, 1,
            {{"ravik::tagwalk::memoryAllocation", 1, "readSubsetOfRawPixels"}}, 8, 0, 0};
    table.push_back(r);

    r = Row{"frames whose total is beyond 32 bits",
            [](const std::string& p) { writeBytes(p, image(1, 65535, 65535, 1)); },
            {"--pixels", "--frames", "1,2,3,4,5,6,7,8,9"}, 1,
            {{"ravik::tagwalk::memoryAllocation", 1, "readSubsetOfRawPixels"}}, 8, 0, 0};
    table.push_back(r);

    // 65535 x 65535 one-bit pixels: 536854529 bytes a frame.
    r = Row{"four frames of half a gigabyte each in a small file",
            [](const std::string& p) { writeBytes(p, image(1, 65535, 65535, 1)); },
            {"--pixels", "--frames", "1,2,3,4"}, 0, {{"ravik::tagwalk::shortImport", 4, "of 536854529"}}, 8,
            4ull * 536854529, 8};
    table.push_back(r);

    r = Row{"a value of 64 MB",
            [](const std::string& p) {
                Bytes f = partTen(support::explicitLittle);
                f.explicitHeader(0x0009, 0x1010, "OB", 64u << 20);
                std::vector<std::uint8_t> megabyte(1u << 20);
                for (std::size_t i = 0; i < megabyte.size(); ++i) megabyte[i] = static_cast<std::uint8_t>(i * 31);
                Writer w(p);
                ASSERT_TRUE(w.put(f));
                for (int i = 0; i < 64; ++i) ASSERT_TRUE(w.put(megabyte.data(), megabyte.size()));
                ASSERT_TRUE(w.close());
            },
            {}, 0, {}, 3, 0, 3};
    table.push_back(r);

    // A fragment beyond 2 GiB, behind one that the frame selection skips by
    // seeking: the file's hole is never read. Its bytes come back packed
    // behind the empty offset table's entry, each with a machine-order item
    // header.
    r = Row{"a 2 GiB+ sparse file with a fragment beyond 2 GiB",
            [](const std::string& p) {
                const std::uint32_t gap = twoGB + 256;
                Bytes head = partTen(jpegBaseline);
                head.explicitHeader(0x0028, 0x0008, "IS", 2).text("2 ");  // two frames, a fragment each
                head.explicitHeader(0x7FE0, 0x0010, "OB", undefined).item(0).item(gap);
                Bytes tail;
                tail.item(8).text("BEYOND2G").sequenceEnd();
                const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, head.bytes().data(), head.size()), static_cast<ssize_t>(head.size()));
                const off_t beyond = static_cast<off_t>(head.size()) + gap;
                ASSERT_EQ(::ftruncate(fd, beyond), 0);
                ASSERT_EQ(::pwrite(fd, tail.bytes().data(), tail.size(), beyond), static_cast<ssize_t>(tail.size()));
                ASSERT_EQ(::close(fd), 0);
            },
            {"--frames", "2", "--out", inDirectory + "frames.raw"}, 0, {}, 3, 0, 3,
            [](const std::string& dir) {
                FILE* f = std::fopen((dir + "/frames.raw").c_str(), "rb");
                ASSERT_NE(f, nullptr);
                std::vector<std::uint8_t> packed(64);
                packed.resize(std::fread(packed.data(), 1, packed.size(), f));
                std::fclose(f);
                const std::uint16_t probe = 1;
                std::uint8_t first;
                std::memcpy(&first, &probe, 1);
                Bytes expected(first == 1 ? support::Order::little : support::Order::big);
                expected.item(0).item(8).text("BEYOND2G");
                EXPECT_EQ(packed, expected.bytes());
            }};
    table.push_back(r);
    return table;
}

class MemoryBound : public ::testing::TestWithParam<Row> {};

TEST_P(MemoryBound, HostileFileStaysWithinTheBound) {
    const Row& row = GetParam();
    support::TempDir dir;
    const std::string path = dir.path() + "/hostile.dcm";
    row.write(path);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> arguments;
    for (const std::string& option : row.options) {
        arguments.push_back(option.rfind(inDirectory, 0) == 0 ? dir.path() + "/" + option.substr(inDirectory.size())
                                                               : option);
    }
    arguments.push_back(path);

    const ChildRun run = runTagwalk(arguments, dir.path() + "/peak.txt");
    ASSERT_TRUE(run.started) << "cannot start " TAGWALK_PEAK_RSS;
    EXPECT_FALSE(run.timedOut) << "still running after " << timeLimit.count() << " s";
    EXPECT_TRUE(run.measured) << run.stderrText.substr(0, 4000);
    EXPECT_EQ(run.signal, 0) << "killed by signal " << run.signal << "\n" << run.stderrText.substr(0, 4000);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.stderrText.substr(0, 4000);

    std::size_t expectedMessages = 0;
    for (const Message& m : row.messages) {
        EXPECT_EQ(occurrences(run.stderrText, m.identifier), m.count) << m.identifier << "\n" << run.stderrText.substr(0, 4000);
        if (!m.insert.empty()) {
            EXPECT_NE(run.stderrText.find(m.insert), std::string::npos) << m.insert << "\n" << run.stderrText.substr(0, 4000);
        }
        expectedMessages += m.count;
    }
    EXPECT_EQ(occurrences(run.stderrText, "ravik::"), expectedMessages) << run.stderrText.substr(0, 4000);
    EXPECT_GE(run.stdoutLines, row.minLines);

    const std::uint64_t held = bytesHeld(path);
    const std::uint64_t bound = boundFor(held, row.elements, row.declared);
    const std::uint64_t resident = static_cast<std::uint64_t>(run.maxResidentKilobytes) * 1024;
    EXPECT_LE(resident, bound) << "peak resident " << resident / 1024 << " kB, bound " << bound / 1024
                               << " kB for " << held << " bytes held and " << row.elements << " elements";
    std::printf("[ memory   ] %-66s %10llu B held %8ld kB (bound %8llu kB) %6.2f s\n", row.name.c_str(),
                static_cast<unsigned long long>(held), run.maxResidentKilobytes,
                static_cast<unsigned long long>(bound / 1024), run.seconds);
    std::remove(path.c_str());
    if (row.check) row.check(dir.path());
}

INSTANTIATE_TEST_SUITE_P(HostileFiles, MemoryBound, ::testing::ValuesIn(rows()), testName);

// The figure is the child's own: a child measured while this process holds
// far more than the bound must still come out small. A child forked from
// this process would count the pages held here.
TEST(MemoryMeasure, ChildPeakLeavesOutTheParentsPages) {
    const std::size_t heldBytes = 256u << 20;
    void* pages = mmap(nullptr, heldBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 0x5A, heldBytes);
    support::TempDir dir;
    const ChildRun run = runTagwalk({"--version"}, dir.path() + "/peak.txt");
    munmap(pages, heldBytes);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.measured) << run.stderrText;
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_GT(run.maxResidentKilobytes, 0);
    EXPECT_LT(static_cast<std::uint64_t>(run.maxResidentKilobytes) * 1024, allowance);
}

}  // namespace
