// Faults from outside the file's bytes: reads that fail, files that grow
// while they are read, special files. The shim (faults/shim.h) fails the
// nth read of one file; every call must then end with an error, or, for an
// interrupted read, with exactly the result it gives without the fault.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base.h"
#include "faults/shim.h"
#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector pattern(std::size_t count, std::uint8_t seed) {
    ByteVector out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

// Everything a call gave, as one text: two calls with the same text gave
// the same result, bytes included.
std::string fingerprint(const Call& call) {
    std::ostringstream out;
    if (!call.ok) {
        out << "error " << describe(call.error) << "\n";
    } else {
        std::vector<std::pair<const Attribute*, int>> stack;
        for (auto it = call.attrs.rbegin(); it != call.attrs.rend(); ++it) stack.push_back({&*it, 0});
        while (!stack.empty()) {
            auto [a, depth] = stack.back();
            stack.pop_back();
            out << std::string(static_cast<std::size_t>(depth), ' ') << a->tag() << " " << a->vr << " "
                << a->length << " @" << a->location << " ";
            for (std::uint8_t b : a->data) out << static_cast<int>(b) << ",";
            out << "\n";
            for (auto it = a->children.rbegin(); it != a->children.rend(); ++it) stack.push_back({&*it, depth + 1});
        }
        out << "info " << call.info.txfr << " " << call.info.endian << " " << call.info.vr << "\n";
    }
    for (const std::string& w : describeAll(call.warnings)) out << "warning " << w << "\n";
    out << "console " << call.console;
    return out.str();
}

// Files that take several reads: values beyond the read buffer (64 KiB),
// nested sequences, and fragments far enough apart that each is sought.
Bytes bigValues() {
    Bytes f;
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0010, 0x0010, "PN", "DOE^JO");
    f.element(0x0009, 0x0010, "OB", pattern(70000, 1));
    f.header(0x0008, 0x1110, "SQ", undefined).item().element(0x0008, 0x1150, "UI", "1.2.3");
    f.element(0x0009, 0x1000, "OB", pattern(5000, 2)).itemEnd().sequenceEnd();
    f.element(0x0009, 0x0012, "OB", pattern(140000, 3));
    f.element(0x0010, 0x0020, "LO", "ID-7 ");
    return f;
}

Bytes spreadFragments() {
    Bytes f;
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0010, 0x0010, "PN", "DOE^JO");
    f.header(0x7FE0, 0x0010, "OB", undefined);
    f.item(0);
    for (int i = 0; i < 5; ++i) f.item(30000).raw(pattern(30000, static_cast<std::uint8_t>(i)));
    f.sequenceEnd();
    return f;
}

// Fragments close together, past the first buffer: after each refill one
// read serves the headers of many.
Bytes closeFragments() {
    Bytes f;
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0010, 0x0010, "PN", "DOE^JO");
    f.header(0x7FE0, 0x0010, "OB", undefined);
    f.item(0);
    for (int i = 0; i < 100; ++i) f.item(1500).raw(pattern(1500, static_cast<std::uint8_t>(i)));
    f.sequenceEnd();
    return f;
}

Call callOn(Harness& h, const std::string& path, bool pixels, std::optional<std::vector<double>> frames,
            std::optional<double> fileSize = std::nullopt) {
    Args args{path};
    args.pixels = pixels;
    args.frames = std::move(frames);
    args.fileSize = fileSize;
    return h.parse(args);
}

struct Fixture {
    const char* name;
    Bytes bytes;
    bool pixels;
    std::optional<std::vector<double>> frames;
};

std::vector<Fixture> sweepFixtures() {
    return {
        {"big values and a sequence", bigValues(), false, std::nullopt},
        {"fragments read whole", spreadFragments(), true, std::nullopt},
        {"fragments 2 and 5 selected", spreadFragments(), true, std::vector<double>{2, 5}},
        {"close fragments read whole", closeFragments(), true, std::nullopt},
        {"close fragments 3, 60 and 100 selected", closeFragments(), true, std::vector<double>{3, 60, 100}},
    };
}

}  // namespace

