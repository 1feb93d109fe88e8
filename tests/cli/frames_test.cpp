// --frames in the tree, DICOM JSON and --out: the frames asked, in the order
// asked, repeats included, against pydicom's own frames; a frame the file
// does not have is named, never shown as an empty fragment. --json stays the
// call's own output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

// Checks which frames the program returns for --frames in its tree, --out and DICOM JSON outputs,
// taking most expected bytes from pydicom rather than from the program itself. A test builds a
// Pydicom helper, skips if that is not usable, has it split a sample file into frames, then runs
// the program and compares. itemsOf takes encapsulated output apart into its items, and frameLines
// reduces the printed tree to its frame lines. Python and C++ exchange data only through files
// below the fixture's directory, so leftovers there can affect later checks.
class CliFrames : public CliTest {};

// pydicom's frames of a file (each frame's bytes: the encapsulated frame, or
// the native frame from pixel_array in little-endian order) as frameN.bin,
// and the InlineBinary of a DICOM JSON file's pixel data as inline.bin.
const char* const oracle = R"(import base64, json, sys
import pydicom
from pydicom.encaps import generate_pixel_data_frame
mode, source, into = sys.argv[1:4]
if mode == "frames":
    d = pydicom.dcmread(source)
    count = int(d.get("NumberOfFrames", 1) or 1)
    if d.file_meta.TransferSyntaxUID.is_compressed:
        frames = list(generate_pixel_data_frame(d.PixelData, count))
    else:
        p = d.pixel_array
        frames = [p[i].astype(p.dtype.newbyteorder("<")).tobytes() for i in range(count)]
    for n, f in enumerate(frames, 1):
        open("%s/frame%d.bin" % (into, n), "wb").write(f)
else:
    element = json.load(open(source)).get("7FE00010")
    if element is not None:
        open("%s/inline.bin" % into, "wb").write(base64.b64decode(element["InlineBinary"]))
)";

// Starts one Python process per query and reads the answer back from files in work_. Callers must
// check present() first, because the queries build their command from python_ without testing it.
class Pydicom {
public:
    // The temporary stream closes at the end of its statement, so oracle.py is complete on disk
    // before run() starts Python on it.
    Pydicom(const fs::path& work) : work_(work) {
        python_ = pythonWithPydicom();
        data_ = pydicomTestFiles();
        fs::create_directories(work_);
        std::ofstream(work_ / "oracle.py") << oracle;
    }
    bool present() const { return !python_.empty() && !data_.empty(); }
    fs::path file(const std::string& name) const { return data_ / name; }

    // pydicom's frames of `source`, frame 1 first.
    std::vector<std::string> frames(const fs::path& source) const {
        // A directory per file stem keeps the numbered frames of differently named sources apart.
        fs::path into = work_ / source.stem();
        fs::create_directories(into);
        run("frames", source, into);
        std::vector<std::string> out;
        // The script numbers its files from 1 without gaps, so the first missing number marks the
        // end. If the script failed and left nothing, the result is empty, which callers catch
        // with their size check.
        for (int n = 1; fs::exists(into / ("frame" + std::to_string(n) + ".bin")); ++n) {
            out.push_back(readFile(into / ("frame" + std::to_string(n) + ".bin")));
        }
        return out;
    }

