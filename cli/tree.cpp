#include "cli/tree.h"

#include "cli/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

// Nested lines indent two columns a level up to this depth; deeper lines
// carry their depth instead, so a million-level file stays readable and
// linear in size.
const int maxIndentDepth = 32;
// Where the length column ends for a top-level line.
const std::size_t keywordColumn = 36;

// Below 100 columns the keyword column narrows, down to 16 columns, so
// that values keep some room on an 80-column terminal.
std::size_t keywordColumnFor(std::size_t width) {
    if (width == 0 || width >= 100) return keywordColumn;
    std::size_t narrowing = 100 - width;
    return narrowing + 16 < keywordColumn ? keywordColumn - narrowing : 16;
}
// Caps that hold even when lines are not cut: a preview shows the first
// bytes or values of a value, never all of a gigabyte.
const std::size_t maxHexBytes = 32;
const std::size_t maxNumbers = 256;
const std::size_t maxTextBytes = 1024;
const char* const ellipsis = "\xE2\x80\xA6";

const char* const colorTag = "\x1b[36m";
const char* const colorItemTag = "\x1b[35m";
const char* const colorVR = "\x1b[33m";
const char* const colorKeyword = "\x1b[1m";
const char* const colorDim = "\x1b[2m";
const char* const colorValue = "\x1b[32m";
const char* const colorReset = "\x1b[0m";

enum class Kind { splitText, wholeText, number, hex };

struct NumberVR {
    const char* vr;
    std::size_t size;
};
const NumberVR numberVRs[] = {{"US", 2}, {"SS", 2}, {"UL", 4}, {"SL", 4}, {"FL", 4},
                              {"FD", 8}, {"AT", 4}, {"SV", 8}, {"UV", 8}};

Kind kindOf(std::string_view vr, std::size_t& numberSize) {
    static const char* const split[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS",
                                        "LO", "PN", "SH", "TM", "UC", "UI"};
    static const char* const whole[] = {"LT", "ST", "UT", "UR"};
    for (const char* v : split) {
        if (vr == v) return Kind::splitText;
    }
    for (const char* v : whole) {
        if (vr == v) return Kind::wholeText;
    }
    for (const NumberVR& n : numberVRs) {
        if (vr == n.vr) {
            numberSize = n.size;
            return Kind::number;
        }
    }
    return Kind::hex;
}

std::uint64_t readUnsigned(const std::uint8_t* p, std::size_t size, bool little) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t byte = little ? size - 1 - i : i;
        value = value << 8 | p[byte];
    }
    return value;
}

// The shortest text that reads back to the same number.
template <typename Real>
std::string shortest(Real value, int maxPrecision) {
    char text[64];
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(value));
        return text;
    }
    for (int precision = 1; precision <= maxPrecision; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        if (static_cast<Real>(std::strtod(text, nullptr)) == value) break;
    }
    return text;
}

std::string hexTag(std::uint16_t group, std::uint16_t element) {
    char text[16];
    std::snprintf(text, sizeof text, "(%04X,%04X)", group, element);
    return text;
}

std::string formatNumberValue(std::string_view vr, const std::uint8_t* p, bool little) {
    if (vr == "US") return std::to_string(readUnsigned(p, 2, little));
    if (vr == "SS") return std::to_string(static_cast<std::int16_t>(readUnsigned(p, 2, little)));
    if (vr == "UL") return std::to_string(readUnsigned(p, 4, little));
    if (vr == "SL") return std::to_string(static_cast<std::int32_t>(readUnsigned(p, 4, little)));
    if (vr == "UV") return std::to_string(readUnsigned(p, 8, little));
    if (vr == "SV") return std::to_string(static_cast<std::int64_t>(readUnsigned(p, 8, little)));
    if (vr == "AT") {
        return hexTag(static_cast<std::uint16_t>(readUnsigned(p, 2, little)),
                      static_cast<std::uint16_t>(readUnsigned(p + 2, 2, little)));
    }
    if (vr == "FL") {
        std::uint32_t bits = static_cast<std::uint32_t>(readUnsigned(p, 4, little));
        float value;
        std::memcpy(&value, &bits, 4);
        return shortest(value, 9);
    }
    std::uint64_t bits = readUnsigned(p, 8, little);
    double value;
    std::memcpy(&value, &bits, 8);
    return shortest(value, 17);
}