// Finding 1: a read error at any read of a call. EIO and ENOSPC end the
// call with readFailed naming the error, releasing everything; EINTR is
// retried and changes nothing. Never a success with other data.
TEST(ReadFaults, EveryReadOfACallFailsCleanlyOrChangesNothing) {
    eachRow(sweepFixtures(), [&](const Fixture& f) {
        SCOPED_TRACE(f.name);
        TempFile file(f.bytes);
        Harness h;
        tagwalkFaultArm(file.path().c_str(), 0, 0, 0);
        Call clean = callOn(h, file.path(), f.pixels, f.frames);
        const long reads = tagwalkFaultReads();
        tagwalkFaultDisarm();
        ASSERT_TRUE(clean.ok) << describe(clean.error);
        ASSERT_TRUE(h.nothingLeft(clean));
        ASSERT_GE(reads, 3) << "the fixture should take several reads";
        const std::string expected = fingerprint(clean);
        struct Fault {
            int error;
            const char* text;
        };
        for (const Fault fault : {Fault{EIO, "Input/output error"}, Fault{ENOSPC, "No space left on device"},
                                  Fault{EINTR, nullptr}}) {
            for (long n = 1; n <= reads; ++n) {
                SCOPED_TRACE("read " + std::to_string(n) + " fails with " + std::strerror(fault.error));
                tagwalkFaultArm(file.path().c_str(), n, fault.error, 0);
                Call call = callOn(h, file.path(), f.pixels, f.frames);
                tagwalkFaultDisarm();
                if (!fault.text) {
                    EXPECT_EQ(fingerprint(call), expected);
                } else {
                    ASSERT_FALSE(call.ok) << "a failed read gave a success";
                    EXPECT_EQ(call.error.identifier, "ravik::tagwalk::readFailed");
                    ASSERT_EQ(call.error.inserts.size(), 2u);
                    EXPECT_EQ(call.error.inserts[1].text, fault.text);
                    EXPECT_NE(call.console.find(std::string("fread() error: ") + std::to_string(fault.error) +
                                                " - " + fault.text + "\n"),
                              std::string::npos)
                        << call.console;
                }
                EXPECT_TRUE(h.nothingLeft(call));
            }
        }
    });
}

bool hasWarning(const Call& call, const std::string& identifier) {
    for (const hst::Message& w : call.warnings) {
        if (w.identifier == identifier) return true;
    }
    return false;
}

// Finding 2 of the second round: a read that meets the end of the file
// before the end fixed at the open (the file was cut while it was read, or
// the system ended one read early) is a short read with its warning. The
// call may still equal the clean one (the bytes were already in the
// buffer), or end with an error; a success that differs from the clean call
// without a shortImport would be a tree silently cut.
TEST(ReadFaults, AFileCutDuringTheCallIsAShortReadNeverItsQuietEnd) {
    eachRow(sweepFixtures(), [&](const Fixture& f) {
        SCOPED_TRACE(f.name);
        TempFile file(f.bytes);
        Harness h;
        tagwalkFaultArm(file.path().c_str(), 0, 0, 0);
        Call clean = callOn(h, file.path(), f.pixels, f.frames);
        const long reads = tagwalkFaultReads();
        tagwalkFaultDisarm();
        ASSERT_TRUE(clean.ok) << describe(clean.error);
        const std::string expected = fingerprint(clean);
        for (int mode : {TAGWALK_FAULT_SHRINK, TAGWALK_FAULT_EARLY_END}) {
            int differing = 0;
            for (long n = 1; n <= reads; ++n) {
                SCOPED_TRACE(std::string(mode == TAGWALK_FAULT_SHRINK ? "cut at read " : "read ends early: ") +
                             std::to_string(n));
                tagwalkFaultArm(file.path().c_str(), n, mode, 0);
                Call call = callOn(h, file.path(), f.pixels, f.frames);
                tagwalkFaultDisarm();
                if (call.ok && fingerprint(call) != expected) {
                    ++differing;
                    EXPECT_TRUE(hasWarning(call, "ravik::tagwalk::shortImport")) << fingerprint(call);
                }
                EXPECT_TRUE(h.nothingLeft(call));
            }
            // Every read of these fixtures delivers bytes the call keeps.
            EXPECT_GT(differing, 0);
        }
    });
}

