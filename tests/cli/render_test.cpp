// The command-line host's rendering, on host values made here: JSON text,
// digests, value previews, pixel entry walks, keywords and options.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/json.h"
#include "view/view.h"
#include "cli/options.h"
#include "cli/sha256.h"
#include "cli/tree.h"
#include "host/program/program.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The returned pointer owns the array. The copy is not bounded by the shape, so bytes must hold no
// more than rows * cols values. An empty list skips memcpy, since an empty vector's data() may be
// null.
hst::ArrayPtr uint8Array(std::size_t rows, std::size_t cols, const Bytes& bytes = {}) {
    hst::ArrayPtr array(hvCreateNumericMatrix(rows, cols, HV_CLASS_UINT8, HV_REAL));
    if (!bytes.empty()) std::memcpy(hvGetData(array.get()), bytes.data(), bytes.size());
    return array;
}

// Out lives only in the inner block, so it is gone before text is read and nothing it does on
// destruction can come too late. Tests that write through an Out of their own keep the same block.
std::string json(const hvArray* value, cli::JsonOptions options = {}) {
    std::string text;
    {
        cli::Out out(&text);
        cli::writeValueJson(out, value, options);
    }
    return text;
}

// The 55 and 56 byte messages sit on either side of the padding limit. SHA-256 adds one marker
// byte and an 8-byte length, so 55 + 1 + 8 fills a 64-byte block exactly, while 56 bytes need a
// second block.
TEST(Sha256, KnownDigests) {
    struct Case {
        const char* name;
        std::string message;
        const char* digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks of padding", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"55 bytes, padding fits", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"56 bytes, padding spills", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::sha256Hex(c.message.data(), c.message.size()), c.digest);
    }
}

