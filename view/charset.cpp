/*
 * Turns the raw bytes of text values into UTF-8 strings. Charset::fromValue derives the starting
 * sets from the character set value; textValuesInto then splits a value at the offsets that
 * Charset::delimiters finds, has Charset::decode convert each piece and trims the result. decode
 * follows the escape sequences that change G0 and G1, cuts the bytes into runs of one set and
 * passes each run through decodeRun to iconv. Bytes that cannot be converted go to the caller's
 * undecodable function, and conversion goes on after them. The iconv handles are shared by all
 * calls, so each conversion first resets the one it uses.
 */
#include "view/view.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace view {
namespace {

using Set = Charset::Set;

// iconv names, by Set.
const char* codeName(Set set) {
    switch (set) {
    case Set::jisX0208: return "ISO-2022-JP";
    // ISO-2022-JP has no JIS X 0212, so this set needs the extended code.
    case Set::jisX0212: return "ISO-2022-JP-2";
    // Shift_JIS has the half-width katakana as single bytes at 0xA1 to 0xDF, the same places they
    // take in G1, so the bytes need no shifting.
    case Set::katakana: return "SHIFT_JIS";
    // EUC-KR, like GB2312 below, is written in pairs of bytes with the high bit set, which is how
    // a G1 set appears in the value.
    case Set::ksX1001: return "EUC-KR";
    case Set::gb2312: return "GB2312";
    case Set::latin1: return "ISO-8859-1";
    case Set::latin2: return "ISO-8859-2";
    case Set::latin3: return "ISO-8859-3";
    case Set::latin4: return "ISO-8859-4";
    case Set::cyrillic: return "ISO-8859-5";
    case Set::arabic: return "ISO-8859-6";
    case Set::greek: return "ISO-8859-7";
    case Set::hebrew: return "ISO-8859-8";
    case Set::latin5: return "ISO-8859-9";
    case Set::latin9: return "ISO-8859-15";
    case Set::thai: return "TIS-620";
    // decodeRun deals with ascii, jisRoman and none itself and does not ask for their names.
    default: return nullptr;
    }
}

// The defined terms: which sets a term puts in G0 and G1 at the start of a
// value, and whether it allows code extensions.
struct Term {
    const char* name;
    Set g0, g1;
    bool extensions;
    const char* whole;  // single code for the whole value, without extensions
};
// Names are compared exactly, after trimmedTerm has removed the padding. A term that is not listed
// leaves the Charset with the sets it was constructed with.
const Term terms[] = {
    {"ISO_IR 6", Set::ascii, Set::none, false, nullptr},
    {"ISO_IR 100", Set::ascii, Set::latin1, false, nullptr},
    {"ISO_IR 101", Set::ascii, Set::latin2, false, nullptr},
    {"ISO_IR 109", Set::ascii, Set::latin3, false, nullptr},
    {"ISO_IR 110", Set::ascii, Set::latin4, false, nullptr},
    {"ISO_IR 144", Set::ascii, Set::cyrillic, false, nullptr},
    {"ISO_IR 127", Set::ascii, Set::arabic, false, nullptr},
    {"ISO_IR 126", Set::ascii, Set::greek, false, nullptr},
    {"ISO_IR 138", Set::ascii, Set::hebrew, false, nullptr},
    {"ISO_IR 148", Set::ascii, Set::latin5, false, nullptr},
    {"ISO_IR 203", Set::ascii, Set::latin9, false, nullptr},
    {"ISO_IR 13", Set::jisRoman, Set::katakana, false, nullptr},
    {"ISO_IR 166", Set::ascii, Set::thai, false, nullptr},
    {"ISO_IR 192", Set::ascii, Set::none, false, "UTF-8"},
    {"GB18030", Set::ascii, Set::none, false, "GB18030"},
    {"GBK", Set::ascii, Set::none, false, "GBK"},
    {"ISO 2022 IR 6", Set::ascii, Set::none, true, nullptr},
    {"ISO 2022 IR 100", Set::ascii, Set::latin1, true, nullptr},
    {"ISO 2022 IR 101", Set::ascii, Set::latin2, true, nullptr},
    {"ISO 2022 IR 109", Set::ascii, Set::latin3, true, nullptr},
    {"ISO 2022 IR 110", Set::ascii, Set::latin4, true, nullptr},
    {"ISO 2022 IR 144", Set::ascii, Set::cyrillic, true, nullptr},
    {"ISO 2022 IR 127", Set::ascii, Set::arabic, true, nullptr},
    {"ISO 2022 IR 126", Set::ascii, Set::greek, true, nullptr},
    {"ISO 2022 IR 138", Set::ascii, Set::hebrew, true, nullptr},
    {"ISO 2022 IR 148", Set::ascii, Set::latin5, true, nullptr},
    {"ISO 2022 IR 203", Set::ascii, Set::latin9, true, nullptr},
    {"ISO 2022 IR 13", Set::jisRoman, Set::katakana, true, nullptr},
    {"ISO 2022 IR 166", Set::ascii, Set::thai, true, nullptr},
    {"ISO 2022 IR 87", Set::jisX0208, Set::none, true, nullptr},
    {"ISO 2022 IR 159", Set::jisX0212, Set::none, true, nullptr},
    {"ISO 2022 IR 149", Set::ascii, Set::ksX1001, true, nullptr},
    {"ISO 2022 IR 58", Set::ascii, Set::gb2312, true, nullptr},
};

// Escape sequences that designate a set: into G0 when `g0`, else into G1.
struct Designation {
    const char* sequence;  // after ESC
    Set set;
    bool g0;
};
// No sequence here is the beginning of another, so the first match is the only one and the order
// is free. A new entry must keep this, or the shorter sequence could hide the longer.
const Designation designations[] = {
    {"(B", Set::ascii, true},     {"(J", Set::jisRoman, true},  {"$B", Set::jisX0208, true},
    {"$@", Set::jisX0208, true},  {"$(D", Set::jisX0212, true}, {")I", Set::katakana, false},
    {"$)C", Set::ksX1001, false}, {"$)A", Set::gb2312, false},  {"-A", Set::latin1, false},
    {"-B", Set::latin2, false},   {"-C", Set::latin3, false},   {"-D", Set::latin4, false},
    {"-L", Set::cyrillic, false}, {"-G", Set::arabic, false},   {"-F", Set::greek, false},
    {"-H", Set::hebrew, false},   {"-M", Set::latin5, false},   {"-b", Set::latin9, false},
    {"-T", Set::thai, false},
};

// Removes spaces and NULs, the bytes that pad a value to even length, from both ends. The result
// is a view into the caller's bytes.
std::string_view trimmedTerm(std::string_view term) {
    while (!term.empty() && (term.front() == ' ' || term.front() == '\0')) term.remove_prefix(1);
    while (!term.empty() && (term.back() == ' ' || term.back() == '\0')) term.remove_suffix(1);
    return term;
}

// One converter per code, opened on first use and kept for the process.
iconv_t converter(const char* code) {
    // Closed at exit, with the table that holds them.
    struct Converters : std::unordered_map<const char*, iconv_t> {
        ~Converters() {
            for (auto& entry : *this) {
                if (entry.second != reinterpret_cast<iconv_t>(-1)) iconv_close(entry.second);
            }
        }
    };
    // The key is the pointer, not the text it points to. Codes must therefore be string literals
    // or live as long as the process, as those from codeName and the terms table do.
    static Converters open;
    auto found = open.find(code);
    if (found != open.end()) return found->second;
    iconv_t c = iconv_open("UTF-8", code);
    // A failed open is stored as well, so that an unsupported code is not looked up again for
    // every run of bytes.
    open.emplace(code, c);
    return c;
}

using Undecodable = void (*)(std::string& out, std::uint8_t byte);

// Converts bytes with a code, after `prefix` (an escape sequence that puts
// a stateful code in the right state, which produces no output). A byte
// that does not convert is escaped and conversion goes on after it.
void convert(const char* code, std::string_view prefix, const std::uint8_t* bytes, std::size_t size,
             std::string& out, Undecodable undecodable) {
    iconv_t c = converter(code);
    // Without a converter for the code, the bytes are still accounted for: each one goes to
    // undecodable.
    if (c == reinterpret_cast<iconv_t>(-1)) {
        for (std::size_t i = 0; i < size; ++i) undecodable(out, bytes[i]);
        return;
    }
    // The prefix and the bytes must form one input, since iconv has to read the escape sequence
    // before them; iconv also wants a pointer to non-const characters.
    std::string input(prefix);
    std::size_t skip = prefix.size();
    input.append(reinterpret_cast<const char*>(bytes), size);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[4096];
    // The handle may still be in the shift state, or at the error, where an earlier call left it.
    iconv(c, nullptr, nullptr, nullptr, nullptr);
    while (inLeft > 0) {
        char* outPointer = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t done = iconv(c, &in, &inLeft, &outPointer, &outLeft);
        // Done before the result is looked at, because iconv may have converted a good part of the
        // input before it stopped.
        out.append(buffer, static_cast<std::size_t>(outPointer - buffer));
        if (done != static_cast<std::size_t>(-1)) break;
        // The buffer is full. iconv has moved `in` past what it converted, so the next round goes
        // on from there, with the state untouched.
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL: escape the byte where conversion stopped (a
        // prefix byte cannot fail, iconv takes the escape sequences whole).
        std::size_t at = static_cast<std::size_t>(in - input.data());
        if (at < skip) break;
        undecodable(out, static_cast<std::uint8_t>(*in));
        // Only one byte is given up, so the byte after it gets its own chance. For the three JIS X
        // 0208 bytes 30 21 30, the first pair converts and the last byte, half a pair, is escaped.
        ++in, --inLeft;
        // The reset also takes a stateful code back to its first set, where the remaining bytes
        // would be read as ASCII; hence the replay of the prefix below.
        iconv(c, nullptr, nullptr, nullptr, nullptr);
        if (!prefix.empty() && inLeft > 0) {
            // Put the stateful code back into the designated set.
            char* p = const_cast<char*>(prefix.data());
            std::size_t left = prefix.size();
            char* o = buffer;
            std::size_t ol = sizeof buffer;
            iconv(c, &p, &left, &o, &ol);
        }
    }
}

// In a person name '^' separates components and '=' component groups; in other text both are
// ordinary characters.
bool isDelimiter(std::uint8_t c, bool personName) { return c == '\\' || (personName && (c == '^' || c == '=')); }

// Only sets used in G0 matter here. The Korean and Chinese pairs lie in G1, where the high bit
// keeps them from looking like a delimiter.
bool isDoubleByte(Set set) { return set == Set::jisX0208 || set == Set::jisX0212; }

// A run of bytes of one half (GL 0x21..0x7E or GR 0xA0..0xFF) in `set`.
void decodeRun(Set set, const std::uint8_t* bytes, std::size_t size, std::string& out, Undecodable undecodable) {
    switch (set) {
    case Set::ascii:
    case Set::jisRoman:  // shown as ASCII, as peers show it
        out.append(reinterpret_cast<const char*>(bytes), size);
        return;
    // No set is designated for this half, so the bytes have no known meaning.
    case Set::none:
        for (std::size_t i = 0; i < size; ++i) undecodable(out, bytes[i]);
        return;
    case Set::jisX0208: convert(codeName(set), "\x1b$B", bytes, size, out, undecodable); return;
    case Set::jisX0212: convert(codeName(set), "\x1b$(D", bytes, size, out, undecodable); return;
    // These codes have no shift state to set up, so no prefix is needed.
    default: convert(codeName(set), "", bytes, size, out, undecodable); return;
    }
}

}  // namespace

// Appends to `at`, in increasing order, the offsets of the backslashes that separate values,
// leaving out those that are the second byte of a character.
void Charset::delimiters(const std::uint8_t* bytes, std::size_t size, std::vector<std::size_t>& at) const {
    // In these two codes a second byte may be 0x5C, the backslash. In UTF-8 every byte of a
    // multibyte character is 0x80 or above, so it needs no such care.
    bool pairs = whole_ && (std::strcmp(whole_, "GBK") == 0 || std::strcmp(whole_, "GB18030") == 0);
    // A backslash is a low byte, so its meaning depends on G0 alone and G1 is not followed here.
    Set g0 = initial_.g0;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t c = bytes[i];
        if (pairs && c >= 0x81) {
            ++i;  // a lead byte and the byte after it (the four-byte forms hold no backslash)
            continue;
        }
        if (c == 0x1B && extensions_) {
            for (const Designation& d : designations) {
                std::size_t n = std::strlen(d.sequence);
                if (size - i - 1 >= n && std::memcmp(bytes + i + 1, d.sequence, n) == 0) {
                    if (d.g0) g0 = d.set;
                    // Leaves i on the last byte of the sequence, and the loop's own increment
                    // steps past it. If nothing matches, only the ESC is passed.
                    i += n;
                    break;
                }
            }
            continue;
        }
        if (c == '\r' || c == '\n' || c == '\f' || c == '\t') g0 = initial_.g0;
        // After ESC $B, the bytes 30 5C are one character and its 5C separates nothing; after ESC
        // (B the same byte ends the value.
        if (c == '\\' && !isDoubleByte(g0)) {
            at.push_back(i);
            g0 = initial_.g0;
        }
    }
}