// The same where only a header stands behind the cut: the file is cut at
// its start, so the first tag read finds nothing of what the open saw.
TEST(ReadFaults, AHeaderCutByAShrunkFileIsReported) {
    TempFile file(bigValues());
    Harness h;
    tagwalkFaultArm(file.path().c_str(), 1, TAGWALK_FAULT_SHRINK, 0);
    Call call = callOn(h, file.path(), false, std::nullopt);
    tagwalkFaultDisarm();
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_TRUE(call.attrs.empty());
    EXPECT_EQ(describeAll(call.warnings), std::vector<std::string>{"ravik::tagwalk::shortImport(4, 0, 0)"});
    EXPECT_TRUE(h.nothingLeft(call));
}

// The position in readFailed is where the failed read began, and EINVAL
// adds the hint about network locations.
TEST(ReadFaults, TheErrorNamesThePositionAndEinvalAddsTheHint) {
    TempFile file(bigValues());
    Harness h;
    // Read 1 fills the 64 KiB buffer from 0; read 2 is the rest of the
    // 70000-byte value, read straight into its own block.
    tagwalkFaultArm(file.path().c_str(), 2, EINVAL, 0);
    Call call = callOn(h, file.path(), false, std::nullopt);
    tagwalkFaultDisarm();
    ASSERT_FALSE(call.ok);
    EXPECT_EQ(describe(call.error), "ravik::tagwalk::readFailed(65536, \"Invalid argument\")");
    EXPECT_EQ(call.console,
              "fread() error: 22 - Invalid argument\n"
              "If you are reading the file from a network location, try making a local copy.\n");
    EXPECT_TRUE(h.nothingLeft(call));
}

// Findings 4 and 8's neighbour: the size the caller gives is the end of
// everything: the loop, sequences, values, fragment scans. A whole file
// read with a smaller size gives what the file cut at that size gives.
TEST(StreamEnd, BytesAtOrPastTheSizeAreNeverRead) {
    for (const Fixture& f : sweepFixtures()) {
        SCOPED_TRACE(f.name);
        TempFile whole(f.bytes);
        const std::size_t size = f.bytes.size();
        for (std::size_t cut : {std::size_t(140), std::size_t(200), size / 3, size / 2, size - 9, size - 1}) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            TempFile prefix(ByteVector(f.bytes.bytes().begin(), f.bytes.bytes().begin() + static_cast<long>(cut)));
            Harness h;
            Call bounded = callOn(h, whole.path(), f.pixels, f.frames, static_cast<double>(cut));
            EXPECT_TRUE(h.nothingLeft(bounded));
            Call cutFile = callOn(h, prefix.path(), f.pixels, f.frames);
            EXPECT_TRUE(h.nothingLeft(cutFile));
            EXPECT_EQ(fingerprint(bounded), fingerprint(cutFile));
        }
    }
}