TEST(Sha256, UnevenPiecesGiveTheDigestOfTheWhole) {
    // A million 'a's, fed in pieces that straddle block borders.
    std::string piece(997, 'a');
    cli::Sha256 hash;
    std::size_t fed = 0;
    // 1003 whole pieces go in here, 999991 bytes. As 997 is not a multiple of 64, each piece ends
    // at a different place in a block than the one before it.
    while (fed + piece.size() <= 1000000) {
        hash.update(piece.data(), piece.size());
        fed += piece.size();
    }
    // The last 9 bytes. The loop stops only when less than a whole piece is left, so this read
    // stays inside piece.
    hash.update(piece.data(), 1000000 - fed);
    EXPECT_EQ(hash.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Whole numbers print without an exponent up to 1e20 and with one at 1e21. 9007199254740993 is
// 2^53 + 1, which no double can hold: the literal itself rounds to 9007199254740992, and that is
// the exact value to print. Fractions take the shortest digits that read back as the same double.
TEST(JsonText, NumbersAreExactAndIntegersPlain) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {4294967295.0, "4294967295"},
        {65535, "65535"},
        {-1, "-1"},
        {9007199254740993.0, "9007199254740992"},
        {1e20, "100000000000000000000"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {2.7, "2.7"},
        {1e21, "1e+21"},
        {-0.0, "-0"},
        {1.0 / 3, "0.3333333333333333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::formatNumber(c.value), c.text);
        // The text must parse back to the very same double. Since -0.0 == 0.0, this comparison
        // cannot see a lost sign; the text comparison above it does.
        EXPECT_EQ(std::strtod(cli::formatNumber(c.value).c_str(), nullptr), c.value);
    }
    // NaN is unequal even to itself, so it could not pass the read-back check in the loop.
    EXPECT_EQ(cli::formatNumber(std::nan("")), "NaN");
    EXPECT_EQ(cli::formatNumber(-HUGE_VAL), "-Infinity");
}

TEST(JsonText, StringsEscapeEveryByteOutsidePrintableAscii) {
    std::string bytes = std::string("a\"b\\c/\n\t", 8) + std::string(1, '\0') + "\x7f\x80\xc3\xa9\xff~ ";
    std::string text;
    {
        cli::Out out(&text);
        cli::writeJsonString(out, bytes);
    }
    EXPECT_EQ(text, R"("a\"b\\c/\u000a\u0009\u0000\u007f\u0080\u00c3\u00a9\u00ff~ ")");
}

TEST(JsonValue, Uint8ShapesAndDigestThreshold) {
    hst::ArrayPtr empty00 = uint8Array(0, 0), empty10 = uint8Array(1, 0);
    EXPECT_EQ(json(empty00.get()), R"({"class":"uint8","rows":0,"cols":0,"hex":""})");
    EXPECT_EQ(json(empty10.get()), R"({"class":"uint8","rows":1,"cols":0,"hex":""})");

    hst::ArrayPtr three = uint8Array(1, 3, {0x00, 0xAB, 0xFF});
    cli::JsonOptions limit;
    // The limit is inclusive: three bytes under a limit of 3 are still written as hex, and a limit
    // of 2 turns the same value into its digest.
    limit.maxValueBytes = 3;
    EXPECT_EQ(json(three.get(), limit), R"({"class":"uint8","rows":1,"cols":3,"hex":"00abff"})");
    limit.maxValueBytes = 2;
    // The length is passed separately because the data starts with a NUL byte, where a string
    // length would stop at 0.
    EXPECT_EQ(json(three.get(), limit), std::string(R"({"class":"uint8","rows":1,"cols":3,"sha256":")") +
                                            cli::sha256Hex("\x00\xab\xff", 3) + "\"}");
    // An empty value has no bytes to exceed even a limit of 0, so it keeps its empty hex instead
    // of the digest of nothing.
    limit.maxValueBytes = 0;
    EXPECT_EQ(json(empty10.get(), limit), R"({"class":"uint8","rows":1,"cols":0,"hex":""})");
}

TEST(JsonValue, StructKeepsFieldOrderAndWritesUnsetFieldsAsNull) {
    // The names are deliberately out of alphabetical order, so a writer that sorted them would
    // fail here.
    const char* names[] = {"Zeta", "Alpha", "Data"};
    hst::ArrayPtr s(hvCreateStructMatrix(2, 1, 3, names));
    // Each value handed to hvSetField belongs to the struct from then on, so only s has to be
    // freed. Three of the six fields stay unset and must print as null, unlike the 0x0 uint8 array
    // in the second element, which is set and prints as an object.
    hvSetField(s.get(), 0, "Zeta", hvCreateString("x\"y"));
    hvSetField(s.get(), 0, "Alpha", hvCreateDoubleScalar(4294967295.0));
    hvSetField(s.get(), 1, "Data", hvCreateNumericMatrix(0, 0, HV_CLASS_UINT8, HV_REAL));
    EXPECT_EQ(json(s.get()),
              R"({"class":"struct","rows":2,"cols":1,"fields":["Zeta","Alpha","Data"],"elements":[)"
              R"({"Zeta":"x\"y","Alpha":4294967295,"Data":null},)"
              R"({"Zeta":null,"Alpha":null,"Data":{"class":"uint8","rows":0,"cols":0,"hex":""}}]})");

    // With no elements the field names are still listed. Pretty output indents by two spaces, but
    // keeps the list of names on one line and an empty list as [].
    hst::ArrayPtr none(hvCreateStructMatrix(0, 1, 3, names));
    cli::JsonOptions pretty;
    pretty.pretty = true;
    EXPECT_EQ(json(none.get(), pretty), "{\n  \"class\": \"struct\",\n  \"rows\": 0,\n  \"cols\": 1,\n"
                                        "  \"fields\": [\"Zeta\", \"Alpha\", \"Data\"],\n  \"elements\": []\n}");
}

TEST(JsonValue, EmptyTextIsAPlainString) {
    hst::ArrayPtr text = hst::makeString("");
    EXPECT_EQ(json(text.get()), "\"\"");
}

// Struct arrays nested `depth` levels through their Data field.
hst::ArrayPtr nested(std::size_t depth) {
    const char* names[] = {"Data"};
    hvArray* inner = hvCreateNumericMatrix(1, 1, HV_CLASS_UINT8, HV_REAL);
    static_cast<std::uint8_t*>(hvGetData(inner))[0] = 0x5A;
    // Builds from the inside out: each new struct takes over the array made before it, so at any
    // moment one raw pointer stands for the whole chain. It gets an owner only on return. A depth
    // of 0 gives back the bare uint8 leaf.
    for (std::size_t level = 0; level < depth; ++level) {
        hvArray* outer = hvCreateStructMatrix(1, 1, 1, names);
        hvSetField(outer, 0, "Data", inner);
        inner = outer;
    }
    return hst::ArrayPtr(inner);
}