// Length of a valid UTF-8 sequence starting at p, or 0.
std::size_t utf8Sequence(const std::uint8_t* p, std::size_t left) {
    std::size_t length;
    std::uint32_t min;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2, min = 0x80;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3, min = 0x800;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4, min = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    std::uint32_t code = p[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = code << 6 | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Text for a terminal: printable ASCII and valid UTF-8 as they are, control
// characters and stray bytes as escapes.
std::string displayText(const std::uint8_t* p, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size;) {
        std::uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            text.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (std::size_t n = c >= 0x80 ? utf8Sequence(p + i, size - i) : 0) {
            text.append(reinterpret_cast<const char*>(p + i), n);
            i += n;
            continue;
        }
        char escaped[8];
        if (c == '\n') {
            std::strcpy(escaped, "\\n");
        } else if (c == '\r') {
            std::strcpy(escaped, "\\r");
        } else if (c == '\t') {
            std::strcpy(escaped, "\\t");
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        }
        text.append(escaped);
        ++i;
    }
    return text;
}

// Cuts text to `columns` display columns (code points).
std::string cutToColumns(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == columns) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// Joins the pieces with `separator` and appends `suffix`, within `budget`
// columns: pieces that do not fit are dropped (whole, where one fits at
// all) and an ellipsis marks the cut. `complete` says whether the pieces
// are all there are.
std::string fit(const std::vector<std::string>& pieces, const char* separator, std::string suffix,
                std::size_t budget, bool complete, const std::string& cutSuffix = "") {
    if (!complete && !cutSuffix.empty()) suffix = cutSuffix;
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += separator;
        joined += pieces[i];
    }
    std::size_t suffixWidth = displayWidth(suffix);
    // Too narrow for the suffix and a character of the value: value only.
    if (budget && suffixWidth + 2 > budget) {
        suffix.clear();
        suffixWidth = 0;
    }
    if (budget == 0 || displayWidth(joined) + suffixWidth + (complete ? 0 : 1) <= budget) {
        return joined + (complete ? "" : ellipsis) + suffix;
    }
    if (!cutSuffix.empty() && suffix != cutSuffix && displayWidth(cutSuffix) + 2 <= budget) {
        suffix = cutSuffix;
        suffixWidth = displayWidth(suffix);
    }
    std::size_t room = budget > suffixWidth + 1 ? budget - suffixWidth - 1 : 0;
    std::string kept;
    if (pieces.size() > 1) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string next = kept + (i ? separator : "") + pieces[i];
            if (displayWidth(next) > room) break;
            kept = next;
        }
    }
    if (kept.empty()) kept = cutToColumns(joined, room);
    return kept + ellipsis + suffix;
}

std::string trimmed(const std::uint8_t* p, std::size_t size, bool leading) {
    std::size_t begin = 0, end = size;
    while (end > begin && (p[end - 1] == ' ' || p[end - 1] == 0)) --end;
    while (leading && begin < end && p[begin] == ' ') ++begin;
    return displayText(p + begin, end - begin);
}

std::string sizeText(std::size_t size) { return std::to_string(size) + (size == 1 ? " byte" : " bytes"); }

}  // namespace

std::size_t displayWidth(std::string_view text) {
    std::size_t columns = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++columns;
    }
    return columns;
}