// Finding 4: bytes appended while the call runs (here, a megabyte of empty
// items appended before the first read, which a scan without the bound
// would walk through) change nothing: the end was fixed at the open.
TEST(StreamEnd, AFileThatGrowsDuringTheCallReadsAsItWasAtTheOpen) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool pixels;
        std::optional<std::vector<double>> frames;
    };
    // Runs that end with the file: no delimitation item.
    Bytes openRun;
    openRun.partTen().metaGroup(explicitLittle).header(0x7FE0, 0x0010, "OB", undefined).item(0).item(4).raw(
        {1, 2, 3, 4});
    Bytes openSequence;
    openSequence.partTen().metaGroup(explicitLittle).header(0x0008, 0x1110, "SQ", undefined).item().element(
        0x0008, 0x1150, "UI", "1.2.3");
    const std::vector<Case> cases = {
        {"fragment run read whole", openRun, true, std::nullopt},
        {"fragment run, frame 3", openRun, true, std::vector<double>{3}},
        {"sequence without its end", openSequence, false, std::nullopt},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile reference(c.bytes);
        TempFile growing(c.bytes);
        Harness h;
        Call expected = callOn(h, reference.path(), c.pixels, c.frames);
        EXPECT_TRUE(h.nothingLeft(expected));
        tagwalkFaultArm(growing.path().c_str(), 1, 0, 1 << 20);
        Call call = callOn(h, growing.path(), c.pixels, c.frames);
        const long reads = tagwalkFaultReads();
        tagwalkFaultDisarm();
        struct stat info;
        ASSERT_EQ(::stat(growing.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_size, static_cast<off_t>(c.bytes.size() + (1 << 20))) << "the file did grow";
        EXPECT_EQ(fingerprint(call), fingerprint(expected));
        EXPECT_LE(reads, 2);
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Finding 5: a file of size 0 is not read at all, so a read that would
// block (or fail) is never made.
TEST(StreamEnd, AnEmptyFileIsNotRead) {
    TempFile empty(ByteVector{});
    Harness h;
    tagwalkFaultArm(empty.path().c_str(), 1, EIO, 0);
    Call call = callOn(h, empty.path(), false, std::nullopt);
    const long reads = tagwalkFaultReads();
    tagwalkFaultDisarm();
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_TRUE(call.attrs.empty());
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(h.nothingLeft(call));
}

// A Unix socket bound at `path`; closed (the node stays) when it goes.
struct BoundSocket {
    int descriptor = -1;
    explicit BoundSocket(const std::string& path) {
        descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
        }
    }
    ~BoundSocket() { ::close(descriptor); }
};

// Finding 5: only regular files are walked. A FIFO without a writer is
// opened without waiting and refused; devices, directories and sockets
// likewise (a socket fails to open with an error that would read as a
// missing file).
TEST(SpecialFiles, AreRefusedNamingWhatTheyAre) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.dcm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir.path() + "/socket.dcm";
    BoundSocket socket(socketPath);
    struct Case {
        std::string path;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {fifo, "a FIFO"},
        {"/dev/zero", "a character device"},
        {"/dev/null", "a character device"},
        {dir.path(), "a directory"},
        {socketPath, "a socket"},
    };
    Harness h;
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.path);
        Args args{c.path};
        args.fileSize = 1e6;
        Call call = h.parse(args);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), "ravik::tagwalk::notRegularFile(\"" + c.path + "\", \"" + c.kind + "\")");
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Finding 8: with frames selected, a sequence delimitation item of
// undefined length among the fragments ends the scan like any other
// delimitation item: nothing is skipped over, and the frames found so far
// are returned.
TEST(EncapsulatedFaults, UndefinedLengthDelimiterEndsTheFrameScan) {
    Bytes f;
    f.partTen().metaGroup(explicitLittle).header(0x7FE0, 0x0010, "OB", undefined);
    f.item(0).item(4).raw({1, 2, 3, 4}).item(2).raw({5, 6});
    f.tag(0xFFFE, 0xE0DD).u32(undefined);
    TempFile file(f);
    Harness h;
    Call call = callOn(h, file.path(), true, std::vector<double>{2, 3});
    ASSERT_TRUE(call.ok) << describe(call.error);
    ASSERT_FALSE(call.attrs.empty());
    const Attribute& px = call.attrs.back();
    EXPECT_EQ(px.tag(), "(7FE0,0010)");
    // Offset table, then fragment 2: the scan stopped at the delimiter,
    // which frame 3 would have been.
    EXPECT_EQ(px.data, (ByteVector{0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0, 2, 0, 0, 0, 5, 6}));
    EXPECT_TRUE(h.nothingLeft(call));
}

