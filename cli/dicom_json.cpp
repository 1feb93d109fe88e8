/*
 * Turns the parsed elements of one file into a line of DICOM JSON, written piece by piece as a
 * Cursor walks the tree. writeDicomJson tracks the nesting on two parallel stacks: what kind each
 * open struct array is, and whether a comma is due in it. An element that holds bytes goes to
 * writeBytesElement, which picks base64, numbers or text by the value kind. Text from the file
 * that goes out as a JSON string is escaped in writeUtf8JsonString.
 */
#include "cli/dicom_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/picture.h"
#include "cli/text.h"
#include "view/view.h"

namespace cli {
using namespace view;
namespace {

const char hexDigits[] = "0123456789ABCDEF";

// Three bytes become four characters of six bits each, and '=' pads a short last group: the single
// byte 4D splits into 19 and 16 and gives "TQ==".
void writeBase64(Out& out, const std::uint8_t* p, std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char block[4096];
    std::size_t used = 0;
    out.put('"');
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t n = std::uint32_t(p[i]) << 16;
        if (i + 1 < size) n |= std::uint32_t(p[i + 1]) << 8;
        if (i + 2 < size) n |= p[i + 2];
        block[used++] = alphabet[n >> 18 & 63];
        block[used++] = alphabet[n >> 12 & 63];
        block[used++] = i + 1 < size ? alphabet[n >> 6 & 63] : '=';
        block[used++] = i + 2 < size ? alphabet[n & 63] : '=';
        // The block fills in steps of four and 4096 is a multiple of four, so this holds exactly
        // when the block is full.
        if (used + 4 > sizeof block) {
            out.put(std::string_view(block, used));
            used = 0;
        }
    }
    out.put(std::string_view(block, used));
    out.put('"');
}

// DS and IS as JSON numbers where the text is one; otherwise the text, so
// that nothing the file holds is lost.
void writeDecimal(Out& out, std::string_view text, bool integer) {
    std::string value(text);
    const char* begin = value.c_str();
    char* end = nullptr;
    std::string number;
    if (integer) {
        // strtoll sets errno on overflow but does not clear it, so an old error would make a good
        // number look bad. An integer beyond long long goes out as text.
        errno = 0;
        long long n = std::strtoll(begin, &end, 10);
        if (end != begin && *end == '\0' && errno == 0) {
            appendSigned(number, n);
            out.put(number);
            return;
        }
    } else {
        double d = std::strtod(begin, &end);
        // strtod also takes "inf", "nan" and hexadecimal, which JSON does not; the character check
        // turns them down. "1e999" passes it but becomes infinity, so isfinite sends it out as
        // text.
        bool plain = !value.empty() && value.find_first_not_of("0123456789+-.eE") == std::string::npos;
        if (plain && end != begin && *end == '\0' && std::isfinite(d)) {
            appendReal(number, d);
            out.put(number);
            return;
        }
    }
    writeUtf8JsonString(out, text);
}

// "GGGGEEEE", then a colon when it is a key.
void writeTagString(Out& out, std::uint16_t group, std::uint16_t element, bool key) {
    char text[11] = {'"', 0, 0, 0, 0, 0, 0, 0, 0, '"', ':'};
    for (int i = 0; i < 4; ++i) {
        text[1 + i] = hexDigits[group >> (12 - 4 * i) & 0xF];
        text[5 + i] = hexDigits[element >> (12 - 4 * i) & 0xF];
    }
    out.put(std::string_view(text, key ? 11 : 10));
}

void writePersonName(Out& out, std::string_view name) {
    static const char* const groups[] = {"Alphabetic", "Ideographic", "Phonetic"};
    out.put('{');
    std::size_t start = 0;
    bool any = false;
    // An empty group is left out but keeps its position: "A==C" gives Alphabetic A and Phonetic C.
    // The comma depends on `any`, not on `g`, since the first group may be missing.
    for (int g = 0; g < 3 && start <= name.size(); ++g) {
        std::size_t end = name.find('=', start);
        std::string_view part = std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) {
            if (any) out.put(',');
            out.put('"');
            out.put(groups[g]);
            out.put("\":");
            writeUtf8JsonString(out, part);
            any = true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    out.put('}');
}

// Writes the "vr" and, for a value, "Value" or "InlineBinary" of an
// element that holds bytes.
void writeBytesElement(Out& out, std::string_view vr, const std::uint8_t* bytes, std::size_t size, bool little,
                       const Charset* charset) {
    out.put("{\"vr\":");
    writeUtf8JsonString(out, vr);
    if (size == 0) {
        out.put('}');
        return;
    }
    std::size_t numberSize = 0;
    ValueKind kind = valueKind(vr, numberSize);
    if (kind == ValueKind::bytes) {
        out.put(",\"InlineBinary\":");
        // InlineBinary is little endian in the DICOM JSON model, so big-endian words are reversed
        // in a copy: with two-byte words, 12 34 becomes 34 12. Trailing bytes that do not fill a
        // word stay as they are.
        std::size_t word = vrInfo(vr).numberSize;
        if (little || word == 1) {
            writeBase64(out, bytes, size);
        } else {
            std::vector<std::uint8_t> swapped(bytes, bytes + size);
            for (std::size_t i = 0; i + word <= size; i += word) {
                for (std::size_t k = 0; k < word / 2; ++k) std::swap(swapped[i + k], swapped[i + word - 1 - k]);
            }
            writeBase64(out, swapped.data(), size);
        }
        out.put('}');
        return;
    }
    out.put(",\"Value\":[");
    std::string text;
    if (kind == ValueKind::number) {
        // Rounds down, so bytes behind the last whole number are not written: 10 bytes of
        // four-byte numbers give two values.
        std::size_t count = size / numberSize;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out.put(',');
            const std::uint8_t* p = bytes + i * numberSize;
            text.clear();
            // A tag is two 16-bit numbers, each in the value's byte order, so it cannot be read as
            // one 32-bit number: little-endian E0 7F 10 00 is "7FE00010".
            if (vr == "AT") {
                writeTagString(out, static_cast<std::uint16_t>(readUnsigned(p, 2, little)),
                               static_cast<std::uint16_t>(readUnsigned(p + 2, 2, little)), false);
                continue;
            }
            if (vr == "FL" || vr == "FD") {
                double value;
                if (vr == "FL") {
                    auto bits = static_cast<std::uint32_t>(readUnsigned(p, 4, little));
                    float f;
                    std::memcpy(&f, &bits, 4);
                    value = f;
                } else {
                    std::uint64_t bits = readUnsigned(p, 8, little);
                    std::memcpy(&value, &bits, 8);
                }
                // JSON has no NaN or infinity.
                if (!std::isfinite(value)) {
                    // Null holds the place, so the values behind it keep their index.
                    out.put("null");
                    continue;
                }
            }
            if (vr == "FL") {
                // The float's exact value as a double, so that a reader
                // into doubles gets the stored number, not its shortest
                // decimal.
                auto bits = static_cast<std::uint32_t>(readUnsigned(p, 4, little));
                // For the float nearest 0.1 that double is 0.10000000149011612.
                float f;
                std::memcpy(&f, &bits, 4);
                appendReal(text, static_cast<double>(f));
            } else {
                appendNumber(text, vr, p, little);
            }
            out.put(text);
        }
        out.put("]}");
        return;
    }
    std::vector<std::string> values = textValues(vr, bytes, size, charset);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out.put(',');
        std::string_view v = vr == "PN" ? std::string_view(values[i]) : trimText(values[i], true);
        // An empty value among others also stays in the array, as null, to keep the positions.
        if (v.empty()) {
            out.put("null");
        } else if (vr == "PN") {
            writePersonName(out, v);
        } else if (vr == "DS" || vr == "IS") {
            writeDecimal(out, v, vr == "IS");
        } else {
            writeUtf8JsonString(out, v);
        }
    }
    out.put("]}");
}

}  // namespace