std::string previewValue(std::string_view vr, const std::uint8_t* bytes, std::size_t size, bool littleEndian,
                         std::size_t budget) {
    if (size == 0 || !bytes) return "";
    std::size_t numberSize = 0;
    Kind kind = kindOf(vr, numberSize);
    std::vector<std::string> pieces;
    switch (kind) {
    case Kind::splitText: {
        std::size_t end = size < maxTextBytes ? size : maxTextBytes;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= end; ++i) {
            if (i == end || bytes[i] == '\\') {
                std::string piece = trimmed(bytes + start, i - start, true);
                pieces.push_back(piece.empty() && (i < end || start > 0) ? "\"\"" : piece);
                start = i + 1;
            }
        }
        if (pieces.size() == 1 && pieces[0].empty()) return "";
        return fit(pieces, " | ", "", budget, end == size);
    }
    case Kind::wholeText: {
        std::size_t end = size < maxTextBytes ? size : maxTextBytes;
        return fit({trimmed(bytes, end, false)}, "", "", budget, end == size);
    }
    case Kind::number: {
        std::size_t count = size / numberSize;
        std::size_t shown = count < maxNumbers ? count : maxNumbers;
        // At least two columns a value: no need to decode more than fit.
        if (budget && shown > budget / 2 + 1) shown = budget / 2 + 1;
        for (std::size_t i = 0; i < shown; ++i) {
            pieces.push_back(formatNumberValue(vr, bytes + i * numberSize, littleEndian));
        }
        std::string rest = size % numberSize ? " +" + sizeText(size % numberSize) : "";
        std::string counted = " (" + std::to_string(count) + " values" + (rest.empty() ? "" : "," + rest) + ")";
        return fit(pieces, " | ", rest, budget, shown == count, counted);
    }
    case Kind::hex:
        break;
    }
    std::size_t shown = size < maxHexBytes ? size : maxHexBytes;
    char pair[4];
    for (std::size_t i = 0; i < shown; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        pieces.push_back(pair);
    }
    return fit(pieces, " ", " (" + sizeText(size) + ")", budget, shown == size);
}

std::optional<std::vector<std::uint32_t>> walkEntries(const std::uint8_t* bytes, std::size_t size,
                                                      bool littleEndian) {
    std::vector<std::uint32_t> sizes;
    std::size_t at = 0;
    if (!bytes || size == 0) return std::nullopt;
    while (at < size) {
        if (size - at < 8) return std::nullopt;
        if (readUnsigned(bytes + at, 2, littleEndian) != 0xFFFE ||
            readUnsigned(bytes + at + 2, 2, littleEndian) != 0xE000) {
            return std::nullopt;
        }
        std::uint64_t length = readUnsigned(bytes + at + 4, 4, littleEndian);
        if (length > size - at - 8) return std::nullopt;
        sizes.push_back(static_cast<std::uint32_t>(length));
        at += 8 + length;
    }
    return sizes;
}

