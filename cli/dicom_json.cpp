#include "cli/dicom_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/charset.h"
#include "cli/tables.h"
#include "cli/text.h"
#include "cli/values.h"

namespace cli {
namespace {

const char hexDigits[] = "0123456789ABCDEF";

std::size_t countOf(const hvArray* array) { return hst::rowsOf(array) * hst::colsOf(array); }

bool isStruct(const hvArray* array) { return array && hst::classOf(array) == HV_CLASS_STRUCT; }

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
        if (used + 4 > sizeof block) {
            out.put(std::string_view(block, used));
            used = 0;
        }
    }
    out.put(std::string_view(block, used));
    out.put('"');
}

// Binary VRs whose values are words: InlineBinary is little endian.
std::size_t wordSize(std::string_view vr) {
    if (vr == "OW") return 2;
    if (vr == "OF" || vr == "OL") return 4;
    if (vr == "OD" || vr == "OV") return 8;
    return 1;
}

bool isBinary(std::string_view vr) {
    return vr == "OB" || vr == "OD" || vr == "OF" || vr == "OL" || vr == "OV" || vr == "OW" || vr == "UN";
}

// DS and IS as JSON numbers where the text is one; otherwise the text, so
// that nothing the file holds is lost.
void writeDecimal(Out& out, std::string_view text, bool integer) {
    std::string value(text);
    const char* begin = value.c_str();
    char* end = nullptr;
    std::string number;
    if (integer) {
        errno = 0;
        long long n = std::strtoll(begin, &end, 10);
        if (end != begin && *end == '\0' && errno == 0) {
            appendSigned(number, n);
            out.put(number);
            return;
        }
    } else {
        double d = std::strtod(begin, &end);
        bool plain = !value.empty() && value.find_first_not_of("0123456789+-.eE") == std::string::npos;
        if (plain && end != begin && *end == '\0' && std::isfinite(d)) {
            appendReal(number, d);
            out.put(number);
            return;
        }
    }
    writeUtf8JsonString(out, text);
}

struct Frame {
    const hvArray* array;
    AttrFields fields;
    std::size_t count, next;
    bool sequence;     // the array holds items (and delimiters)
    bool first;        // nothing written in this object or array yet
    std::shared_ptr<const Charset> charset;
    std::vector<std::pair<std::uint32_t, std::string>> creators;  // group << 8 | block
    int pixelRepresentation;  // -2: not looked for yet, -1: none
};

int pixelRepresentationOf(Frame& frame) {
    if (frame.pixelRepresentation != -2) return frame.pixelRepresentation;
    frame.pixelRepresentation = -1;
    for (std::size_t i = 0; i < frame.count; ++i) {
        if (numberAt(frame.array, i, frame.fields.group) != 0x0028 || numberAt(frame.array, i, frame.fields.element) != 0x0103) {
            continue;
        }
        const hvArray* data = frame.fields.data >= 0 ? hst::fieldAt(frame.array, i, frame.fields.data) : nullptr;
        if (data && hst::classOf(data) == HV_CLASS_UINT8 && countOf(data) >= 2) {
            frame.pixelRepresentation = static_cast<int>(readUnsigned(static_cast<const std::uint8_t*>(hvGetData(data)), 2,
                                                                      numberAt(frame.array, i, frame.fields.little) != 0));
        }
        break;
    }
    return frame.pixelRepresentation;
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

// The values of a text element, decoded and split at backslashes.
std::vector<std::string> textValues(std::string_view vr, const std::uint8_t* bytes, std::size_t size,
                                    const Charset* charset) {
    std::string decoded;
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    if (charset && !charset->isDefault() && governedByCharset(vr)) {
        charset->decode(bytes, size, vr == "PN", decoded);
        text = decoded;
    }
    std::vector<std::string> values;
    std::size_t numberSize = 0;
    if (valueKind(vr, numberSize) == ValueKind::wholeText) {
        values.emplace_back(trimText(text, false));
        return values;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\\') {
            values.emplace_back(trimText(text.substr(start, i - start), vr != "PN"));
            start = i + 1;
        }
    }
    return values;
}

void writePersonName(Out& out, const std::string& name) {
    static const char* const groups[] = {"Alphabetic", "Ideographic", "Phonetic"};
    out.put('{');
    std::size_t start = 0;
    bool any = false;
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
    if (isBinary(vr) || kind == ValueKind::bytes) {
        out.put(",\"InlineBinary\":");
        std::size_t word = wordSize(vr);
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
        std::size_t count = size / numberSize;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out.put(',');
            const std::uint8_t* p = bytes + i * numberSize;
            text.clear();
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
                    out.put("null");
                    continue;
                }
            }
            if (vr == "FL") {
                // The float's exact value as a double, so that a reader
                // into doubles gets the stored number, not its shortest
                // decimal.
                auto bits = static_cast<std::uint32_t>(readUnsigned(p, 4, little));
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
        const std::string& v = values[i];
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

bool implicitDataSet(const hvArray* description) {
    if (!isStruct(description) || countOf(description) == 0) return false;
    int field = hst::fieldNumber(description, "VR");
    return field >= 0 && textAt(description, 0, field) == "IMPLICIT";
}

}  // namespace