TEST(DeepNesting, AMillionLevelsPrintAsJsonAndTreeWithoutRecursion) {
    // Deep enough that a writer calling itself once per level would be expected to run out of
    // stack.
    const std::size_t depth = 1000000;
    hst::ArrayPtr deep = nested(depth);

    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    {
        cli::Out out(sink);
        cli::writeValueJson(out, deep.get(), {});
    }
    // Out is already gone, so the file position is the full length of the text.
    long jsonSize = std::ftell(sink);
    const std::string open = R"({"class":"struct","rows":1,"cols":1,"fields":["Data"],"elements":[{"Data":)";
    const std::string leaf = R"({"class":"uint8","rows":1,"cols":1,"hex":"5a"})";
    // Each level costs its opening text plus the three closing characters }]}. That is 74 + 3
    // bytes a level and 46 for the leaf, 77000046 in all.
    EXPECT_EQ(jsonSize, static_cast<long>(depth * (open.size() + 3) + leaf.size()));
    std::string middle(leaf.size() + 6, '\0');
    // The leaf starts right after the last opening text, at byte 74000000. Reading it with the six
    // characters behind it checks the innermost two levels' closings without loading the whole
    // file.
    std::fseek(sink, static_cast<long>(depth * open.size()), SEEK_SET);
    ASSERT_EQ(std::fread(&middle[0], 1, middle.size(), sink), middle.size());
    EXPECT_EQ(middle, leaf + "}]}}]}");
    std::fclose(sink);

    sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    {
        cli::Out out(sink);
        view::Keywords none;
        cli::writeTree(out, deep.get(), nullptr, none, {});
    }
    std::rewind(sink);
    std::size_t lines = 0;
    std::string last;
    char line[512];
    // A line longer than 511 characters would come back in several reads and be counted more than
    // once. The total below therefore also fails if indentation grows with the depth without
    // limit.
    while (std::fgets(line, sizeof line, sink)) {
        ++lines;
        last = line;
        if (lines == depth) {
            EXPECT_NE(last.find("[999999] (0000,0000) -- (unknown)"), std::string::npos) << last;
        }
    }
    std::fclose(sink);
    EXPECT_EQ(lines, depth + 1);  // one line per level, then the (absent) file description
    EXPECT_EQ(last, "--\n");
}

