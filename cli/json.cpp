/*
 * Writes host values and whole call results as JSON straight to an Out, without building a
 * document in memory. writeCallJson lays out the outer object and hands both outputs to
 * writeValueJson. That walks nested struct arrays with its own stack of Frames and passes the
 * other values to writeLeaf. A Style decides between compact and indented output, and
 * writeJsonString does the quoting and escaping for keys and text.
 */
#include "cli/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/sha256.h"

namespace cli {
namespace {

// Indentation stops growing here, so that a file nested a million levels
// deep still prints in linear size.
const int maxIndent = 64;

struct Style {
    bool pretty;
    // Does nothing in compact output, so callers need not test for it. Level 3 indents by 6
    // spaces; level 64 and deeper by 128.
    void newline(Out& out, int level) const {
        if (!pretty) return;
        out.put('\n');
        int spaces = 2 * (level < maxIndent ? level : maxIndent);
        for (int i = 0; i < spaces; ++i) out.put(' ');
    }
    void colon(Out& out) const { out.put(pretty ? ": " : ":"); }
    // For items that stay on one line. Where a newline follows, the code puts a bare ',' instead,
    // so pretty output has no spaces at line ends.
    void comma(Out& out) const { out.put(pretty ? ", " : ","); }
};

void writeKey(Out& out, const Style& style, std::string_view key) {
    writeJsonString(out, key);
    style.colon(out);
}

void writeUnsigned(Out& out, std::uint64_t value) { out.put(std::to_string(value)); }

// JSON has no literals for NaN and the infinities, so these are written as quoted strings.
void writeNumber(Out& out, double value) {
    if (std::isfinite(value)) {
        out.put(formatNumber(value));
    } else {
        writeJsonString(out, formatNumber(value));
    }
}

// The shape of hvCreateString(""), so that only char arrays that a text
// can make are written as plain strings.
bool isEmptyTextShape(std::size_t rows, std::size_t cols) {
    // Measured once, on the first call, from a string the host itself makes, and then reused.
    static const std::pair<std::size_t, std::size_t> shape = [] {
        hst::ArrayPtr empty = hst::makeString("");
        return std::make_pair(hst::rowsOf(empty.get()), hst::colsOf(empty.get()));
    }();
    return rows == shape.first && cols == shape.second;
}

// Leaves the object open: the caller adds the contents, if there are any, and the closing brace.
void writeShape(Out& out, const Style& style, const char* className, const hvArray* value) {
    out.put('{');
    writeKey(out, style, "class");
    writeJsonString(out, className);
    style.comma(out);
    writeKey(out, style, "rows");
    writeUnsigned(out, hst::rowsOf(value));
    style.comma(out);
    writeKey(out, style, "cols");
    writeUnsigned(out, hst::colsOf(value));
}

void writeHex(Out& out, const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    out.put('"');
    char pair[2];
    for (std::size_t i = 0; i < count; ++i) {
        // High half first: the byte 0x1F is written as 1f.
        pair[0] = digits[bytes[i] >> 4];
        pair[1] = digits[bytes[i] & 0xF];
        out.put(std::string_view(pair, 2));
    }
    out.put('"');
}

// Every value but a struct array: written in one piece, no nesting.
// `zeroTail` bytes at the end of a uint8 value are the zeros the module put
// behind a short read: only their count is written, and the digest covers
// the bytes before them.
void writeLeaf(Out& out, const hvArray* value, const Style& style, const JsonOptions& options,
               std::size_t zeroTail = 0) {
    if (!value) {
        out.put("null");
        return;
    }
    std::size_t rows = hst::rowsOf(value), cols = hst::colsOf(value);
    std::size_t count = rows * cols;
    switch (hst::classOf(value)) {
    case HV_CLASS_CHAR: {
        std::string text = hst::textOf(value);
        // A plain string stands for one row with a column per byte. Any other shape, such as 2 by
        // 3, gets the object form, since the string alone would lose its rows and columns.
        if ((rows == 1 && cols == text.size()) || (text.empty() && isEmptyTextShape(rows, cols))) {
            writeJsonString(out, text);
            return;
        }
        writeShape(out, style, "char", value);
        style.comma(out);
        writeKey(out, style, "text");
        writeJsonString(out, text);
        out.put('}');
        return;
    }
    case HV_CLASS_DOUBLE: {
        const double* numbers = hvGetPr(value);
        // A single number is written bare. Without a data pointer the value falls through to the
        // object form, whose list of values stays empty.
        if (rows == 1 && cols == 1 && numbers) {
            writeNumber(out, numbers[0]);
            return;
        }
        writeShape(out, style, "double", value);
        style.comma(out);
        writeKey(out, style, "values");
        out.put('[');
        // The values go out as one flat list in storage order; rows and cols above tell a reader
        // how to shape it.
        for (std::size_t i = 0; numbers && i < count; ++i) {
            if (i) style.comma(out);
            writeNumber(out, numbers[i]);
        }
        out.put("]}");
        return;
    }
    case HV_CLASS_LOGICAL: {
        const std::uint8_t* flags = static_cast<const std::uint8_t*>(hvGetData(value));
        if (rows == 1 && cols == 1 && flags) {
            out.put(flags[0] ? "true" : "false");
            return;
        }
        writeShape(out, style, "logical", value);
        style.comma(out);
        writeKey(out, style, "values");
        out.put('[');
        for (std::size_t i = 0; flags && i < count; ++i) {
            if (i) style.comma(out);
            out.put(flags[i] ? "true" : "false");
        }
        out.put("]}");
        return;
    }
    case HV_CLASS_UINT8: {
        const std::uint8_t* bytes = static_cast<const std::uint8_t*>(hvGetData(value));
        if (!bytes) count = 0;
        // A tail longer than the array cannot belong to it and is ignored. With 10 bytes and a
        // tail of 4, 6 bytes are written as hex and zeroTail is 4, while rows and cols still
        // describe all 10.
        if (zeroTail > count) zeroTail = 0;
        std::size_t delivered = count - zeroTail;
        writeShape(out, style, "uint8", value);
        style.comma(out);
        // The limit is compared with the full count, zeros included, and only a larger array is
        // digested: with a limit of 10, an array of 10 bytes is still written as hex.
        if (options.maxValueBytes && count > *options.maxValueBytes) {
            writeKey(out, style, "sha256");
            out.put('"');
            out.put(sha256Hex(bytes, delivered));
            out.put('"');
        } else {
            writeKey(out, style, "hex");
            writeHex(out, bytes, delivered);
        }
        if (zeroTail) {
            style.comma(out);
            writeKey(out, style, "zeroTail");
            writeUnsigned(out, zeroTail);
        }
        out.put('}');
        return;
    }
    default:
        // Other classes keep their shape but not their contents.
        writeShape(out, style, "unknown", value);
        out.put('}');
        return;
    }
}

// Opens a struct array's object up to the '[' of its elements; a filtered
// array is written as the column of the elements kept.
void openStruct(Out& out, const hvArray* value, const Style& style, int level,
                const std::vector<std::size_t>* kept = nullptr) {
    // The matching ']' and '}' are written by the loop in writeValueJson when it is done with this
    // array.
    out.put('{');
    style.newline(out, level + 1);
    writeKey(out, style, "class");
    writeJsonString(out, "struct");
    out.put(',');
    style.newline(out, level + 1);
    writeKey(out, style, "rows");
    // A null kept means no filter and keeps the real shape. An empty list means that nothing
    // matched and gives 0 rows by 1 column.
    writeUnsigned(out, kept ? kept->size() : hst::rowsOf(value));
    out.put(',');
    style.newline(out, level + 1);
    writeKey(out, style, "cols");
    writeUnsigned(out, kept ? 1 : hst::colsOf(value));
    out.put(',');
    style.newline(out, level + 1);
    writeKey(out, style, "fields");
    out.put('[');
    int fields = hst::fieldCount(value);
    for (int f = 0; f < fields; ++f) {
        if (f) style.comma(out);
        writeJsonString(out, hst::fieldName(value, f));
    }
    out.put("],");
    style.newline(out, level + 1);
    writeKey(out, style, "elements");
    out.put('[');
}

// One open struct array: which element and field is next. The stack of
// these replaces recursion over nesting depth.
struct Frame {
    const hvArray* array;
    std::size_t elements;
    // Counts the elements written, not those of the array. With kept holding 2 and 5, element 1 is
    // the array's element 5; index() does this translation.
    std::size_t element;
    int fields;
    int field;  // -1: the element's object is not open yet
    int level;  // pretty-printing level of the struct's own braces
    int data, location;  // field numbers of Data and Location, or -1
    // Not owned: the list must outlive the frame.
    const std::vector<std::size_t>* kept;  // the elements written, when filtered
    std::size_t index() const { return kept ? (*kept)[element] : element; }
};

// Returns -1 when there is no number to read, so callers take a negative result as absent.
double firstNumber(const hvArray* value) {
    return value && hst::classOf(value) == HV_CLASS_DOUBLE && hst::rowsOf(value) * hst::colsOf(value) > 0
               ? hvGetPr(value)[0]
               : -1;
}

}  // namespace

std::string formatNumber(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    char text[64];
    // The bound keeps the text to at most 21 digits and a sign, well within the buffer.
    if (value == std::trunc(value) && std::fabs(value) < 1e21) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // Tries ever more digits until the text reads back to the same double: 0.1 stops at one digit,
    // while 0.1 + 0.2 needs all 17. Seventeen digits are enough for any finite IEEE double, so the
    // last pass gives an exact text too.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

void writeJsonString(Out& out, std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    out.put('"');
    // Start of the run of plain bytes not yet written. Runs go out in one piece: for a"b the loop
    // writes a and the escaped quote, and the put after the loop writes b.
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        if (plain) continue;
        out.put(bytes.substr(plainStart, i - plainStart));
        plainStart = i + 1;
        if (c == '"' || c == '\\') {
            char escaped[2] = {'\\', static_cast<char>(c)};
            out.put(std::string_view(escaped, 2));
        } else {
            char escaped[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
            out.put(std::string_view(escaped, 6));
        }
    }
    out.put(bytes.substr(plainStart));
    out.put('"');
}

void writeValueJson(Out& out, const hvArray* value, const JsonOptions& options, int indent,
                    const ShortReads* shortReads, bool filterTop) {
    Style style{options.pretty};
    if (!value || hst::classOf(value) != HV_CLASS_STRUCT) {
        writeLeaf(out, value, style, options);
        return;
    }
    // Declared before the stack and left unchanged once the walk starts, because the top frame
    // keeps a pointer to it.
    std::vector<std::size_t> kept;
    if (filterTop && !options.tags.empty()) {
        int group = hst::fieldNumber(value, "Group"), element = hst::fieldNumber(value, "Element");
        std::size_t count = hst::rowsOf(value) * hst::colsOf(value);
        // If the array has no Group or Element field, the loop does not run and the filtered
        // output has no elements.
        for (std::size_t i = 0; group >= 0 && element >= 0 && i < count; ++i) {
            double g = firstNumber(hst::fieldAt(value, i, group)), e = firstNumber(hst::fieldAt(value, i, element));
            // A negative number would not survive the conversion to unsigned below.
            if (g < 0 || e < 0) continue;
            // Group 0x0010 and element 0x0020 give the key 0x00100020.
            if (options.tags.count(static_cast<std::uint32_t>(g) << 16 | static_cast<std::uint32_t>(e))) kept.push_back(i);
        }
    }
    std::vector<Frame> stack;
    // Writes the head of a struct array and pushes its frame in one step, so that output and stack
    // stay in agreement. The frame starts at element 0 with field -1, which makes the loop open
    // the first element's object.
    auto open = [&](const hvArray* array, int level, const std::vector<std::size_t>* keep) {
        openStruct(out, array, style, level, keep);
        stack.push_back(Frame{array, keep ? keep->size() : hst::rowsOf(array) * hst::colsOf(array), 0,
                              hst::fieldCount(array), -1, level, hst::fieldNumber(array, "Data"),
                              hst::fieldNumber(array, "Location"), keep});
    };
    open(value, indent, filterTop && !options.tags.empty() ? &kept : nullptr);
    // Each pass closes the array on top, closes an element, or writes one field, opening the
    // element first when needed. A nested struct array goes on top of the stack and is finished
    // before its parent continues.
    while (!stack.empty()) {
        Frame& top = stack.back();
        // Levels: the struct's keys at +1, its element objects at +2, their
        // fields at +3.
        if (top.field < 0) {
            if (top.element == top.elements) {
                // Skipped for an array without elements, which therefore prints as [].
                if (top.elements) style.newline(out, top.level + 1);
                out.put("]");
                style.newline(out, top.level);
                out.put("}");
                stack.pop_back();
                continue;
            }
            if (top.element) out.put(',');
            style.newline(out, top.level + 2);
            out.put('{');
            top.field = 0;
        }
        // An element just opened comes here as well, so a struct without fields prints {} for each
        // element.
        if (top.field == top.fields) {
            if (top.fields) style.newline(out, top.level + 2);
            out.put('}');
            ++top.element;
            top.field = -1;
            continue;
        }
        if (top.field) out.put(',');
        style.newline(out, top.level + 3);
        writeKey(out, style, hst::fieldName(top.array, top.field));
        const hvArray* child = hst::fieldAt(top.array, top.index(), top.field);
        int childLevel = top.level + 3;
        // Advanced before the child is opened: open may move the stack's storage, and the parent
        // must resume at the next field when the child's frame is gone.
        ++top.field;
        if (child && hst::classOf(child) == HV_CLASS_STRUCT) {
            open(child, childLevel, nullptr);  // invalidates `top`
        } else {
            std::size_t zeroTail = 0;
            // The field number has already moved on, hence the -1. Only a uint8 Data value with a
            // Location field beside it can have a zero tail.
            if (shortReads && child && top.field - 1 == top.data && top.location >= 0 &&
                hst::classOf(child) == HV_CLASS_UINT8) {
                // Location is read from the same element as the Data value, through index(), so
                // the pairing also holds in a filtered array.
                zeroTail = zeroTailOf(*shortReads, firstNumber(hst::fieldAt(top.array, top.index(), top.location)),
                                      hst::rowsOf(child) * hst::colsOf(child));
            }
            writeLeaf(out, child, style, options, zeroTail);
        }
    }
}

namespace {

// Inserts keep their type: text is quoted and numbers are bare, so a reader can tell "5" from 5.
void writeMessage(Out& out, const hst::Message& message, const Style& style) {
    out.put('{');
    writeKey(out, style, "id");
    writeJsonString(out, message.identifier);
    style.comma(out);
    writeKey(out, style, "inserts");
    out.put('[');
    for (std::size_t i = 0; i < message.inserts.size(); ++i) {
        if (i) style.comma(out);
        const msgkit::Insert& insert = message.inserts[i];
        if (insert.isText) {
            writeJsonString(out, insert.text);
        } else {
            out.put(std::to_string(insert.number));
        }
    }
    out.put(']');
    style.comma(out);
    writeKey(out, style, "text");
    writeJsonString(out, message.text);
    out.put('}');
}

}  // namespace

void writeCallJson(Out& out, std::string_view file, const hst::CallResult& result, const view::Assessment& assessment,
                   const JsonOptions& options) {
    Style style{options.pretty};
    out.put('{');
    style.newline(out, 1);
    writeKey(out, style, "file");
    writeJsonString(out, file);
    out.put(',');
    style.newline(out, 1);
    writeKey(out, style, "ok");
    out.put(result.ok ? "true" : "false");
    out.put(',');
    style.newline(out, 1);
    writeKey(out, style, "verdict");
    writeJsonString(out, view::verdictText(assessment.verdict));
    out.put(',');
    style.newline(out, 1);
    // The line for the next key has already been started, so the optional reason brings its own
    // comma and newline behind it.
    if (!assessment.reason.empty()) {
        writeKey(out, style, "reason");
        writeJsonString(out, assessment.reason);
        out.put(',');
        style.newline(out, 1);
    }
    writeKey(out, style, "notes");
    out.put('[');
    for (std::size_t i = 0; i < assessment.notes.size(); ++i) {
        if (i) style.comma(out);
        writeJsonString(out, assessment.notes[i]);
    }
    out.put("],");
    style.newline(out, 1);
    if (result.ok) {
        // The warnings tell which reads came short. Only the attributes are given this and the tag
        // filter; the description is written whole.
        ShortReads reads = shortReadsOf(result.warnings);
        writeKey(out, style, "attributes");
        writeValueJson(out, result.outputs[0].get(), options, 1, &reads, true);
        out.put(',');
        style.newline(out, 1);
        writeKey(out, style, "description");
        writeValueJson(out, result.outputs[1].get(), options, 1);
    } else {
        // The error stands in place of both outputs, which are not touched when the call failed.
        // Warnings and console follow in either case.
        writeKey(out, style, "error");
        writeMessage(out, result.error, style);
    }
    out.put(',');
    style.newline(out, 1);
    writeKey(out, style, "warnings");
    out.put('[');
    for (std::size_t i = 0; i < result.warnings.size(); ++i) {
        if (i) out.put(',');
        style.newline(out, 2);
        writeMessage(out, result.warnings[i], style);
    }
    if (!result.warnings.empty()) style.newline(out, 1);
    out.put("],");
    style.newline(out, 1);
    writeKey(out, style, "console");
    out.put('[');
    // Console text as lines, each with its line feed, so that joining them
    // gives back the text exactly.
    std::string_view console = result.console;
    bool first = true;
    while (!console.empty()) {
        std::size_t end = console.find('\n');
        // The line feed stays with its line: "a\nb" gives the two strings "a\n" and "b", and a
        // last line without one is kept as it is.
        end = end == std::string_view::npos ? console.size() : end + 1;
        if (!first) out.put(',');
        style.newline(out, 2);
        writeJsonString(out, console.substr(0, end));
        console.remove_prefix(end);
        first = false;
    }
    // Without console text the brackets stay together as [].
    if (!first) style.newline(out, 1);
    out.put(']');
    style.newline(out, 0);
    out.put("}\n");
}

}  // namespace cli