namespace {

// \uNNNN for a code point of the Basic Multilingual Plane.
void appendEscape(std::string& s, std::uint32_t code) {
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
    bool implicit = implicitDataSet(description);
    std::vector<Frame> stack;
    auto push = [&](const hvArray* array, bool sequence, std::shared_ptr<const Charset> charset) {
        stack.push_back(Frame{array, AttrFields(array), countOf(array), 0, sequence, true, std::move(charset), {}, -2});
    };
    out.put('{');
    if (isStruct(attributes)) {
        push(attributes, false, nullptr);
    } else {
        out.put('}');
    }
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.count) {
            out.put(frame.sequence ? "]}" : "}");
            stack.pop_back();
            continue;
        }
        std::size_t i = frame.next++;
        const hvArray* array = frame.array;
        const AttrFields& f = frame.fields;
        auto group = static_cast<std::uint16_t>(numberAt(array, i, f.group));
        auto element = static_cast<std::uint16_t>(numberAt(array, i, f.element));
        const hvArray* data = f.data >= 0 ? hst::fieldAt(array, i, f.data) : nullptr;
        if (frame.sequence) {
            if (group != 0xFFFE || element != 0xE000) continue;  // delimiters
            if (!frame.first) out.put(',');
            frame.first = false;
            out.put('{');
            std::shared_ptr<const Charset> charset = frame.charset;
            if (isStruct(data)) {
                push(data, false, std::move(charset));  // invalidates `frame`
            } else {
                out.put('}');
            }
            continue;
        }
        if (group == 0xFFFE || (stack.size() == 1 && group == 0x0002)) continue;
        if (stack.size() == 1 && !options.tags.empty() && !options.tags.count(std::uint32_t(group) << 16 | element)) continue;
        std::string vr = textAt(array, i, f.vr);
        bool little = numberAt(array, i, f.little) != 0;
        const auto* bytes = data && hst::classOf(data) == HV_CLASS_UINT8 ? static_cast<const std::uint8_t*>(hvGetData(data)) : nullptr;
        std::size_t size = bytes ? countOf(data) : 0;
        size -= zeroTailOf(shortReads, numberAt(array, i, f.location), size);
        // Encapsulated pixel data comes with the sequence delimitation item
        // that ends it; the model's value is the items alone.
        static const std::uint8_t delimiter[2][8] = {{0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0},
                                                     {0xFF, 0xFE, 0xE0, 0xDD, 0, 0, 0, 0}};
        if (group == 0x7FE0 && element == 0x0010 && size >= 16 && std::memcmp(bytes, delimiter[little ? 0 : 1], 2) == 0 &&
            readUnsigned(bytes + 2, 2, little) == 0xE000 && std::memcmp(bytes + size - 8, delimiter[little ? 0 : 1], 8) == 0) {
            size -= 8;
        }

        if (group == 0x0008 && element == 0x0005 && bytes) {
            frame.charset = Charset::fromValue(std::string_view(reinterpret_cast<const char*>(bytes), size));
        }
        bool privateGroup = (group & 1) && group > 0x0008 && group != 0xFFFF;
        bool creatorElement = privateGroup && element >= 0x0010 && element <= 0x00FF;
        PrivateName known;
        if (creatorElement && bytes) {
            frame.creators.emplace_back(std::uint32_t(group) << 8 | element,
                                        std::string(trimText(std::string_view(reinterpret_cast<const char*>(bytes), size), true)));
        } else if (privateGroup && element >= 0x1000) {
            for (const auto& c : frame.creators) {
                if (c.first == (std::uint32_t(group) << 8 | element >> 8)) known = privateName(c.second, group, element);
            }
        }
        // The same VR choices as the tree's.
        if (implicit && vr == "US" && ambiguousVR(group, element) == "US or SS") {
            int representation = -1;
            for (std::size_t l = stack.size(); l-- > 0 && representation < 0;) representation = pixelRepresentationOf(stack[l]);
            if (representation == 1) vr = "SS";
        } else if (creatorElement && (vr.empty() || vr == "UN")) {
            vr = "LO";
        } else if (!known.name.empty() && (vr.empty() || vr == "UN") && known.vr.size() == 2 && known.vr != "UN") {
            vr = known.vr;
        }
        // Items' "na" and anything that is not two capital letters (the
        // bytes of a damaged header) have no VR to give.
        if (vr.size() != 2 || vr[0] < 'A' || vr[0] > 'Z' || vr[1] < 'A' || vr[1] > 'Z') vr = "UN";

        if (!frame.first) out.put(',');
        frame.first = false;
        writeTagString(out, group, element, true);
        if (isStruct(data)) {
            out.put("{\"vr\":\"SQ\",\"Value\":[");
            std::shared_ptr<const Charset> charset = frame.charset;
            push(data, true, std::move(charset));  // invalidates `frame`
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
        writeBytesElement(out, vr, bytes, size, little, frame.charset.get());
    }
    out.put('\n');
}

}  // namespace cli