    // The pixel data's InlineBinary in a DICOM JSON file; none: no pixel data.
    std::optional<std::string> inlineBinary(const fs::path& json) const {
        // The script writes no file when the JSON has no pixel data, so a result from an earlier
        // call must go first or it would be taken for this one's.
        fs::remove(work_ / "inline.bin");
        run("inline", json, work_);
        if (!fs::exists(work_ / "inline.bin")) return std::nullopt;
        return readFile(work_ / "inline.bin");
    }

private:
    // Returns void because ASSERT_EQ needs that. A failure leaves only this function: it is
    // recorded, and the calling method still carries on to look for result files.
    void run(const char* mode, const fs::path& source, const fs::path& into) const {
        std::string command = "'" + python_ + "' '" + (work_ / "oracle.py").string() + "' " + mode + " '" +
                              source.string() + "' '" + into.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // work_ holds the script and its results, data_ the sample files.
    fs::path work_, data_;
    // Empty when no usable interpreter was found; present() relies on that.
    std::string python_;
};

// The values of a run of little-endian (FFFE,E000) items.
std::vector<std::string> itemsOf(const std::string& chain) {
    // For FE FF 00 E0, 00 00 00 00, FE FF 00 E0, 02 00 00 00, AA BB the items are "" and AA BB,
    // and `at` moves from 0 to 8 to 18, the size of the chain.
    std::vector<std::string> items;
    std::size_t at = 0;
    // The tag contains a zero byte, so the comparison needs the explicit length 4. Any other tag,
    // a sequence delimiter included, ends the loop.
    while (at + 8 <= chain.size() && chain.compare(at, 4, "\xFE\xFF\x00\xE0", 4) == 0) {
        std::uint32_t length = 0;
        // Goes from the highest byte down: 06 00 00 00 gives 6. Without the unsigned cast, bytes
        // from 0x80 up could be sign-extended and spoil the length.
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(chain[at + 4 + i]);
        items.push_back(chain.substr(at + 8, length));
        at += 8 + length;
    }
    // Also catches a cut-off last item: substr shortens its value, but `at` still advances by the
    // full stated length and ends beyond the size.
    EXPECT_EQ(at, chain.size()) << "bytes behind the items";
    return items;
}

// The lines under the pixel data, spaces collapsed: "frame 2 664 bytes".
std::vector<std::string> frameLines(const std::string& tree) {
    std::vector<std::string> lines;
    std::istringstream in(tree);
    for (std::string line; std::getline(in, line);) {
        // Exactly two blanks of indentation count, so more deeply nested lines are passed over.
        if (line.rfind("  frame ", 0) != 0) continue;
        std::istringstream words(line);
        std::string collapsed;
        for (std::string word; words >> word;) collapsed += (collapsed.empty() ? "" : " ") + word;
        lines.push_back(collapsed);
    }
    return lines;
}

TEST_F(CliFrames, EncapsulatedFramesComeAsAskedInEveryFriendlyOutput) {
    Pydicom pydicom(dir() / "frames_oracle");
    if (!pydicom.present()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    fs::path file = pydicom.file("SC_rgb_rle_2frame.dcm");
    std::vector<std::string> frames = pydicom.frames(file);
    ASSERT_EQ(frames.size(), 2u);
    // With equal frames, a wrong order such as 1,2 for 2,1 would go unnoticed.
    ASSERT_NE(frames[0], frames[1]) << "the test needs frames that differ";
    struct Case {
        const char* asked;
        std::vector<int> numbers;
    } cases[] = {{"2,1,2", {2, 1, 2}}, {"2,1", {2, 1}}, {"1,2", {1, 2}}, {"2", {2}}, {"1,1", {1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        std::vector<std::string> expected, lines;
        std::string joined;
        for (int n : c.numbers) {
            // Frame numbers count from 1, the vector from 0: "2,1,2" expects frames[1], frames[0],
            // frames[1].
            expected.push_back(frames[n - 1]);
            joined += frames[n - 1];
            lines.push_back("frame " + std::to_string(n) + " " + std::to_string(frames[n - 1].size()) + " bytes");
        }
        Outcome tree = runIn(dir(), {"--pixels", "--frames", c.asked, file.string()});
        EXPECT_EQ(tree.status, 0) << tree.err;
        EXPECT_EQ(frameLines(tree.out), lines) << tree.out;

        Outcome raw = runIn(dir(), {"--frames", c.asked, "--out", "frames.raw", file.string()});
        EXPECT_EQ(raw.status, 0) << raw.err;
        std::vector<std::string> items = itemsOf(readFile(dir() / "frames.raw"));
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0], "") << "an empty offset table first";
        // Skips the offset table, which the assertion above guarantees is there. The comparison
        // goes item by item, so each frame has to fill exactly one item.
        EXPECT_EQ(std::vector<std::string>(items.begin() + 1, items.end()), expected);

        // With a .jpg target the same frames come without item headers or offset table, so the
        // file must equal the plain concatenation.
        Outcome codestream = runIn(dir(), {"--frames", c.asked, "--out", "frames.jpg", file.string()});
        EXPECT_EQ(codestream.status, 0) << codestream.err;
        EXPECT_EQ(readFile(dir() / "frames.jpg"), joined);

        Outcome json = runIn(dir(), {"--format", "dicom-json", "--pixels", "--frames", c.asked, file.string()});
        EXPECT_EQ(json.status, 0) << json.err;
        std::ofstream(dir() / "frames.json") << json.out;
        std::optional<std::string> inlined = pydicom.inlineBinary(dir() / "frames.json");
        ASSERT_TRUE(inlined.has_value());
        items = itemsOf(*inlined);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(std::vector<std::string>(items.begin() + 1, items.end()), expected);
        // Removed so that the next case cannot pass on a file left by this one.
        fs::remove(dir() / "frames.raw");
        fs::remove(dir() / "frames.jpg");
    }

    // --json is the call given the list as asked: the module takes 2 and
    // stops at 1, so one fragment comes back.
    Outcome exact = runIn(dir(), {"--jsonl", "--pixels", "--frames", "2,1,2", file.string()});
    EXPECT_EQ(exact.status, 0) << exact.err;
    Outcome single = runIn(dir(), {"--jsonl", "--pixels", "--frames", "2", file.string()});
    EXPECT_EQ(exact.out, single.out);
}

TEST_F(CliFrames, AFrameTheFileLacksIsNamedNotShownAsAnEmptyFragment) {
    Pydicom pydicom(dir() / "missing_oracle");
    if (!pydicom.present()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    fs::path file = pydicom.file("SC_rgb_rle_2frame.dcm");
    const std::string named = "frame 3 is not in the file, which has 2 frames";
    // Once the missing frame alone, once after a frame that exists, to show that a partly valid
    // list fails too.
    for (const char* asked : {"3", "1,3"}) {
        SCOPED_TRACE(asked);
        Outcome tree = runIn(dir(), {"--pixels", "--frames", asked, file.string()});
        EXPECT_EQ(tree.status, 1);
        EXPECT_NE(tree.err.find("--frames: " + named), std::string::npos) << tree.err;
        std::vector<std::string> lines = frameLines(tree.out);
        ASSERT_FALSE(lines.empty()) << tree.out;
        // The missing frame is asked last in both lists, so its line must be the last one.
        EXPECT_EQ(lines.back(), "frame 3 not in the file");

        Outcome out = runIn(dir(), {"--frames", asked, "--out", "missing.jpg", file.string()});
        EXPECT_EQ(out.status, 1);
        EXPECT_NE(out.err.find("--out: " + named), std::string::npos) << out.err;
        // For "1,3" this means that frame 1 is not written on its own either.
        EXPECT_FALSE(fs::exists(dir() / "missing.jpg"));

        Outcome json = runIn(dir(), {"--format", "dicom-json", "--pixels", "--frames", asked, file.string()});
        EXPECT_EQ(json.status, 1);
        std::ofstream(dir() / "missing.json") << json.out;
        // The output must still be valid JSON despite status 1, since the script parses it and
        // run() asserts that the script succeeds.
        EXPECT_FALSE(pydicom.inlineBinary(dir() / "missing.json").has_value()) << "pixel data with a frame left out";
    }
}

// Without a Number of Frames an image is one frame: frame 2 of a single-frame
// encapsulated image is named, not shown as the empty fragment the call
// gives for it.
TEST_F(CliFrames, AnImageWithoutNumberOfFramesHasOneFrame) {
    Pydicom pydicom(dir() / "single_oracle");
    if (!pydicom.present()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    fs::path file = pydicom.file("MR_small_RLE.dcm");
    Outcome tree = runIn(dir(), {"--pixels", "--frames", "2", file.string()});
    EXPECT_EQ(tree.status, 1);
    EXPECT_NE(tree.err.find("--frames: frame 2 is not in the file, which has 1 frame"), std::string::npos) << tree.err;
    std::vector<std::string> lines = frameLines(tree.out);
    ASSERT_FALSE(lines.empty()) << tree.out;
    EXPECT_EQ(lines.back(), "frame 2 not in the file");
    // The counterpart: frame 1 of the same file is accepted, so the refusal above concerns the
    // number and not the file.
    Outcome one = runIn(dir(), {"--pixels", "--frames", "1", file.string()});
    EXPECT_EQ(one.status, 0) << one.err;
}

TEST_F(CliFrames, NativeFramesComeAsAsked) {
    // pydicom's 15 native frames of 10 x 10 32-bit doses.
    Pydicom pydicom(dir() / "native_oracle");
    if (!pydicom.present()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    fs::path file = pydicom.file("rtdose.dcm");
    std::vector<std::string> frames = pydicom.frames(file);
    ASSERT_EQ(frames.size(), 15u);
    for (const char* asked : {"2,1,2", "15,3", "4"}) {
        SCOPED_TRACE(asked);
        std::string expected;
        std::istringstream numbers(asked);
        // Splits at the commas: "15,3" gives frames[14] followed by frames[2]. Native frames have
        // no item headers, so they are simply joined.
        for (std::string n; std::getline(numbers, n, ',');) expected += frames[std::stoul(n) - 1];
        Outcome raw = runIn(dir(), {"--frames", asked, "--out", "native.raw", file.string()});
        EXPECT_EQ(raw.status, 0) << raw.err;
        EXPECT_EQ(readFile(dir() / "native.raw"), expected);
        fs::remove(dir() / "native.raw");
    }
    // The file's last element before the pixel data is a sequence, so the
    // tree's sequences come from a call without the pixel flag.
    Outcome tree15 = runIn(dir(), {"--pixels", "--frames", "2,1,2", file.string()});
    EXPECT_EQ(tree15.status, 0) << tree15.err;
    // 10 x 10 values of 4 bytes make the 400 bytes per frame, and the repeated frame 2 counts
    // towards the 3.
    EXPECT_NE(tree15.out.find("3 frames of 400 bytes: 2, 1, 2\n"), std::string::npos) << tree15.out;
    // Frame 16 is one past the last, and frame 2 must not be written without it. The check that no
    // file exists depends on the loop above having removed native.raw.
    Outcome beyond = runIn(dir(), {"--frames", "2,16", "--out", "native.raw", file.string()});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_FALSE(fs::exists(dir() / "native.raw"));

    // The tree and DICOM JSON, on three frames of 2 x 2 bytes.
    Outcome tree = runIn(dir(), {dict, "--pixels", "--frames", "3,1,3", "native.dcm"});
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_NE(tree.out.find("3 frames of 4 bytes: 3, 1, 3\n"), std::string::npos) << tree.out;
    Outcome json = runIn(dir(), {dict, "--format", "dicom-json", "--pixels", "--frames", "3,1,3", "native.dcm"});
    EXPECT_EQ(json.status, 0) << json.err;
    std::ofstream(dir() / "native.json") << json.out;
    // Frames 3, 1, 3 as 12 bare bytes, without items around them. The literal holds no zero byte,
    // so the string keeps its full length without one being given.
    EXPECT_EQ(pydicom.inlineBinary(dir() / "native.json"), std::string("\x31\x32\x33\x34\x11\x12\x13\x14\x31\x32\x33\x34"));
}

}  // namespace