namespace {

// \uNNNN for a code point of the Basic Multilingual Plane.
void appendEscape(std::string& s, std::uint32_t code) {
    // There is no terminating null, so sizeof is exactly the six characters. Four digits hold 16
    // bits; higher bits of the code would be lost.
    char escaped[] = {'\\', 'u', hexDigits[code >> 12 & 0xF], hexDigits[code >> 8 & 0xF], hexDigits[code >> 4 & 0xF],
                      hexDigits[code & 0xF]};
    s.append(escaped, sizeof escaped);
}

}  // namespace

void writeUtf8JsonString(Out& out, std::string_view text) {
    std::string s;
    s.reserve(text.size() + 2);
    s += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t code = 0;
    // Every branch advances by at least one byte, so damaged text cannot stall the loop. Where no
    // valid sequence starts, one byte is consumed and decoding resumes at the next.
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            if (actsOnTerminal(c)) {
                appendEscape(s, c);
            } else {
                s += static_cast<char>(c);
            }
            ++i;
        } else if (std::size_t n = utf8Sequence(p + i, text.size() - i, code)) {
            if (actsOnTerminal(code)) {
                appendEscape(s, code);
            } else {
                s.append(text.data() + i, n);
            }
            i += n;
        } else if (actsOnTerminal(c)) {  // not UTF-8: the Latin-1 character, a C1 control here
            appendEscape(s, c);
            ++i;
        } else {
            // The two-byte UTF-8 form of a code from 80 to FF: the byte E9 becomes C3 A9.
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
    }
    s += '"';
    out.put(s);
}