TEST(Preview, ValuesDecodeByTheirVR) {
    struct Case {
        const char* name;
        const char* vr;
        Bytes bytes;
        // Byte order matters to the numeric VRs and to AT, where group and element are swapped
        // each on its own: 28 00 10 00 is (0028,0010). OW keeps the order of the file whatever
        // this says.
        bool little;
        // Width in display columns, with 0 for none given. The ellipsis and a trailing size count
        // towards it: with 30, six hex bytes take 17 columns, the ellipsis 1 and " (100 bytes)"
        // 12, and a seventh byte would not fit.
        std::size_t budget;
        const char* expected;
    } cases[] = {
        {"multi-valued CS, padding trimmed", "CS", {'O', 'R', 'I', 'G', '\\', 'P', 'R', 'I', 'M', 'A', 'R', 'Y', ' '}, true, 0, "ORIG | PRIMARY"},
        {"DS with leading spaces", "DS", {' ', '1', '.', '5', '\\', '2', ' '}, true, 0, "1.5 | 2"},
        {"empty value between backslashes", "LO", {'A', '\\', '\\', 'B'}, true, 0, "A | \"\" | B"},
        {"UI without its NUL", "UI", {'1', '.', '2', '.', '3', 0}, true, 0, "1.2.3"},
        {"LT keeps backslashes, escapes controls", "LT", {'a', '\\', 'b', '\r', '\n', 'c', ' ', ' '}, true, 0, "a\\b\\r\\nc"},
        {"valid UTF-8 kept, stray byte escaped", "PN", {0xC3, 0x84, '^', 0xFF}, true, 0, "\xC3\x84^\\xFF"},
        {"US little", "US", {0x00, 0x02}, true, 0, "512"},
        {"US big", "US", {0x00, 0x02}, false, 0, "2"},
        {"US multi", "US", {0x01, 0x00, 0x02, 0x00}, true, 0, "1 | 2"},
        {"US odd length", "US", {0x01, 0x00, 0x07}, true, 0, "1 +1 byte"},
        {"SS negative", "SS", {0xFF, 0xFE}, false, 0, "-2"},
        {"UL big", "UL", {0x00, 0x00, 0x01, 0x00}, false, 0, "256"},
        {"SL little", "SL", {0xFF, 0xFF, 0xFF, 0xFF}, true, 0, "-1"},
        {"FL little", "FL", {0x00, 0x00, 0xC0, 0x3F}, true, 0, "1.5"},
        {"FL shortest form", "FL", {0xCD, 0xCC, 0xCC, 0x3D}, true, 0, "0.1"},
        {"FD big", "FD", {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, false, 0, "0.1"},
        {"AT little", "AT", {0x28, 0x00, 0x10, 0x00, 0xE0, 0x7F, 0x10, 0x00}, true, 0, "(0028,0010) | (7FE0,0010)"},
        {"AT big", "AT", {0x00, 0x28, 0x00, 0x10}, false, 0, "(0028,0010)"},
        {"UV", "UV", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0, "18446744073709551615"},
        {"OB whole", "OB", {0x00, 0x01, 0xFE}, true, 0, "00 01 FE (3 bytes)"},
        {"OW is bytes as in the file", "OW", {0x34, 0x12}, false, 0, "34 12 (2 bytes)"},
        {"no VR", "", {0xAA}, true, 0, "AA (1 byte)"},
        {"unknown VR", "XY", {0x01, 0x02}, true, 0, "01 02 (2 bytes)"},
        {"empty", "CS", {}, true, 0, ""},
        {"only padding", "CS", {' ', ' '}, true, 0, ""},
        {"text cut to budget", "LO", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}, true, 6, "ABCDE\xE2\x80\xA6"},
        {"multi-values cut between values", "CS", {'A', 'A', '\\', 'B', 'B', '\\', 'C', 'C'}, true, 10, "AA | BB\xE2\x80\xA6"},
        {"hex cut keeps the size", "OB", Bytes(100, 0x11), true, 30, "11 11 11 11 11 11\xE2\x80\xA6 (100 bytes)"},
        {"numbers cut say how many", "US", Bytes(20, 0), true, 20, "0 | 0\xE2\x80\xA6 (10 values)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string preview = cli::previewValue(c.vr, c.bytes.data(), c.bytes.size(), c.little, c.budget);
        EXPECT_EQ(preview, c.expected);
        if (c.budget) {
            // Columns, not bytes: the ellipsis is three bytes in UTF-8 but one column, so "ABCDE"
            // with it is 8 bytes and just fits a budget of 6.
            EXPECT_LE(cli::displayWidth(preview), c.budget);
        }
    }
}

TEST(Preview, HugeValuesShowOnlyTheirStart) {
    Bytes big(50u << 20, 0x7F);
    for (const char* vr : {"OB", "US", "LO", "LT"}) {
        SCOPED_TRACE(vr);
        // Without a budget the preview must still stop by itself. Written out in full, these 50
        // MiB would take over 150 million characters as hex.
        std::string preview = cli::previewValue(vr, big.data(), big.size(), true, 0);
        EXPECT_LT(preview.size(), 10000u);
        EXPECT_NE(preview.find("\xE2\x80\xA6"), std::string::npos);
    }
}

// A value declared at 1 GiB of which the file held a few bytes: they end
// where readable memory ends, so a preview or a count that looks at the
// zeros behind them faults.
TEST(Preview, ZerosTheFileNeverHeldAreDescribedNotRead) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t declared = std::size_t(1) << 30;
    // Reserves addresses only: PROT_NONE makes any access fault, and MAP_NORESERVE avoids setting
    // swap space aside for the gigabyte. The extra page leaves room for a full declared length
    // wherever in the first page a value starts.
    void* reserved = mmap(nullptr, declared + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    // Only the first page is opened; everything behind it keeps faulting.
    ASSERT_EQ(mprotect(reserved, page, PROT_READ | PROT_WRITE), 0);
    struct Case {
        const char* vr;
        std::string held;
        const char* expected;
        // Text is counted by the backslashes among the held bytes, so "AB\CD" gives 2. The
        // fixed-size FL is counted from the declared length, 2^30 / 4, although only one whole
        // float was held.
        std::size_t vm;
    } cases[] = {
        {"UC", "AB\\CD", "AB | CD (5 of 1073741824 bytes in the file)", 2},
        {"UT", "AB ", "AB (3 of 1073741824 bytes in the file)", 1},
        {"OB", "\x41\x42", "41 42 (2 of 1073741824 bytes in the file)", 1},
        {"FL", std::string("\0\0\xC0\x3F\0", 5), "1.5 (5 of 1073741824 bytes in the file)", declared / 4},
        {"LO", "", "(0 of 1073741824 bytes in the file)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vr);
        // Puts the last held byte at the very end of the readable page, so reading one byte too
        // many faults. The five FL bytes therefore start at an odd address, and decoding must not
        // depend on alignment.
        auto* bytes = static_cast<std::uint8_t*>(reserved) + page - c.held.size();
        std::memcpy(bytes, c.held.data(), c.held.size());
        const std::size_t missing = declared - c.held.size();
        EXPECT_EQ(cli::previewValue(c.vr, bytes, declared, true, 0, nullptr, missing), c.expected);
        EXPECT_EQ(cli::valueMultiplicity(c.vr, bytes, declared, missing), c.vm);
        // Within a width, the description outlasts the values.
        std::string cut = cli::previewValue(c.vr, bytes, declared, true, 40, nullptr, missing);
        EXPECT_LE(cli::displayWidth(cut), 40u) << cut;
        EXPECT_NE(cut.find("in the file)"), std::string::npos) << cut;
    }
    munmap(reserved, declared + page);
}

// Writes an item header of 8 bytes: the tag FFFE,E000 as two 16-bit halves, then the 32-bit
// length. The length goes out half by half, low half first in little endian and high half first in
// big endian. A length of 4 gives FE FF 00 E0 04 00 00 00, or FF FE E0 00 00 00 00 04.
Bytes entryHeader(std::uint32_t length, bool little) {
    Bytes b;
    auto put16 = [&](std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(little ? v : v >> 8));
        b.push_back(static_cast<std::uint8_t>(little ? v >> 8 : v));
    };
    put16(0xFFFE);
    put16(0xE000);
    put16(static_cast<std::uint16_t>(little ? length : length >> 16));
    put16(static_cast<std::uint16_t>(little ? length >> 16 : length));
    return b;
}

// The left side is taken by value, so a chain of + extends its own copy and leaves the operands as
// they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PixelEntries, WalkStaysInsideTheBuffer) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool little;
        // The length of each entry in file order, with a leading empty one kept as 0. There is no
        // partial result: the entries must fill the buffer exactly, and an empty buffer gives
        // nullopt, not an empty list. For the length near 4 GiB, the sum 8 + 0xFFFFFFFF would wrap
        // to 7 in 32 bits and seem to fit.
        std::optional<std::vector<std::uint32_t>> expected;
    } cases[] = {
        {"table and two fragments", entryHeader(0, true) + entryHeader(2, true) + Bytes(2, 9) + entryHeader(1, true) + Bytes(1, 9), true,
         std::vector<std::uint32_t>{0, 2, 1}},
        {"big-endian headers", entryHeader(4, false) + Bytes(4, 0), false, std::vector<std::uint32_t>{4}},
        {"headers in the other order", entryHeader(4, false) + Bytes(4, 0), true, std::nullopt},
        {"length past the end", entryHeader(5, true) + Bytes(4, 0), true, std::nullopt},
        {"length near 4 GiB", entryHeader(0xFFFFFFFFu, true) + Bytes(8, 0), true, std::nullopt},
        {"trailing bytes", entryHeader(0, true) + Bytes(3, 0), true, std::nullopt},
        {"another tag", Bytes{0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0}, true, std::nullopt},
        {"empty", Bytes{}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(view::walkEntries(c.bytes.data(), c.bytes.size(), c.little), c.expected);
    }
}

