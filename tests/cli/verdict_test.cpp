// The verdict every file ends in, its notes, and the exit status --strict
// gives for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/program.h"

namespace {

using namespace support;
namespace fs = std::filesystem;

// Runs the command-line host on small whole, damaged and foreign files and holds its outputs
// against one another: the last line of the tree, the verdict in the JSON and the exit status
// under --strict. The tables pair status 0 with read, 1 with error, 3 with read with warnings and
// 4 with probably not DICOM. The first test writes most of its inputs itself and then counts what
// a directory run reports. The second checks the tree and the status on pydicom's files and is
// skipped where there are none. Relative paths start at the fixture's directory, where the host is
// run.
class CliVerdicts : public CliTest {};

TEST_F(CliVerdicts, EveryFileEndsInAVerdictAndStrictSaysWhichByItsStatus) {
    fs::path d = dir() / "verdicts";
    // The first two bytes are read as a little endian group: 'P' is 0x50 and 'a' is 0x61, which
    // gives the 6150 of the expected reason. Other opening letters need another number there.
    writeFile(d / "text.txt", bytesOf("Patient list, not an image.\n"));
    // The first bytes of a PNG: signature and the start of its header chunk.
    writeFile(d / "image.png", u8({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R',
                                   0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0, 0x3A, 0x7E, 0x9B, 0x55}));
    writeFile(d / "empty.dcm", {});
    // A full preamble with no marker behind it; marker.dcm below has the marker and lacks only the
    // data set.
    writeFile(d / "preamble.dcm", std::vector<std::uint8_t>(128, 0));
    std::vector<std::uint8_t> marker(128, 0);
    for (char c : std::string("DICM")) marker.push_back(static_cast<std::uint8_t>(c));
    writeFile(d / "marker.dcm", marker);
    Bytes cutMeta = explicitFile();
    // cut drops bytes from the end, so it is given the size less the 150 to keep. Preamble and
    // marker take 132 of them, so the file still shows its marker and ends in a warning, not in
    // "probably not DICOM".
    cutMeta.cut(cutMeta.bytes().size() - 150);  // 150 bytes left: inside the transfer syntax UID
    writeFile(d / "cutmeta.dcm", cutMeta.bytes());
    Bytes cutHeader = explicitFile();
    // The 6 header bytes that stay are the tag (4) and the VR (2); the reserved bytes and the
    // length are gone. The note can therefore still name (6002,3000).
    cutHeader.cut(4 + 6);  // the value and 6 of the last element's 12 header bytes
    writeFile(d / "cutheader.dcm", cutHeader.bytes());
    Bytes unknownSequence(Order::little, VRMode::explicitVR);
    unknownSequence.partTen().metaGroup(support::explicitLittle);
    // The note expects the UN element at offset 188: 132 bytes of preamble and marker, 40 of meta
    // group, and 16 for this name (8 of header, 8 of value). A longer name or another element
    // before it moves that number.
    unknownSequence.element(0x0010, 0x0010, "PN", "DOE^JANE")
        .header(0x0029, 0x1010, "UN", undefined)
        .item(undefined)
        .raw({0x10, 0x00, 0x20, 0x00, 0x04, 0x00, 0x00, 0x00, 'I', 'D', '4', '2'})  // implicit VR (0010,0020)
        .itemEnd()
        .sequenceEnd();
    writeFile(d / "unsequence.dcm", unknownSequence.bytes());
    Bytes deflated(Order::little, VRMode::explicitVR);
    deflated.partTen().metaGroup("1.2.840.10008.1.2.1.99");
    // The element is stored uncompressed: the transfer syntax UID alone brings the note.
    deflated.element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "deflated.dcm", deflated.bytes());
    Bytes noMetaLittle(Order::little, VRMode::explicitVR);
    // The length 6 is passed because the string would otherwise stop before the NUL, which pads
    // the UID to an even length.
    noMetaLittle.element(0x0008, 0x0016, "UI", std::string("1.2.3\0", 6)).element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "nometa_little.dcm", noMetaLittle.bytes());
    Bytes noMetaBig(Order::big, VRMode::explicitVR);
    // Written big endian, group 0008 is the bytes 00 08, which read as little endian give the 0800
    // of the note.
    noMetaBig.element(0x0008, 0x0016, "UI", std::string("1.2.3\0", 6)).element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "nometa_big.dcm", noMetaBig.bytes());
    Bytes prefixed(Order::little, VRMode::explicitVR);
    // This UID begins with 1.2.840.10008.1.2, implicit VR little endian, which is the prefix the
    // note speaks of.
    prefixed.partTen().metaGroup("1.2.840.10008.1.2.6.1");
    prefixed.element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "prefixed.dcm", prefixed.bytes());

    const std::string notDicom = "-- verdict: probably not DICOM";
    const std::string byRule = "-- note: no DICM marker and explicit VR: taken as little endian by rule";
    // The tree's verdict is compared as a prefix, so "-- verdict: read" also matches "read with
    // warnings". The JSON verdict, matched up to its closing quote, and the strict status tell the
    // two apart.
    struct Case {
        const char* file;
        std::string verdict;  // the last line of the tree, up to its reason
        const char* json;     // the verdict in the JSON
        int strict;           // the status with --strict
        std::string note;     // a note line the tree must hold, or ""
    } cases[] = {
        {"text.txt", notDicom + " (no DICM marker, and the first group 6150 is not one a data set starts with)",
         "probably not DICOM", 4, ""},
        {"image.png", notDicom, "probably not DICOM", 4, ""},
        {"empty.dcm", notDicom + " (no data element)", "probably not DICOM", 4, ""},
        {"preamble.dcm", notDicom, "probably not DICOM", 4, ""},
        {"marker.dcm", notDicom + " (no data element)", "probably not DICOM", 4, ""},
        {"cutmeta.dcm", "-- verdict: read with warnings", "read with warnings", 3, ""},
        {"cutheader.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: the file ends inside the header of its last element (6002,3000) at "},
        {"unsequence.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: element (0029,1010) at 188 is UN of undefined length: its content is implicit VR little endian, "
         "but it is read in explicit VR"},
        {"deflated.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: the data set is deflated (1.2.840.10008.1.2.1.99): read as stored, without inflating it"},
        {"nometa_little.dcm", "-- verdict: read", "read", 0, byRule},
        {"nometa_big.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: the first group reads as 0800: the file is likely big endian"},
        {"prefixed.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: transfer syntax 1.2.840.10008.1.2.6.1 is not one tagwalk knows: taken as implicit VR little "
         "endian by its prefix"},
        {"explicit.dcm", "-- verdict: read", "read", 0, ""},
        {"missing.dcm", "-- verdict: error", "error", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // explicit.dcm and missing.dcm are not written above, so their names are used as they
        // stand, from the fixture's directory; the second exists in neither place, which is its
        // case.
        std::string path = fs::exists(d / c.file) ? "verdicts/" + std::string(c.file) : c.file;
        Outcome tree = runIn(dir(), {dict, path});
        EXPECT_EQ(lastLine(tree.out).substr(0, c.verdict.size()), c.verdict) << tree.out;
        // Without --strict only an error changes the status; the verdicts worth 3 and 4 still exit
        // with 0.
        EXPECT_EQ(tree.status, c.strict == 1 ? 1 : 0);
        if (!std::string(c.note).empty()) {
            EXPECT_NE(tree.out.find(c.note), std::string::npos) << tree.out;
        }
        Outcome strict = runIn(dir(), {dict, "--strict", path});
        EXPECT_EQ(strict.status, c.strict);
        // The status must not depend on the output format, so the same file is run once more as
        // JSON.
        Outcome json = runIn(dir(), {dict, "--strict", "--jsonl", path});
        EXPECT_NE(json.out.find(std::string("\"verdict\":\"") + c.json + "\""), std::string::npos) << json.out;
        EXPECT_EQ(json.status, c.strict);
    }

    // In a directory, files that are probably not DICOM are left out unless
    // asked for; named ones never are.
    Outcome batch = runIn(dir(), {dict, "--jsonl", "verdicts"});
    // One line per file: 12 were written, and the 5 that are probably not DICOM (text, image,
    // empty, preamble, marker) are left out.
    EXPECT_EQ(std::count(batch.out.begin(), batch.out.end(), '\n'), 7);
    EXPECT_EQ(batch.out.find("text.txt"), std::string::npos);
    Outcome all = runIn(dir(), {dict, "--jsonl", "--all-files", "verdicts"});
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 12);
    Outcome named = runIn(dir(), {dict, "--strict", "--jsonl", "verdicts", "verdicts/text.txt"});
    // text.txt is left out of the directory's 7 and comes in once by its own name: 8 lines, not 9.
    EXPECT_EQ(std::count(named.out.begin(), named.out.end(), '\n'), 8);
    // Files worth 3 are in this run too; the status is the 4 of the named one.
    EXPECT_EQ(named.status, 4);
    // With an error code remove_all does not throw, so a failed clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