void writeDicomJson(Out& out, const hvArray* attributes, const hvArray* description, const ShortReads& shortReads,
                    const DicomJsonOptions& options) {
    Cursor cursor(attributes, implicitDataSet(description), options.keywords, &shortReads);
    cursor.takePixelDataFrom(options.pixelSource);
    // The frames as asked, where they were asked for.
    Picture frames;
    // If makePicture fails, the element's own bytes are written; if a requested frame is missing,
    // the top-level pixel data is left out.
    bool arranged = false, framesMissing = false;
    if (options.frames && !options.frames->asked.empty()) {
        const hvArray* source = options.pixelSource ? options.pixelSource : attributes;
        std::string problem;
        arranged = makePicture(source, PictureKind::raw, options.frames, options.machineLittle, frames, problem);
        framesMissing = !missingFrame(*options.frames, numberOfFrames(source)).empty();
    }
    // What each open struct array is in the JSON: true for a sequence's
    // items (an array), false for a data set (an object).
    std::vector<bool> open;
    // Whether something is written in the innermost open object or array.
    std::vector<bool> first;
    out.put('{');
    // The root goes on the stacks like any other data set, so the loop below writes its closing
    // brace too.
    if (attributes && hst::classOf(attributes) == HV_CLASS_STRUCT) {
        open.push_back(false);
        first.push_back(true);
    }
    for (;;) {
        const Element* at = cursor.next();
        // Closing comes first, even before the end test: the next element belongs to whatever is
        // then innermost, and after the last element the root is still open. A sequence ends both
        // its Value array and its element object, a data set only its own object.
        for (std::size_t n = cursor.closedSinceLast(); n > 0 && !open.empty(); --n) {
            out.put(open.back() ? "]}" : "}");
            open.pop_back();
            first.pop_back();
        }
        if (!at) break;
        const Element& e = *at;
        std::uint16_t group = e.group, element = e.element;
        bool topLevel = e.depth == 0;
        if (open.back()) {
            if (!e.isItem) continue;  // delimiters
            if (!first.back()) out.put(',');
            first.back() = false;
            out.put('{');
            if (e.children) {
                // Into the item's data set.
                open.push_back(false);
                first.push_back(true);
            } else {
                out.put('}');
            }
            continue;
        }
        // The tag filter applies at the top level only; elements inside a chosen sequence are not
        // tested against it. The key of (0008,0005) is 0x00080005. Without skipChildren, the
        // children of a dropped element would arrive with no entry of their own on the stacks and
        // land in the parent's object.
        if (group == 0xFFFE || (topLevel && group == 0x0002) ||
            (topLevel && !options.tags.empty() && !options.tags.count(std::uint32_t(group) << 16 | element))) {
            cursor.skipChildren();
            continue;
        }
        std::string_view vr = e.vr;
        const std::uint8_t* bytes = e.bytes.data;
        std::size_t size = e.held;
        bool little = e.little;
        bool pixelData = topLevel && group == 0x7FE0 && element == 0x0010;
        if (pixelData && framesMissing) continue;
        if (pixelData && arranged) {
            bool owned = !frames.owned.empty();
            bytes = owned ? reinterpret_cast<const std::uint8_t*>(frames.owned.data()) : frames.view;
            size = owned ? frames.owned.size() : frames.size;
        }
        // Encapsulated pixel data comes with the sequence delimitation item
        // that ends it; the model's value is the items alone.
        static const std::uint8_t delimiter[2][8] = {{0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0},
                                                     {0xFF, 0xFE, 0xE0, 0xDD, 0, 0, 0, 0}};
        // Both ends must match, so plain pixels that merely end in these eight bytes are not cut:
        // the value must also open with an item tag (FFFE,E000). The minimum of 16 is one item
        // header plus the delimiter, and it keeps the reads within the value. An empty item with
        // its delimiter shrinks from 16 bytes to 8.
        if (group == 0x7FE0 && element == 0x0010 && size >= 16 && std::memcmp(bytes, delimiter[little ? 0 : 1], 2) == 0 &&
            readUnsigned(bytes + 2, 2, little) == 0xE000 && std::memcmp(bytes + size - 8, delimiter[little ? 0 : 1], 8) == 0) {
            size -= 8;
        }
        // Items' "na" and anything that is not two capital letters (the
        // bytes of a damaged header) have no VR to give.
        if (vr.size() != 2 || vr[0] < 'A' || vr[0] > 'Z' || vr[1] < 'A' || vr[1] > 'Z') vr = "UN";

        // The comma waits until every `continue` that drops an element is past, so a dropped one
        // leaves no stray comma.
        if (!first.back()) out.put(',');
        first.back() = false;
        writeTagString(out, group, element, true);
        if (e.children) {
            // Children make it a sequence whatever VR was stored. The matching "]}" follows when
            // the cursor reports the struct array closed.
            out.put("{\"vr\":\"SQ\",\"Value\":[");
            open.push_back(true);
            first.push_back(true);
            continue;
        }
        if (vr == "SQ") {
            // A sequence that came back as bytes (defined length at the
            // top level with the pixel flag) or empty.
            out.put(size ? "{\"vr\":\"UN\",\"InlineBinary\":" : "{\"vr\":\"SQ\"");
            if (size) writeBase64(out, bytes, size);
            out.put('}');
            continue;
        }
        writeBytesElement(out, vr, bytes, size, little, e.charset);
    }
    out.put('\n');
}

}  // namespace cli