TEST(KeywordsTest, FirstLineInFileOrderWinsAndRangesCoverTheirTags) {
    view::Keywords k;
    // A range listed first beats an exact line after it, so (6002,3000) stays OverlayData. Lines
    // that start with a blank or hold nothing but a tag give no name.
    k.parse("# comment\n"
            "(0010,0010)\tPN\tPatientName\t1\n"
            "(0010,0010)\tPN\tLaterName\t1\n"
            "(60xx,3000)\tOB\tOverlayData\t1\n"
            "(6002,3000)\tOB\tExactOverlay\t1\n"
            "(0028,31xx)\tUS\tSomeRange\t1\n"
            "(0028,3105)\tUS\tExactAfterRange\t1\n"
            "\n"
            " (0008,0016)\tUI\tBlankFirst\t1\n"
            "(0008,0018)\r\n");
    struct Case {
        std::uint16_t group, element;
        const char* name;
    } cases[] = {
        {0x0010, 0x0010, "PatientName"}, {0x6000, 0x3000, "OverlayData"}, {0x6002, 0x3000, "OverlayData"},
        {0x60FE, 0x3000, "OverlayData"}, {0x6001, 0x3000, ""},           {0x6100, 0x3000, ""},
        {0x0028, 0x3100, "SomeRange"},   {0x0028, 0x3105, "SomeRange"},   {0x0028, 0x31FF, ""},
        {0x0008, 0x0016, ""},            {0x0008, 0x0018, ""},
    };
    // The xx of a group covers 6000 and 60FE but not the odd 6001. In an element it does cover the
    // odd 3105, yet not 31FF. A tag without a match gives an empty name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(k.find(c.group, c.element), c.name) << std::hex << c.group << "," << c.element;
    }
}