// A read error in the dictionary ends the load with dictionaryRead; an
// interrupted read is retried and the load goes on.
TEST(DictionaryFaults, AReadErrorEndsTheLoad) {
    TempFile dictionary = writeDictionary(itemLines());
    Bytes f(Order::little, VRMode::implicitVR);
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100").element(0x0010, 0x0010, "PN", "DOE^JO");
    TempFile file(f);
    Harness h;
    for (int error : {EIO, EINTR}) {
        SCOPED_TRACE(std::strerror(error));
        Args args{file.path()};
        args.dictionary = dictionary.path();
        tagwalkFaultArm(dictionary.path().c_str(), 1, error, 0);
        Call call = h.parse(args);
        tagwalkFaultDisarm();
        if (error == EINTR) {
            EXPECT_TRUE(call.ok) << describe(call.error);
        } else {
            ASSERT_FALSE(call.ok);
            EXPECT_EQ(describe(call.error), "ravik::lexload::dictionaryRead(\"" + dictionary.path() +
                                                "\", \"Input/output error\")");
        }
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// The dictionary is opened the way the data file is: a socket or a FIFO is
// refused by name.
TEST(DictionaryFaults, SpecialFilesAreRefusedNamingWhatTheyAre) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.dic";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir.path() + "/socket.dic";
    BoundSocket socket(socketPath);
    Bytes f(Order::little, VRMode::implicitVR);
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100");
    TempFile file(f);
    Harness h;
    for (const auto& [path, kind] : {std::pair<std::string, std::string>{fifo, "a FIFO"}, {socketPath, "a socket"}}) {
        SCOPED_TRACE(path);
        Args args{file.path()};
        args.dictionary = path;
        Call call = h.parse(args);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error),
                  "ravik::lexload::dictionaryOpen(\"" + path + "\", \"it is " + kind + ", not a regular file\")");
        EXPECT_TRUE(h.nothingLeft(call));
    }
}

// Finding 3 of the second round: a dictionary that ends before the size it
// had at the open (cut while it loads, or one read ended early) fails the
// load, caches nothing, and the next call loads it whole.
TEST(DictionaryFaults, ADictionaryCutWhileItLoadsFailsTheLoad) {
    // Enough lines for several 16 KiB reads.
    std::vector<DictionaryLine> lines = itemLines();
    for (unsigned i = 0; i < 3000; ++i) lines.push_back({0x0009, static_cast<std::uint16_t>(0x1000 + i), "LO", "N", "1"});
    lines.push_back({0x0010, 0x0010, "PN", "PatientName", "1"});
    TempFile dictionary = writeDictionary(lines);
    struct stat info;
    ASSERT_EQ(::stat(dictionary.path().c_str(), &info), 0);
    const long long size = static_cast<long long>(info.st_size);
    ASSERT_GT(size, 3 * 16384);
    Bytes f(Order::little, VRMode::implicitVR);
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100").element(0x0010, 0x0010, "PN", "DOE^JO");
    TempFile file(f);
    struct Case {
        const char* name;
        long read;
        int mode;
        long long obtained;
    };
    const std::vector<Case> cases = {
        {"cut before the first read", 1, TAGWALK_FAULT_SHRINK, 0},
        {"cut at the third read", 3, TAGWALK_FAULT_SHRINK, 2 * 16384},
        {"the second read ends early", 2, TAGWALK_FAULT_EARLY_END, 16384},
    };
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        tagwalkFaultArm(dictionary.path().c_str(), c.read, c.mode, 0);
        Call call = h.parse(args);
        tagwalkFaultDisarm();
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), "ravik::lexload::dictionaryTruncated(\"" + dictionary.path() + "\", " +
                                            std::to_string(c.obtained) + ", " + std::to_string(size) + ")");
        EXPECT_EQ(registry.dictionary, nullptr);
        EXPECT_EQ(registry.loadedPath, nullptr);
        EXPECT_TRUE(h.nothingLeft(call));
        Call again = h.parse(args);
        ASSERT_TRUE(again.ok) << describe(again.error);
        ASSERT_EQ(again.attrs.size(), 2u);
        EXPECT_EQ(again.attrs[1].vr, "PN");
        EXPECT_TRUE(h.nothingLeft(again));
    });
}