// Fills `values` from the front and returns how many were written. Strings already there are
// reused for their storage, so entries past the returned count are left over from earlier calls
// and must not be read.
std::size_t textValuesInto(std::vector<std::string>& values, std::string_view vr, const std::uint8_t* bytes,
                           std::size_t size, const Charset* charset, Undecodable undecodable) {
    const VrInfo& info = vrInfo(vr);
    bool decode = charset && !charset->isDefault() && info.charset;
    bool personName = vr == "PN";
    std::size_t count = 0;
    auto add = [&](std::size_t start, std::size_t end) {
        if (count == values.size()) values.emplace_back();
        std::string& value = values[count++];
        if (decode) {
            // decode appends, so the text of an earlier call has to go first.
            value.clear();
            charset->decode(bytes + start, end - start, personName, value, undecodable);
        } else {
            value.assign(reinterpret_cast<const char*>(bytes) + start, end - start);
        }
        // Keeps the front of the string, and so relies on trimText(value, false) taking characters
        // from the end only.
        value.resize(trimText(value, false).size());
    };
    // In such a value the backslash is ordinary text, so it is never split.
    if (info.kind == ValueKind::wholeText) {
        add(0, size);
        return count;
    }
    std::size_t start = 0;
    if (decode) {
        std::vector<std::size_t> at;
        charset->delimiters(bytes, size, at);
        for (std::size_t end : at) {
            add(start, end);
            start = end + 1;
        }
    } else {
        while (start < size) {
            const void* found = std::memchr(bytes + start, '\\', size - start);
            if (!found) break;
            auto end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes);
            add(start, end);
            start = end + 1;
        }
    }
    // The piece after the last delimiter is always added, so an empty input gives one empty value
    // and "A\" gives "A" and an empty one.
    add(start, size);
    return count;
}