TEST_F(CliVerdicts, VerdictsAndNotesOnPydicomTestFiles) {
    fs::path data = pydicomTestFiles();
    if (data.empty()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    // The two groups in the reasons are again the first two bytes in little endian order: a gzip
    // file starts 1F 8B, hence 8B1F, and "Te" is 54 65, hence 6554.
    struct Case {
        const char* file;
        const char* verdict;  // the start of the last line
        const char* note;     // a line the tree must hold, or ""
        int strict;
    } cases[] = {
        {"image_dfl.dcm", "-- verdict: read with warnings",
         "-- note: the data set is deflated (1.2.840.10008.1.2.1.99): read as stored, without inflating it", 3},
        {"ExplVR_BigEndNoMeta.dcm", "-- verdict: read with warnings",
         "-- note: the first group reads as 0800: the file is likely big endian", 3},
        {"ExplVR_LitEndNoMeta.dcm", "-- verdict: read",
         "-- note: no DICM marker and explicit VR: taken as little endian by rule, without a byte-order probe", 0},
        {"meta_missing_tsyntax.dcm", "-- verdict: read with warnings",
         "-- note: the file meta group names no transfer syntax", 3},
        {"README.txt", "-- verdict: probably not DICOM (no DICM marker, and the first group 6554", "", 4},
        {"zipMR.gz", "-- verdict: probably not DICOM (no DICM marker, and the first group 8B1F", "", 4},
        {"test1.json", "-- verdict: probably not DICOM", "", 4},
        {"UN_sequence.dcm", "-- verdict: read with warnings",
         "-- note: element (4453,100C) at 358 is UN of undefined length", 3},
        {"rtstruct.dcm", "-- verdict: read", "", 0},
        {"CT_small.dcm", "-- verdict: read", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = (data / c.file).string();
        // No dictionary is given, and depth 0 without values keeps the tree short; the notes and
        // the verdict must be printed all the same.
        Outcome run = runIn(dir(), {"--strict", "--depth", "0", "--no-values", path});
        EXPECT_EQ(lastLine(run.out).substr(0, std::strlen(c.verdict)), c.verdict) << run.out;
        if (*c.note) {
            EXPECT_NE(run.out.find(c.note), std::string::npos) << run.out;
        }
        // For the files expected as plain "read", this status is what rules out warnings, since
        // the prefix above would match both.
        EXPECT_EQ(run.status, c.strict);
    }
}

}  // namespace
