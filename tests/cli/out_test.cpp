// --out: the pixel value, pictures by the target's extension, and what
// --out may replace: only a regular file; links followed, devices and FIFOs
// written in place, directories, block devices and sockets refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <png.h>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

class CliOut : public CliTest {};

// The file type bits of a path itself (a link is not followed); 0 when absent.
mode_t typeOf(const fs::path& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// Names of a directory's entries that --out's temporary files would have.
std::string temporariesIn(const fs::path& dir) {
    std::string found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find("tagwalk-out") != std::string::npos) found += entry.path().string() + " ";
    }
    return found;
}

const std::string nativePixels = "\x11\x12\x13\x14\x21\x22\x23\x24\x31\x32\x33\x34";

// A PNG read back with libpng's simplified API, as 8-bit samples.
struct Decoded {
    unsigned width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> samples;
};

Decoded decodePng(const std::string& bytes, bool rgb) {
    Decoded d;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
    image.format = rgb ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    d.samples.resize(PNG_IMAGE_SIZE(image));
    // No colour-space conversion: the samples come back as stored.
    if (!png_image_finish_read(&image, nullptr, d.samples.data(), 0, nullptr)) return {};
    d.width = image.width;
    d.height = image.height;
    d.channels = rgb ? 3 : 1;
    return d;
}