std::vector<std::string> textValues(std::string_view vr, const std::uint8_t* bytes, std::size_t size,
                                    const Charset* charset, Undecodable undecodable) {
    std::vector<std::string> values;
    values.resize(textValuesInto(values, vr, bytes, size, charset, undecodable));
    return values;
}

// Copies valid UTF-8 sequences as they are and takes any other byte as one Latin-1 character,
// deciding anew at each position, so a text may mix the two.
void appendUtf8OrLatin1(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    for (std::size_t i = 0; i < size;) {
        unsigned char c = p[i];
        // The length is told by the lead byte. Zero marks bytes that cannot start a sequence: 80
        // to C1 and F5 to FF.
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // Also refuses a sequence cut off by the end of the input, before its later bytes are
        // read.
        bool valid = n > 0 && n <= size - i;
        for (std::size_t k = 1; valid && k < n; ++k) valid = (p[i + k] & 0xC0) == 0x80;
        // No overlong forms, surrogates or code points past U+10FFFF.
        if (valid && n == 3) valid = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
        if (valid && n == 4) valid = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
        if (valid) {
            out.append(bytes.data() + i, n);
            i += n;
        } else {
            // Only bytes from 0x80 up get here, as ASCII is always valid, and each of them takes
            // two bytes in UTF-8: E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
    }
}

void appendReplacement(std::string& out, std::uint8_t) { out += "\xEF\xBF\xBD"; }

std::shared_ptr<const Charset> Charset::fromValue(std::string_view value) {
    auto charset = std::make_shared<Charset>();
    // Only the first term sets the starting state. In "\ISO 2022 IR 87" it is empty and matches
    // nothing, so the constructed sets stay.
    std::string_view first = trimmedTerm(value.substr(0, value.find('\\')));
    // Looks at the whole value, because a later term can allow escape sequences even when the
    // first is empty.
    bool anyExtension = value.find("ISO 2022") != std::string_view::npos;
    for (const Term& term : terms) {
        if (first != term.name) continue;
        charset->initial_ = {term.g0, term.g1};
        charset->whole_ = term.whole;
        break;
    }
    charset->extensions_ = anyExtension;
    // A single code for the whole value would make decode return before it looked at any escape
    // sequence.
    if (charset->extensions_) charset->whole_ = nullptr;
    return charset;
}

void Charset::decode(const std::uint8_t* bytes, std::size_t size, bool personName, std::string& out,
                     Undecodable undecodable) const {
    if (!undecodable) undecodable = appendReplacement;
    if (whole_) {
        convert(whole_, "", bytes, size, out, undecodable);
        return;
    }
    if (isDefault()) {
        out.append(reinterpret_cast<const char*>(bytes), size);
        return;
    }
    // A copy for each call, so escape sequences in one value do not carry over to the next.
    State state = initial_;
    for (std::size_t i = 0; i < size;) {
        std::uint8_t c = bytes[i];
        if (c == 0x1B && extensions_) {
            bool designated = false;
            for (const Designation& d : designations) {
                std::size_t n = std::strlen(d.sequence);
                if (size - i - 1 >= n && std::memcmp(bytes + i + 1, d.sequence, n) == 0) {
                    (d.g0 ? state.g0 : state.g1) = d.set;
                    // Steps over the ESC and the sequence: three bytes for ESC $B. The designation
                    // itself produces no output.
                    i += 1 + n;
                    designated = true;
                    break;
                }
            }
            if (!designated) {
                out.push_back('\x1b');  // escaped when written to a terminal
                ++i;
            }
            continue;
        }
        // Control characters and the space mean the same in every set, so they are copied here and
        // always end a run, even in a double-byte set.
        if (c <= 0x20 || c == 0x7F) {
            out.push_back(static_cast<char>(c));
            // Lines, pages and tabs return to the value's first set.
            if (c == '\r' || c == '\n' || c == '\f' || c == '\t') state = initial_;
            ++i;
            continue;
        }
        // The high bit alone tells which half a byte belongs to, and so whether G1 or G0 gives its
        // set.
        bool high = c >= 0x80;
        Set set = high ? state.g1 : state.g0;
        // Starting one past i means that every pass moves forward, whatever the byte is.
        std::size_t end = i + 1;
        while (end < size && bytes[end] != 0x1B && bytes[end] > 0x20 && bytes[end] != 0x7F &&
               (bytes[end] >= 0x80) == high) {
            // Delimiters end a run in a single-byte G0, so that the value's
            // first set comes back for the next value or name component.
            if (!high && !isDoubleByte(set) && isDelimiter(bytes[end], personName)) break;
            ++end;
        }
        // A run that starts with a delimiter yields just that byte, and `end` is dropped.
        // "DOE^JANE" as a person name gives the run "DOE", then '^' with the sets back to their
        // start, then "JANE".
        if (!high && !isDoubleByte(set) && isDelimiter(c, personName)) {
            out.push_back(static_cast<char>(c));
            state = initial_;
            ++i;
            continue;
        }
        // The run goes out in one piece, so that the two bytes of a character reach iconv
        // together.
        decodeRun(set, bytes + i, end - i, out, undecodable);
        i = end;
    }
}

}  // namespace view