TEST(OptionsTest, FrameListsTakeAnyNumbers) {
    EXPECT_EQ(cli::parseFrameList("1,3,5"), (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(cli::parseFrameList(" -1, 2.7 ,0"), (std::vector<double>{-1, 2.7, 0}));
    EXPECT_EQ(cli::parseFrameList(""), std::vector<double>{});
    // An option given with an empty value is set to an empty list, which callers can tell apart
    // from an option that was never given.
    cli::Options o = cli::parseOptions({"--frames=", "a.dcm"});
    ASSERT_TRUE(o.frames.has_value());
    EXPECT_TRUE(o.frames->empty());
    EXPECT_FALSE(cli::parseOptions({"a.dcm"}).frames.has_value());
}

TEST(OptionsTest, ParsedValues) {
    // Values come both as the next argument and after an equals sign. The bare -- ends the
    // options, so the --json behind it is a path and the format stays tree.
    cli::Options o = cli::parseOptions({"--pixels", "--frames", "2,1", "--dict", "d.dic", "--machine-order", "B",
                                        "--tag", "(0008,0016)", "--tag=7fe0,0010", "--tag", "PatientName",
                                        "--depth", "3", "-r",
                                        "--no-values", "--width=80", "--", "--json"});
    EXPECT_TRUE(o.pixels);
    EXPECT_EQ(*o.frames, (std::vector<double>{2, 1}));
    EXPECT_EQ(*o.dictionary, "d.dic");
    EXPECT_EQ(*o.machineOrder, 'B');
    // Tags are packed with the group in the high 16 bits and the element in the low 16. Keywords
    // go to a list of their own, so the order between the two kinds is not kept.
    EXPECT_EQ(o.tags, (std::vector<std::uint32_t>{0x00080016u, 0x7FE00010u}));
    EXPECT_EQ(o.tagKeywords, std::vector<std::string>{"PatientName"});
    EXPECT_EQ(*o.depth, 3);
    EXPECT_TRUE(o.recursive && o.noValues);
    EXPECT_EQ(*o.width, 80u);
    EXPECT_EQ(o.format, cli::Format::tree);
    EXPECT_EQ(o.paths, std::vector<std::string>{"--json"});
}

// Every spelling of a tag users type, the same across the tree and the
// index: a keyword, or the tag in hexadecimal with or without its comma and
// parentheses.
TEST(OptionsTest, TagsInEverySpellingUsersType) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> tag;  // none: taken as a keyword, or refused
        // False together with no tag means the text is refused. Eight hex digits win over a
        // keyword, so DEADBEEF is a tag, while ADDED, with only five, is a keyword. Blanks may
        // stand around the tag or beside the comma, but not replace it.
        bool keyword;
    } cases[] = {
        {"0010,0010", 0x00100010u, false},  {"(0010,0010)", 0x00100010u, false}, {"00100010", 0x00100010u, false},
        {"(0010, 0010)", 0x00100010u, false}, {" 7fe0,0010 ", 0x7FE00010u, false}, {"( 0028,0103 )", 0x00280103u, false},
        {"(00280103)", 0x00280103u, false},  {"DEADBEEF", 0xDEADBEEFu, false},    {"PatientName", std::nullopt, true},
        {"ADDED", std::nullopt, true},       {"0010,001", std::nullopt, false},   {"0010 0010", std::nullopt, false},
        {"0x00100010", std::nullopt, false}, {"(0010,0010", std::nullopt, false}, {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::hexTag(c.text), c.tag);
        EXPECT_EQ(cli::isKeyword(c.text), c.keyword);
    }
    cli::Options o = cli::parseOptions({"--tag", "(0010, 0010)", "--tag=00100020", "--tag", "StudyDate", "a"});
    EXPECT_EQ(o.tags, (std::vector<std::uint32_t>{0x00100010u, 0x00100020u}));
    EXPECT_EQ(o.tagKeywords, std::vector<std::string>{"StudyDate"});
}