TEST_F(CliOut, OutWritesThePixelValueOfTheCall) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"native frames 3 and 2", {"--frames", "3,2", "native.dcm"}, u8({0x31, 0x32, 0x33, 0x34, 0x21, 0x22, 0x23, 0x24})},
        {"native whole", {"native.dcm"}, u8({0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34})},
        // Offset table entry, then fragment 2 behind a little-endian entry header.
        {"encapsulated frame 2", {"--frames", "2", "--machine-order", "L", "encapsulated_frames.dcm"},
         u8({0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0, 6, 0, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir() / "out.raw";
        fs::remove(target);
        std::vector<std::string> args{dict, "--out", "out.raw"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome run = runIn(dir(), args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string written = readFile(target);
        EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), c.bytes);
        fs::remove(target);
    }
    Outcome missing = runIn(dir(), {dict, "--out", "out.raw", "missing.dcm"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(fs::exists(dir() / "out.raw"));
    Outcome noPixels = runIn(dir(), {dict, "--out", "out.raw", "implicit.dcm"});
    EXPECT_EQ(noPixels.status, 1);
    EXPECT_EQ(noPixels.err, "tagwalk: error: implicit.dcm: --out: no pixel data (7FE0,0010) among the elements\n");
    Outcome unwritable = runIn(dir(), {dict, "--out", "batch/none/out.raw", "native.dcm"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("batch/none/out.raw: No such file or directory"), std::string::npos) << unwritable.err;
}

TEST_F(CliOut, OutFollowsLinksAndReplacesOnlyTheFileTheyLeadTo) {
    fs::path d = dir() / "links";
    fs::create_directories(d / "real");
    std::ofstream(d / "real/old.raw") << "old content";
    fs::create_symlink("real/old.raw", d / "to_old.raw");
    fs::create_symlink("real/new.raw", d / "dangling.raw");  // names a file to make
    fs::create_symlink("to_old.raw", d / "chain.raw");       // a link to a link
    fs::create_symlink("loop_b", d / "loop_a");
    fs::create_symlink("loop_a", d / "loop_b");
    struct Case {
        const char* link;
        const char* file;  // where the bytes must land
    } cases[] = {{"to_old.raw", "real/old.raw"}, {"dangling.raw", "real/new.raw"}, {"chain.raw", "real/old.raw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::ofstream(d / "real/old.raw") << "old content";
        Outcome run = runIn(d, {"--dict=../test.dic", "--out", c.link, "../native.dcm"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(typeOf(d / c.link), S_IFLNK);
        EXPECT_EQ(typeOf(d / c.file), S_IFREG);
        EXPECT_EQ(readFile(d / c.file), nativePixels);
        EXPECT_EQ(temporariesIn(d) + temporariesIn(d / "real"), "");
    }
    Outcome loop = runIn(d, {"--dict=../test.dic", "--out", "loop_a", "../native.dcm"});
    EXPECT_EQ(loop.status, 1);
    EXPECT_NE(loop.err.find("loop_a: Too many levels of symbolic links"), std::string::npos) << loop.err;
    EXPECT_EQ(typeOf(d / "loop_a"), S_IFLNK);
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

TEST_F(CliOut, OutWritesDevicesAndFifosInPlaceAndRefusesWhatItCannotWrite) {
    fs::path d = dir() / "nodes";
    fs::create_directories(d / "adir");
    // Nodes of this test's own: a sink device, a device that is always full,
    // an unused block device number, a FIFO, a socket. (A terminal is a
    // character device like the sink.)
    bool devices = mknod((d / "sink").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                   mknod((d / "full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0 &&
                   mknod((d / "disk").c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = (d / "socket").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto out = [&](const char* target) { return runIn(d, {"--dict=../test.dic", "--out", target, "../native.dcm"}); };
    // Bytes through a FIFO reach its reader, whose end is open before the
    // program opens its own.
    int reader = ::open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Outcome fifo = out("fifo");
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    char buffer[256];
    ssize_t got = read(reader, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), nativePixels);
    EXPECT_EQ(typeOf(d / "fifo"), S_IFIFO);
    close(reader);

    struct Refusal {
        const char* target;
        mode_t type;
        const char* message;
    } refusals[] = {
        {"adir", S_IFDIR, "adir: is a directory; --out writes a regular file, a character device or a FIFO"},
        {"socket", S_IFSOCK, "socket: is a socket; --out writes a regular file, a character device or a FIFO"},
        {"disk", S_IFBLK, "disk: is a block device; --out writes a regular file, a character device or a FIFO"},
        {"full", S_IFCHR, "full: cannot write: No space left on device"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.target);
        if (!devices && r.type != S_IFDIR && r.type != S_IFSOCK) continue;
        Outcome run = out(r.target);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("tagwalk: error: ../native.dcm: --out: ") + r.message + "\n");
        EXPECT_EQ(typeOf(d / r.target), r.type);
    }
    EXPECT_EQ(temporariesIn(d), "");
    if (!devices) {
        close(server);
        GTEST_SKIP() << "cannot make device nodes here (mknod needs CAP_MKNOD); FIFO, socket and directory checked";
    }
    Outcome sink = out("sink");
    EXPECT_EQ(sink.status, 0) << sink.err;
    EXPECT_EQ(typeOf(d / "sink"), S_IFCHR);
    EXPECT_EQ(temporariesIn(d), "");
    close(server);
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

TEST_F(CliOut, OutWritesPicturesByTheTargetsExtension) {
    fs::path d = dir() / "pictures";
    fs::create_directories(d);
    // Two RGB frames of 2 x 1 pixels, planes apart (Planar Configuration 1).
    Bytes rgb(Order::little, VRMode::explicitVR);
    rgb.partTen().metaGroup(support::explicitLittle);
    rgb.element(0x0028, 0x0002, "US", u8({3, 0}))
        .element(0x0028, 0x0004, "CS", "RGB ")
        .element(0x0028, 0x0006, "US", u8({1, 0}))
        .element(0x0028, 0x0008, "IS", "2 ")
        .element(0x0028, 0x0010, "US", u8({1, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({8, 0}))
        .element(0x7FE0, 0x0010, "OB", u8({10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61}));
    writeFile(d / "rgb.dcm", rgb.bytes());
    // 2 x 2 signed 12-bit values in 16 bits, windowed by center 0, width 101.
    Bytes ct(Order::little, VRMode::explicitVR);
    ct.partTen().metaGroup(support::explicitLittle);
    ct.element(0x0028, 0x0004, "CS", "MONOCHROME2 ")
        .element(0x0028, 0x0010, "US", u8({2, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({16, 0}))
        .element(0x0028, 0x0101, "US", u8({12, 0}))
        .element(0x0028, 0x0103, "US", u8({1, 0}))
        .element(0x0028, 0x1050, "DS", "0 ")
        .element(0x0028, 0x1051, "DS", "101 ")
        // -2048, -50 (with a stray bit above the stored ones), 0, 2047
        .element(0x7FE0, 0x0010, "OW", u8({0x00, 0x08, 0xCE, 0xFF, 0x00, 0x00, 0xFF, 0x07}));
    writeFile(d / "ct.dcm", ct.bytes());

    auto out = [&](const std::string& target, const std::string& file, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{dict, "--out", "pictures/" + target};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("pictures/" + file);
        return runIn(dir(), args);
    };

    // .npy: dtype and shape in the header, frames interleaved as NumPy
    // reads them.
    Outcome npy = out("rgb.npy", "rgb.dcm");
    ASSERT_EQ(npy.status, 0) << npy.err;
    std::string array = readFile(d / "rgb.npy");
    std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (2, 1, 2, 3), }";
    ASSERT_GT(array.size(), 10u);
    // Magic and version, the header's length, the header; the data starts
    // at a multiple of 64.
    std::size_t start = 10 + (static_cast<unsigned char>(array[8]) | static_cast<unsigned char>(array[9]) << 8);
    EXPECT_EQ(start % 64, 0u);
    EXPECT_EQ(array.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    EXPECT_EQ(array.substr(10, header.size()), header);
    EXPECT_EQ(array[start - 1], '\n');
    EXPECT_EQ(array.substr(start), std::string({10, 20, 30, 11, 21, 31, 40, 50, 60, 41, 51, 61}));
    Outcome ctNpy = out("ct.npy", "ct.dcm");
    ASSERT_EQ(ctNpy.status, 0) << ctNpy.err;
    std::string values = readFile(d / "ct.npy");
    EXPECT_NE(values.find("'descr': '<i2'"), std::string::npos);
    EXPECT_NE(values.find("'shape': (2, 2)"), std::string::npos);
    EXPECT_EQ(values.substr(values.size() - 8), std::string("\x00\xF8\xCE\xFF\x00\x00\xFF\x07", 8));  // sign-extended

    // PNG: the first frame, as RGB; the window maps -50.5 and below to 0,
    // 49.5 and above to 255, linearly between: -50 to 1.3, 0 to 128.8.
    Outcome png = out("rgb.png", "rgb.dcm");
    ASSERT_EQ(png.status, 0) << png.err;
    Decoded picture = decodePng(readFile(d / "rgb.png"), true);
    EXPECT_EQ(picture.width, 2u);
    EXPECT_EQ(picture.height, 1u);
    EXPECT_EQ(picture.samples, u8({10, 20, 30, 11, 21, 31}));
    ASSERT_EQ(out("ct.png", "ct.dcm").status, 0);
    EXPECT_EQ(decodePng(readFile(d / "ct.png"), false).samples, u8({0, 1, 129, 255}));
    ASSERT_EQ(out("second.png", "rgb.dcm", {"--frames", "2"}).status, 0);
    EXPECT_EQ(decodePng(readFile(d / "second.png"), true).samples, u8({40, 50, 60, 41, 51, 61}));

    // An encapsulated frame: its fragment bytes alone; the whole value of a
    // file of one frame: the fragments of that frame.
    ASSERT_EQ(runIn(dir(), {dict, "--out", "pictures/frame.jpg", "--frames", "2", "encapsulated_frames.dcm"}).status, 0);
    EXPECT_EQ(readFile(d / "frame.jpg"), "\xB1\xB2\xB3\xB4\xB5\xB6");
    ASSERT_EQ(runIn(dir(), {dict, "--out", "pictures/all.j2k", "encapsulated.dcm"}).status, 0);
    EXPECT_EQ(readFile(d / "all.j2k"), "\xA1\xA2\xA3\xA4\xB1\xB2\xB3\xB4\xB5\xB6\xC1\xC2");

    // Refusals name the reason and leave no file, not even a temporary one.
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    } refusals[] = {
        {{"--out", "pictures/x.jpg", "pictures/rgb.dcm"}, "the pixel data is native, not encapsulated"},
        {{"--out", "pictures/x.png", "encapsulated.dcm"}, "the pixel data is encapsulated (compressed)"},
        {{"--out", "pictures/x.png", "explicit.dcm"}, "no pixel data (7FE0,0010) among the elements"},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::string> args{dict};
        args.insert(args.end(), r.args.begin(), r.args.end());
        Outcome run = runIn(dir(), args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    }
    for (const auto& entry : fs::directory_iterator(d)) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("x.", 0) != 0 && name.find("tagwalk-out") == std::string::npos) << name;
    }
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

}  // namespace
