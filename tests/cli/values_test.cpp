// The command-line host's value decoding: terminal-safe text, character
// sets, value multiplicity and the name tables.
#include <gtest/gtest.h>

#include <string>

#include "view/view.h"
#include "cli/text.h"
#include "cli/tree.h"

namespace {

TEST(SafeText, EscapesWhatActsOnATerminalAndKeepsText) {
    struct Case {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"plain ASCII and UTF-8", "Jérôme 山田 ~", "Jérôme 山田 ~"},
        {"line controls", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"ESC, BEL, NUL, DEL", std::string("\x1b]0;t\x07\0\x7f", 8), "\\x1B]0;t\\x07\\x00\\x7F"},
        {"C1 as UTF-8 (CSI)", "\xc2\x9b" "31m", "\\u009B31m"},
        {"C1 as a lone byte", "\x9b" "31m", "\\x9B31m"},
        {"bidi override and isolates", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x81\xa9", "a\\u202Eb\\u2066c\\u2069"},
        {"marks and separators", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa8", "\\u200E\\u200F\\u061C\\u2028"},
        {"no-break space stays", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
        {"cut sequence", "ab\xe5\xb1", "ab\\xE5\\xB1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::safeText(c.text), c.shown);
    }
}

// Text is scanned eight bytes at a time: a byte that needs escaping is
// found at any place of a word, and the bytes at the edges of the printable
// range are kept.
TEST(SafeText, FindsAByteToEscapeAtAnyPlace) {
    const char digits[] = "0123456789ABCDEF";
    for (int byte : {0x00, 0x1B, 0x1F, 0x7F, 0x80, 0xC3, 0xFF}) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = static_cast<char>(byte);
            std::string shown = text.substr(0, at) + "\\x" + digits[byte >> 4] + digits[byte & 0xF] + text.substr(at + 1);
            EXPECT_EQ(cli::safeText(text), shown) << "byte " << byte << " at " << at;
        }
    }
    std::string edges = " ~ ~ ~ ~ ~ ~ ~ ~ ~";
    EXPECT_EQ(cli::safeText(edges), edges);
}

TEST(DisplayWidth, CountsCharactersWhereverTheyStart) {
    for (const std::string wide : {"\xc3\xa9", "\xe5\xb1\xb1", "\xf0\x9f\x98\x80"}) {
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text = std::string(at, 'a') + wide + std::string(17 - at, 'b') + wide;
            EXPECT_EQ(cli::displayWidth(text), 19u) << wide.size() << "-byte character at " << at;
        }
    }
}

void escapeByte(std::string& out, std::uint8_t byte) {
    const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// Decoded with each byte that does not decode written as \xNN, to see which.
std::string decoded(const char* charset, const std::string& bytes, bool personName = true) {
    std::string out;
    view::Charset::fromValue(charset)->decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                             personName, out, escapeByte);
    return out;
}

TEST(Charset, DecodesSingleByteMultiByteAndCodeExtensions) {
    struct Case {
        const char* charset;
        std::string bytes, text;
    } cases[] = {
        {"ISO_IR 100", "Buc^J\xe9r\xf4me", "Buc^Jérôme"},
        {"ISO_IR 144", "\xbb\xee\xda" "ce\xdc\xd1yp\xd3", "Люкceмбypг"},
        {"ISO_IR 126", "\xc4\xe9\xef", "Διο"},
        {"ISO_IR 192", "\xe7\x8e\x8b^\xe5\xb0\x8f", "王^小"},
        {"GB18030", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab=", "Wang^XiaoDong=王^小东="},
        {"\\ISO 2022 IR 87", "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B", "Yamada^Tarou=山田^太郎"},
        // Katakana in G1 from the first term, JIS X 0208 by escape, back by ESC ( J.
        {"ISO 2022 IR 13\\ISO 2022 IR 87", "\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^", "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^"},
        {"\\ISO 2022 IR 149", "Hong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7", "Hong=洪^吉洞"},
        {"\\ISO 2022 IR 58", "\x1b$)A\xcd\xf5", "王"},
        {"ISO 2022 IR 100\\ISO 2022 IR 144", "\xe9=\x1b-L\xbb\xee", "é=Лю"},
        // What does not decode is shown as the bytes it was.
        {"ISO_IR 192", "ok\xff\xfe", "ok\\xFF\\xFE"},
        {"\\ISO 2022 IR 149", "\xfb\xf3", "\\xFB\\xF3"},  // G1 not designated
        {"\\ISO 2022 IR 87", "\x1b$B;", "\\x3B"},         // half a character
        // The default repertoire and unknown terms pass bytes through.
        {"", "caf\xc3\xa9", "café"},
        {"ISO_IR 999", "a\xe9", "a\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + ": " + c.text);
        EXPECT_EQ(decoded(c.charset, c.bytes), c.text);
    }
    // The delimiters of a name return to the first set only in a name.
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", "\x1b$)C\xfb\xf3^\xfb\xf3", true), "洪^\\xFB\\xF3");
    EXPECT_EQ(decoded("\\ISO 2022 IR 149", "\x1b$)C\xfb\xf3^\xfb\xf3", false), "洪^洪");
    // Without a writer of its own, a byte that does not decode is U+FFFD.
    std::string out;
    view::Charset::fromValue("ISO_IR 192")->decode(reinterpret_cast<const std::uint8_t*>("a\xff"), 2, false, out);
    EXPECT_EQ(out, "a\xEF\xBF\xBD");
}

// Values are split at their backslashes before they are decoded: a byte that
// does not decode can never split a value, and a backslash byte inside a
// double-byte character is no separator.
TEST(TextValues, SplitThenDecode) {
    using Values = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* charset;
        const char* vr;
        std::string bytes;
        Values values;
    } cases[] = {
        {"invalid UTF-8 inside a value", "ISO_IR 192", "LO", "AB\xff" "CD", {"AB\xEF\xBF\xBD" "CD"}},
        {"invalid UTF-8 beside a separator", "ISO_IR 192", "SH", "A\xff\\B", {"A\xEF\xBF\xBD", "B"}},
        {"padding trimmed, empty values kept", "ISO_IR 100", "LO", "\xe9 \\\\x ", {"é", "", "x"}},
        {"0x5C as a byte of JIS X 0208", "\\ISO 2022 IR 87", "LO", "\x1b$B%\\\x1b(B\\b", {"ボ", "b"}},
        {"0x5C as the second byte of GBK", "GBK", "LO", "\x81\\\\b", {"乗", "b"}},
        {"a whole-text VR keeps its backslashes", "ISO_IR 192", "LT", "a\\b\xff ", {"a\\b\xEF\xBF\xBD"}},
        {"not governed: bytes as they are", "ISO_IR 192", "CS", "A\\B", {"A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto charset = view::Charset::fromValue(c.charset);
        EXPECT_EQ(view::textValues(c.vr, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(),
                                   charset.get()),
                  c.values);
    }
    // The tree escapes the byte, after the split: one value, not two.
    auto utf8 = view::Charset::fromValue("ISO_IR 192");
    const std::string value = "AB\xff" "CD";
    EXPECT_EQ(cli::previewValue("LO", reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), true, 0,
                                utf8.get()),
              "AB\\xFFCD");
}

TEST(ValuePreview, TextDecodedAndUidsNamed) {
    auto charset = view::Charset::fromValue("ISO_IR 144");
    const std::string name = "\xbb\xee\\\xda ";
    EXPECT_EQ(cli::previewValue("PN", reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), true, 0,
                                charset.get()),
              "Лю | к");
    // Only the VRs whose characters follow the character set are decoded.
    const std::string code = "\xbb ";
    EXPECT_EQ(cli::previewValue("CS", reinterpret_cast<const std::uint8_t*>(code.data()), code.size(), true, 0,
                                charset.get()),
              "\\xBB");
    const std::string uids = std::string("1.2.840.10008.1.2.4.50\\9.9", 26) + '\0';
    EXPECT_EQ(cli::previewValue("UI", reinterpret_cast<const std::uint8_t*>(uids.data()), uids.size(), true, 0),
              "1.2.840.10008.1.2.4.50 (JPEG Baseline (Process 1)) | 9.9");
}

TEST(ValueMultiplicity, CountsValuesByVR) {
    // Text values count their backslashes plus one, but LT is one value whatever it contains, and
    // ^ or = inside a PN separate nothing. Binary values divide the size by the width and drop the
    // rest: 16 bytes of FD are 2, 3 bytes of SS are 1. OB counts as one value, and empty text as
    // none.
    struct Case {
        const char* vr;
        std::string bytes;
        std::size_t vm;
    } cases[] = {
        {"CS", "A\\B\\C ", 3}, {"DS", "1.5", 1},  {"PN", "A^B\\C=D", 2}, {"LT", "a\\b", 1}, {"UT", "", 0},
        {"US", std::string("\1\0\2\0", 4), 2}, {"FD", std::string(16, '\0'), 2}, {"AT", std::string(8, '\0'), 2},
        {"OB", "\1\2\3", 1},   {"SS", std::string("\1\0\2", 3), 1},  // a trailing odd byte is no value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vr) + " " + c.bytes);
        EXPECT_EQ(cli::valueMultiplicity(c.vr, reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.vm);
    }
}

TEST(NameTables, UidsPrivateElementsAndAmbiguousVRs) {
    EXPECT_EQ(view::uidName("1.2.840.10008.1.2.1"), "Explicit VR Little Endian");
    EXPECT_EQ(view::uidName("1.2.840.10008.5.1.4.1.1.2"), "CT Image Storage");
    EXPECT_EQ(view::uidName("1.2.840.10008.1.2.1.9"), "");
    EXPECT_EQ(view::uidName(""), "");

    view::PrivateName csa = view::privateName("SIEMENS CSA HEADER", 0x0029, 0x1008);
    EXPECT_EQ(csa.name, "CSA Image Header Type");
    EXPECT_EQ(csa.vr, "CS");
    // The block byte is the creator's, whichever block it reserved.
    EXPECT_EQ(view::privateName("SIEMENS CSA HEADER", 0x0029, 0x2310).name, "CSA Image Header Info");
    EXPECT_EQ(view::privateName("SIEMENS CSA HEADER", 0x0029, 0x1077).name, "");
    EXPECT_EQ(view::privateName("SIEMENS CSA HEADE", 0x0029, 0x1008).name, "");
    EXPECT_EQ(view::privateName("SIEMENS CSA HEADER", 0x0027, 0x1008).name, "");

    EXPECT_EQ(view::ambiguousVR(0x0028, 0x0106), "US or SS");
    EXPECT_EQ(view::ambiguousVR(0x7FE0, 0x0010), "OB or OW");
    EXPECT_EQ(view::ambiguousVR(0x6002, 0x3000), "OB or OW");  // 60xx,3000
    EXPECT_EQ(view::ambiguousVR(0x0028, 0x0010), "");
}

}  // namespace