TEST(OptionsTest, UsageErrors) {
    struct Case {
        // Most lists end in a path so that the missing-input message does not get in the way. In
        // "--depth", "-1" the second argument is taken as the value, despite its dash, and refused
        // as such.
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{}, "no input files"},
        {{"--frames", "1,,2", "a"}, "--frames wants numbers separated by commas, not '1,,2'"},
        {{"--frames", "x", "a"}, "--frames wants numbers separated by commas, not 'x'"},
        {{"--machine-order", "X", "a"}, "--machine-order wants L or B, not 'X'"},
        {{"--tag", "0008,16", "a"}, "--tag wants GGGG,EEEE, (GGGG,EEEE) or GGGGEEEE in hexadecimal, or a keyword, not '0008,16'"},
        {{"--tag", "Patient Name", "a"}, "--tag wants GGGG,EEEE, (GGGG,EEEE) or GGGGEEEE in hexadecimal, or a keyword, not 'Patient Name'"},
        {{"--value", "a"}, "--value prints the values of the --tag elements: it wants --tag"},
        {{"--value", "--tag", "PatientName", "--jsonl", "a"},
         "--value prints values in place of the tree: not with JSON, --no-values or --out"},
        {{"--depth", "-1", "a"}, "--depth wants a whole number, not '-1'"},
        {{"--pretty", "a"}, "--pretty goes with --json only"},
        {{"--jsonl", "--pretty", "a"}, "--pretty goes with --json only"},
        {{"--max-value-bytes", "4", "a"}, "--max-value-bytes goes with --json or --jsonl only"},
        {{"--json", "--depth", "1", "a"}, "--depth, --no-values and --width shape the tree only, not JSON"},
        {{"--dict"}, "--dict wants a value"},
        {{"--pixels=1", "a"}, "--pixels takes no value"},
        {{"--colour", "a"}, "unknown option --colour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            cli::parseOptions(c.arguments);
            // Reached only if parseOptions returned. An exception of another type passes the
            // handler and GoogleTest reports it as a failure.
            ADD_FAILURE() << "no usage error";
        } catch (const cli::UsageError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

}  // namespace

namespace {

// Two top-level elements whose values the file ended inside of: a private
// creator and a Specific Character Set, each declared at 1 GiB, of which
// the file held the first bytes. Memory past the held bytes is made
// unreadable, so a walk that looks at the zeros behind them faults.
struct HeldOnly {
    static constexpr std::size_t declared = std::size_t(1) << 30;
    hst::ArrayPtr attributes;
    // Keyed by where a value starts in the file and its declared length; the entry is the number
    // of bytes held.
    view::ShortReads reads;
    std::vector<std::pair<std::uint8_t*, std::size_t>> locked;

    explicit HeldOnly(const std::vector<std::pair<std::uint32_t, std::string>>& values) {
        const char* names[] = {"Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location", "IsLittleEndian"};
        attributes.reset(hvCreateStructMatrix(values.size(), 1, 9, names));
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Locations 1000, 2000 and so on keep the keys in reads distinct, since all the
            // declared lengths are equal.
            const double location = 1000.0 * static_cast<double>(i + 1);
            hvArray* data = hvCreateNumericMatrix(1, declared, HV_CLASS_UINT8, HV_REAL);
            auto* bytes = static_cast<std::uint8_t*>(hvGetData(data));
            // The first page boundary above bytes. The mask needs a page size that is a power of
            // two. With 4096-byte pages, data starting 16 bytes into a page gets 4080 held bytes;
            // data on a boundary gets a whole page.
            std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(bytes) + page) & ~(page - 1);
            std::size_t held = end - reinterpret_cast<std::uintptr_t>(bytes);
            // What counts as held runs to the page boundary, usually well past the text. The min
            // keeps a long text from crossing it.
            std::memcpy(bytes, values[i].second.data(), std::min(held, values[i].second.size()));
            // Rounded down to whole pages, so the page shared with whatever follows the array
            // stays accessible. With 4080 bytes held, the last 16 bytes of the value remain
            // unlocked.
            std::size_t lockedSize = (declared - held) & ~(page - 1);
            // ASSERT_EQ cannot be used here, because it returns a value-less return statement that
            // GoogleTest does not allow in constructors.
            EXPECT_EQ(mprotect(bytes + held, lockedSize, PROT_NONE), 0);
            locked.emplace_back(bytes + held, lockedSize);
            reads[{static_cast<std::uint64_t>(location) + 12, declared}] = held;
            // The packed tag is split again: 0x00080005 gives group 8 and element 5. release()
            // hands each value over to the struct.
            hvSetField(attributes.get(), i, "Group", hst::makeDouble(values[i].first >> 16).release());
            hvSetField(attributes.get(), i, "Element", hst::makeDouble(values[i].first & 0xFFFF).release());
            hvSetField(attributes.get(), i, "VR", hst::makeString("UN").release());
            hvSetField(attributes.get(), i, "Length", hst::makeDouble(static_cast<double>(declared)).release());
            hvSetField(attributes.get(), i, "Data", data);
            hvSetField(attributes.get(), i, "Location", hst::makeDouble(location).release());
            hvSetField(attributes.get(), i, "IsLittleEndian", hst::makeDouble(1).release());
        }
    }
    ~HeldOnly() {
        // This body runs before the members are destroyed, so the pages are accessible again by
        // the time attributes frees the arrays.
        for (auto [at, size] : locked) mprotect(at, size, PROT_READ | PROT_WRITE);
    }
};

}  // namespace