namespace {

// Field numbers of one attribute struct array, looked up by name.
struct Fields {
    int group, element, vr, length, data, location, little;
    explicit Fields(const hvArray* array)
        : group(hst::fieldNumber(array, "Group")),
          element(hst::fieldNumber(array, "Element")),
          vr(hst::fieldNumber(array, "VR")),
          length(hst::fieldNumber(array, "Length")),
          data(hst::fieldNumber(array, "Data")),
          location(hst::fieldNumber(array, "Location")),
          little(hst::fieldNumber(array, "IsLittleEndian")) {}
};

double numberAt(const hvArray* array, std::size_t index, int field) {
    if (field < 0) return 0;
    const hvArray* value = hst::fieldAt(array, index, field);
    if (!value || hst::classOf(value) != HV_CLASS_DOUBLE || hst::rowsOf(value) * hst::colsOf(value) == 0) return 0;
    return hvGetPr(value)[0];
}

std::string textAt(const hvArray* array, std::size_t index, int field) {
    if (field < 0) return "";
    const hvArray* value = hst::fieldAt(array, index, field);
    return value && hst::classOf(value) == HV_CLASS_CHAR ? hst::textOf(value) : "";
}

struct Level {
    const hvArray* array;
    Fields fields;
    std::size_t count;
    std::size_t next;
    int depth;
    bool inMatch;       // below an element that a --tag filter picked
    std::size_t items;  // items met so far among this level's elements
};

struct Painter {
    bool color;
    void paint(std::string& line, const char* code, const std::string& text) const {
        if (color && !text.empty()) {
            line += code;
            line += text;
            line += colorReset;
        } else {
            line += text;
        }
    }
};

std::string indentFor(int depth) {
    int shown = depth < maxIndentDepth ? depth : maxIndentDepth;
    std::string indent(2 * static_cast<std::size_t>(shown), ' ');
    if (depth > maxIndentDepth) indent += "[" + std::to_string(depth) + "] ";
    return indent;
}

std::string padRight(const std::string& text, std::size_t width) {
    std::size_t w = displayWidth(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

const char* transferSyntaxName(const std::string& uid) {
    static const struct {
        const char* uid;
        const char* name;
    } names[] = {
        {"1.2.840.10008.1.2", "Implicit VR Little Endian"},
        {"1.2.840.10008.1.2.1", "Explicit VR Little Endian"},
        {"1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian"},
        {"1.2.840.10008.1.2.2", "Explicit VR Big Endian"},
        {"1.2.840.10008.1.2.4.50", "JPEG Baseline"},
        {"1.2.840.10008.1.2.4.51", "JPEG Extended"},
        {"1.2.840.10008.1.2.4.57", "JPEG Lossless"},
        {"1.2.840.10008.1.2.4.70", "JPEG Lossless SV1"},
        {"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless"},
        {"1.2.840.10008.1.2.4.81", "JPEG-LS Near-Lossless"},
        {"1.2.840.10008.1.2.4.90", "JPEG 2000 Lossless"},
        {"1.2.840.10008.1.2.4.91", "JPEG 2000"},
        {"1.2.840.10008.1.2.5", "RLE Lossless"},
    };
    for (const auto& n : names) {
        if (uid == n.uid) return n.name;
    }
    return nullptr;
}

void writeDescription(Out& out, const hvArray* description, const Painter& painter) {
    std::string line = "--";
    if (description && hst::classOf(description) == HV_CLASS_STRUCT && hst::rowsOf(description) * hst::colsOf(description) > 0) {
        int fields = hst::fieldCount(description);
        for (int f = 0; f < fields; ++f) {
            std::string value = textAt(description, 0, f);
            line += f ? ", " : " ";
            line += hst::fieldName(description, f);
            line += ' ';
            std::string shown = value.empty() ? "\"\"" : displayText(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
            if (std::strcmp(hst::fieldName(description, f), "Txfr") == 0) {
                if (const char* name = transferSyntaxName(value)) shown += std::string(" (") + name + ")";
            }
            painter.paint(line, colorValue, shown);
        }
    }
    line += '\n';
    out.put(line);
}

}  // namespace

void writeTree(Out& out, const hvArray* attributes, const hvArray* description, const Keywords& keywords,
               const TreeOptions& options) {
    Painter painter{options.color};
    std::vector<Level> stack;
    auto push = [&](const hvArray* array, int depth, bool inMatch) {
        if (!array || hst::classOf(array) != HV_CLASS_STRUCT) return;
        stack.push_back(Level{array, Fields(array), hst::rowsOf(array) * hst::colsOf(array), 0, depth, inMatch, 0});
    };
    push(attributes, 0, options.tags.empty());
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.count) {
            stack.pop_back();
            continue;
        }
        std::size_t i = level.next++;
        const hvArray* array = level.array;
        const Fields& f = level.fields;
        auto group = static_cast<std::uint16_t>(numberAt(array, i, f.group));
        auto element = static_cast<std::uint16_t>(numberAt(array, i, f.element));
        double length = numberAt(array, i, f.length);
        double location = numberAt(array, i, f.location);
        bool little = numberAt(array, i, f.little) != 0;
        std::string vr = textAt(array, i, f.vr);
        const hvArray* data = f.data >= 0 ? hst::fieldAt(array, i, f.data) : nullptr;
        bool isStruct = data && hst::classOf(data) == HV_CLASS_STRUCT;
        int depth = level.depth;
        bool isItem = group == 0xFFFE && element == 0xE000;
        std::size_t itemNumber = isItem ? ++level.items : 0;
        bool matched = level.inMatch || options.tags.count(std::uint32_t(group) << 16 | element) > 0;
        bool withinDepth = !options.maxDepth || depth <= *options.maxDepth;

        if (matched && withinDepth) {
            std::string indent = indentFor(depth);
            std::string keyword = keywords.find(group, element);
            if (isItem) {
                keyword = (keyword.empty() ? std::string("Item") : keyword) + " #" + std::to_string(itemNumber);
            } else if (keyword.empty()) {
                keyword = group & 1 ? "(private)" : "(unknown)";
            }
            std::string lengthText = length == 4294967295.0 ? "undefined" : formatNumber(length);
            std::string offsetText = "@" + formatNumber(location);
            std::string vrShown = vr.empty() ? std::string("--")
                                             : displayText(reinterpret_cast<const std::uint8_t*>(vr.data()), vr.size());
            std::string position = padLeft(lengthText, 9) + " " + offsetText;
            std::size_t offsetPad = offsetText.size() < 10 ? 10 - offsetText.size() : 1;
            // Columns: the keyword is padded so that lengths line up, less
            // where a narrow width would leave too little room for the value.
            std::size_t fixed = displayWidth(indent) + 12 + displayWidth(vrShown) + 1 + displayWidth(keyword) + 1 +
                                position.size() + offsetPad;
            std::size_t column = keywordColumnFor(options.width);
            column = column > indent.size() ? column - indent.size() : 0;
            std::size_t padding = column > displayWidth(keyword) ? column - displayWidth(keyword) : 0;
            std::string line = indent;
            painter.paint(line, group == 0xFFFE ? colorItemTag : colorTag, hexTag(group, element));
            line += ' ';
            painter.paint(line, colorVR, vrShown);
            line += ' ';
            painter.paint(line, colorKeyword, keyword);
            line += std::string(padding, ' ');
            line += ' ';
            painter.paint(line, colorDim, position);

            std::string value;
            std::vector<std::uint32_t> entries;
            bool showEntries = false;
            if (options.values) {
                std::size_t budget = 0;
                if (options.width) {
                    std::size_t used = fixed + padding;
                    budget = options.width > used + 2 ? options.width - used : 2;
                }
                if (isStruct) {
                    std::size_t items = 0, n = hst::rowsOf(data) * hst::colsOf(data);
                    Fields childFields(data);
                    for (std::size_t c = 0; c < n; ++c) {
                        if (numberAt(data, c, childFields.group) == 0xFFFE && numberAt(data, c, childFields.element) == 0xE000) ++items;
                    }
                    if (!isItem) value = std::to_string(items) + (items == 1 ? " item" : " items");
                } else if (data && hst::classOf(data) == HV_CLASS_UINT8) {
                    const auto* bytes = static_cast<const std::uint8_t*>(hvGetData(data));
                    std::size_t size = hst::rowsOf(data) * hst::colsOf(data);
                    bool pixels = depth == 0 && group == 0x7FE0 && element == 0x0010 && options.frameCount > 0;
                    std::optional<std::vector<std::uint32_t>> walked;
                    if (pixels) {
                        walked = walkEntries(bytes, size, options.machineLittle);
                        if (!walked) walked = walkEntries(bytes, size, !options.machineLittle);
                    }
                    if (pixels && walked) {
                        entries = *walked;
                        showEntries = true;
                        value = std::to_string(entries.size()) + (entries.size() == 1 ? " entry: " : " entries: ") +
                                "offset table and " + std::to_string(entries.size() - 1) +
                                (entries.size() == 2 ? " fragment" : " fragments");
                    } else if (pixels) {
                        std::size_t n = options.frameCount;
                        value = std::to_string(n) + (n == 1 ? " frame" : " frames");
                        if (size % n == 0) {
                            value += " of " + sizeText(size / n);
                        } else {
                            value += " in " + sizeText(size) + ", not equal slices";
                        }
                    } else {
                        value = previewValue(vr, bytes, size, little, budget);
                    }
                }
                if (!value.empty()) {
                    line += std::string(offsetPad, ' ');
                    painter.paint(line, colorValue, options.width ? fit({value}, "", "", budget, true) : value);
                }
            }
            line += '\n';
            out.put(line);
            if (showEntries) {
                std::string sub = indentFor(depth + 1);
                for (std::size_t e = 0; e < entries.size(); ++e) {
                    std::string entryLine = sub;
                    std::string label = "[" + std::to_string(e) + "] " + (e == 0 ? "offset table" : "fragment");
                    painter.paint(entryLine, colorDim, padRight(label, 20) + " " + padLeft(sizeText(entries[e]), 16));
                    entryLine += '\n';
                    out.put(entryLine);
                }
            }
        }
        if (isStruct && (!options.maxDepth || depth + 1 <= *options.maxDepth)) {
            push(data, depth + 1, matched);  // invalidates `level`
        }
    }
    writeDescription(out, description, painter);
}

}  // namespace cli
