// Outputs that stay bounded whatever the file: deep nesting without
// recursion, values declared far longer than the file, JSON of a size
// near the file's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"
#include "cli/sha256.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

class CliBounds : public CliTest {};

TEST_F(CliBounds, DeepNestingPrintsWithoutExhaustingTheStack) {
    // 20000 sequences, each holding one item that holds the next: 40000
    // levels below the top.
    const int levels = 20000;
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    for (int i = 0; i < levels; ++i) f.header(0x0008, 0x1115, "SQ", undefined).item(undefined);
    f.element(0x0010, 0x0010, "PN", "DEEP");
    for (int i = 0; i < levels; ++i) f.itemEnd().sequenceEnd();
    writeFile(dir() / "deep.dcm", f.bytes());

    Outcome tree = runIn(dir(), {dict, "deep.dcm"});
    ASSERT_EQ(tree.status, 0) << tree.err.substr(0, 500);
    std::size_t lines = std::count(tree.out.begin(), tree.out.end(), '\n');
    // Meta group (2), per level SQ, item, item delimiter, sequence delimiter, the
    // name, the file description, the verdict.
    EXPECT_EQ(lines, 2u + 4u * levels + 1u + 1u + 1u);
    EXPECT_NE(tree.out.find("[40000] (0010,0010) PN PatientName"), std::string::npos);

    Outcome json = runIn(dir(), {dict, "--json", "deep.dcm"});
    ASSERT_EQ(json.status, 0);
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    std::size_t opens = 0;
    for (std::size_t at = 0; (at = json.out.find("\"class\":\"struct\"", at)) != std::string::npos; ++at) ++opens;
    EXPECT_EQ(opens, 1u + 2u * levels + 1u);  // attributes, per level SQ and item, description
    fs::remove(dir() / "deep.dcm");
}

TEST_F(CliBounds, TreeDescribesWhatTheFileNeverHeld) {
    // Each file ends 2 bytes into a value declared at nearly 4 GiB: the tree
    // shows those bytes and says how much was missing, without reading the
    // zeros behind them.
    const std::uint32_t declared = 0xFFFFFFF0u;
    const std::string missing = " (2 of 4294967280 bytes in the file)";
    struct Case {
        const char* name;
        std::function<void(Bytes&)> last;
        std::string line;  // the start of the value's line, from its tag
        std::string preview;
    } cases[] = {
        {"private creator", [&](Bytes& f) { f.header(0x0029, 0x0010, "UN", declared).raw({'A', 'B'}); },
         "(0029,0010) LO PrivateCreator", "VM 1  AB" + missing},
        {"character set", [&](Bytes& f) { f.header(0x0008, 0x0005, "UC", declared).raw({'I', 'S'}); },
         "(0008,0005) UC", "VM 1  IS" + missing},
        {"text in an item", [&](Bytes& f) {
             f.header(0x0008, 0x1115, "SQ", undefined).item(undefined).header(0x0008, 0x0119, "UC", declared).raw({'A', '\\'});
         }, "    (0008,0119) UC", "VM 2  A | \"\"" + missing},
        {"bytes", [&](Bytes& f) { f.header(0x0029, 0x1010, "OB", declared).raw({0x41, 0x42}); },
         "(0029,1010) OB", "VM 1  41 42" + missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f(Order::little, VRMode::explicitVR);
        f.partTen().metaGroup(support::explicitLittle);
        f.element(0x0010, 0x0010, "PN", "DOE^JANE");
        c.last(f);
        writeFile(dir() / "declared.dcm", f.bytes());
        Outcome run = runIn(dir(), {dict, "declared.dcm"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::size_t at = run.out.find("\n" + c.line);
        ASSERT_NE(at, std::string::npos) << run.out;
        std::string line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.preview.size())), c.preview) << line;
    }
    fs::remove(dir() / "declared.dcm");
}

TEST_F(CliBounds, JsonWritesTheZerosBehindAShortReadAsTheirCount) {
    // A value that declares 2 GiB at the end of a file of a few hundred bytes.
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    f.element(0x0010, 0x0010, "PN", "DOE^JANE").header(0x0029, 0x1010, "OB", 0x80000000u).raw({0xA1, 0xA2, 0xA3});
    writeFile(dir() / "phantom.dcm", f.bytes());
    const std::size_t declared = 0x80000000u;
    Outcome run = runIn(dir(), {dict, "--jsonl", "phantom.dcm"});
    EXPECT_EQ(run.status, 0);
    EXPECT_LT(run.out.size(), 4096u);
    std::string value = "{\"class\":\"uint8\",\"rows\":1,\"cols\":" + std::to_string(declared) +
                        ",\"hex\":\"a1a2a3\",\"zeroTail\":" + std::to_string(declared - 3) + "}";
    EXPECT_NE(run.out.find(value), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"verdict\":\"read with warnings\""), std::string::npos);

    // The digest covers the delivered bytes; the run length stands beside it.
    Outcome digest = runIn(dir(), {dict, "--jsonl", "--max-value-bytes", "2", "phantom.dcm"});
    std::string expected = "\"sha256\":\"" + cli::sha256Hex("\xA1\xA2\xA3", 3) + "\",\"zeroTail\":" +
                           std::to_string(declared - 3) + "}";
    EXPECT_NE(digest.out.find(expected), std::string::npos) << digest.out;

    // Inside a sequence too, and a value that was read whole keeps its hex.
    Bytes nested(Order::little, VRMode::explicitVR);
    nested.partTen().metaGroup(support::explicitLittle);
    nested.element(0x0010, 0x0010, "PN", "DOE^JANE")
        .header(0x0008, 0x1115, "SQ", undefined)
        .item(undefined)
        .element(0x0008, 0x1150, "UI", "1.22")
        .header(0x0029, 0x1010, "OB", 1000)
        .raw({0xB1});
    writeFile(dir() / "phantom_nested.dcm", nested.bytes());
    Outcome inner = runIn(dir(), {dict, "--jsonl", "phantom_nested.dcm"});
    EXPECT_NE(inner.out.find("\"cols\":1000,\"hex\":\"b1\",\"zeroTail\":999}"), std::string::npos) << inner.out;
    EXPECT_NE(inner.out.find("\"cols\":4,\"hex\":\"312e3232\"}"), std::string::npos) << inner.out;
    fs::remove(dir() / "phantom.dcm");
    fs::remove(dir() / "phantom_nested.dcm");
}

TEST_F(CliBounds, JsonOfEveryPydicomTestFileStaysSmall) {
    fs::path data = pydicomTestFiles();
    if (data.empty()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
        files += it->is_regular_file();
    }
    Outcome run = runIn(dir(), {"--jsonl", "--all-files", "-r", data.string()});
    std::istringstream lines(run.out);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Their largest file has 0.5 MB, so 2 MB of JSON is lossless room.
        EXPECT_LT(line.size(), 2u << 20) << line.substr(0, 200);
    }
    EXPECT_EQ(count, files);
}

}  // namespace