TEST(Cursor, LooksOnlyAtTheBytesTheFileHeld) {
    // The order matters: the character set comes before the text it applies to, and the creator in
    // (0029,0010) before (0029,1000), which lies in the block it reserves.
    HeldOnly file({{0x00080005, "ISO_IR 192"}, {0x00290010, "CREATOR "}, {0x00291000, "AB"}});
    view::Cursor cursor(file.attributes.get(), false, nullptr, &file.reads);
    std::vector<std::string> seen;
    while (const view::Element* e = cursor.next()) {
        EXPECT_LT(e->held, e->bytes.size);
        // Copies the strings, so seen does not depend on the element once the cursor moves on.
        seen.push_back(std::string(e->vr) + " " + (e->charset ? "charset" : "default") + " " + std::string(e->creator));
    }
    // All three are stored as UN, yet the creator element is reported as LO. Its value then
    // appears, without the trailing blank, as the creator of the element after it.
    EXPECT_EQ(seen, (std::vector<std::string>{"UN charset ", "LO charset ", "UN charset CREATOR"}));

    // The tree over the same values says what the file held.
    std::string text;
    {
        cli::Out out(&text);
        view::Keywords none;
        cli::writeTree(out, file.attributes.get(), nullptr, none, {}, file.reads);
    }
    // The keyword table is empty, so this name cannot have come from a dictionary.
    EXPECT_NE(text.find("PrivateCreator"), std::string::npos) << text;
    EXPECT_NE(text.find(" bytes in the file)"), std::string::npos) << text;
}
