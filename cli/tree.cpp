#include "cli/tree.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "view/view.h"

namespace cli {
using namespace view;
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
    // Width 0 means no limit. At width 90 the column is 36 - 10 = 26; at 80 it reaches 16 and
    // stays there for anything narrower.
    if (width == 0 || width >= 100) return keywordColumn;
    std::size_t narrowing = 100 - width;
    return narrowing + 16 < keywordColumn ? keywordColumn - narrowing : 16;
}
// Caps that hold even when lines are not cut: a preview shows the first
// bytes or values of a value, never all of a gigabyte, and a name from a
// dictionary or a file never more than a line's worth.
const std::size_t maxHexBytes = 32;
const std::size_t maxNumbers = 256;
const std::size_t maxTextBytes = 1024;
const std::size_t maxNameColumns = 160;
// Three bytes but one column in displayWidth, which is why the cuts below reserve one column for
// it.
const char* const ellipsis = "\xE2\x80\xA6";

// Painter adds these after the widths have been measured, since displayWidth would count the bytes
// of an escape sequence as columns.
const char* const colorTag = "\x1b[36m";
const char* const colorItemTag = "\x1b[35m";
const char* const colorVR = "\x1b[33m";
const char* const colorKeyword = "\x1b[1m";
const char* const colorDim = "\x1b[2m";
const char* const colorValue = "\x1b[32m";
const char* const colorReset = "\x1b[0m";

// Cuts text to `columns` display columns (code points).
std::string cutToColumns(const std::string& text, std::size_t columns) {
    return std::string(headColumns(text, columns));
}

// The pieces of a value, kept from line to line so that their room is
// reused: the first `count` of `items`.
struct Pieces {
    std::vector<std::string> items;
    std::size_t count = 0;
    std::string& add() {
        if (count == items.size()) items.emplace_back();
        std::string& piece = items[count++];
        piece.clear();
        return piece;
    }
};

// Appends the pieces joined with `separator`, then `suffix`, within
// `budget` columns: pieces that do not fit are dropped (whole, where one
// fits at all) and an ellipsis marks the cut. `complete` says whether the
// pieces are all there are; when they are not, `cutSuffix` (if any) takes
// the place of `suffix`.
void fit(std::string& out, const Pieces& pieces, const char* separator, std::string suffix, std::size_t budget,
         bool complete, const std::string& cutSuffix = "") {
    if (!complete && !cutSuffix.empty()) suffix = cutSuffix;
    if (budget == 0) {
        // Nothing is cut: the pieces go straight out.
        for (std::size_t i = 0; i < pieces.count; ++i) {
            if (i) out += separator;
            out += pieces.items[i];
        }
        if (!complete) out += ellipsis;
        out += suffix;
        return;
    }
    std::string joined;
    for (std::size_t i = 0; i < pieces.count; ++i) {
        if (i) joined += separator;
        joined += pieces.items[i];
    }
    std::size_t suffixWidth = displayWidth(suffix);
    // Too narrow for the suffix and a character of the value: value only.
    if (suffixWidth + 2 > budget) {
        suffix.clear();
        suffixWidth = 0;
    }
    if (displayWidth(joined) + suffixWidth + (complete ? 0 : 1) <= budget) {
        out += joined;
        if (!complete) out += ellipsis;
        out += suffix;
        return;
    }
    if (!cutSuffix.empty() && suffix != cutSuffix && displayWidth(cutSuffix) + 2 <= budget) {
        suffix = cutSuffix;
        suffixWidth = displayWidth(suffix);
    }
    std::size_t room = budget > suffixWidth + 1 ? budget - suffixWidth - 1 : 0;
    std::string kept;
    if (pieces.count > 1) {
        for (std::size_t i = 0; i < pieces.count; ++i) {
            std::string next = kept + (i ? separator : "") + pieces.items[i];
            if (displayWidth(next) > room) break;
            kept = next;
        }
    }
    if (kept.empty()) kept = cutToColumns(joined, room);
    out += kept;
    out += ellipsis;
    out += suffix;
}

// One piece.
void fit(std::string& out, std::string_view text, std::string suffix, std::size_t budget) {
    Pieces one;
    one.add() = text;
    fit(out, one, "", std::move(suffix), budget, true);
}

// Cuts text to `columns` columns (0: the fixed cap only) with an ellipsis.
void fitName(std::string& text, std::size_t columns) {
    std::size_t cap = columns && columns < maxNameColumns ? columns : maxNameColumns;
    // The byte count is tested first because it is cheap and never less than the column count: if
    // the bytes fit, so do the columns.
    if (text.size() <= cap || displayWidth(text) <= cap) return;
    // One column is left for the ellipsis; with a cap of 1 the ellipsis is all that remains.
    text.resize(headColumns(text, cap > 1 ? cap - 1 : 0).size());
    text += ellipsis;
}

void appendSize(std::string& out, std::size_t size) {
    appendUnsigned(out, size);
    out += size == 1 ? " byte" : " bytes";
}

std::string sizeText(std::size_t size) {
    std::string text;
    appendSize(text, size);
    return text;
}

// In the tree a byte that does not decode shows as \xNN; values are split
// before they are decoded, so the escape's backslash separates nothing.
void appendByteEscape(std::string& out, std::uint8_t byte) {
    const char digits[] = "0123456789ABCDEF";
    char escaped[] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
    out.append(escaped, sizeof escaped);
}

}  // namespace

std::size_t valueMultiplicity(std::string_view vr, const std::uint8_t* bytes, std::size_t size, std::size_t missing) {
    if (size == 0 || !bytes) return 0;
    std::size_t numberSize = 0;
    switch (valueKind(vr, numberSize)) {
    case ValueKind::splitText: {
        // The zeros the file never delivered hold no backslash.
        std::size_t held = size - missing;
        std::size_t count = 1;
        for (const void* at = bytes; (at = std::memchr(at, '\\', held - (static_cast<const std::uint8_t*>(at) - bytes)));) {
            ++count;
            at = static_cast<const std::uint8_t*>(at) + 1;
        }
        return count;
    }
    case ValueKind::number: return size / numberSize;
    default: return 1;
    }
}

namespace {

// What a preview reuses from one line to the next.
struct PreviewScratch {
    std::vector<std::string> values;
    Pieces pieces;
};

void appendPreview(std::string& out, PreviewScratch& scratch, std::string_view vr, const std::uint8_t* bytes,
                   std::size_t size, bool littleEndian, std::size_t budget, const Charset* charset,
                   std::size_t missing) {
    if (size == 0 || !bytes) return;
    std::size_t numberSize = 0;
    ValueKind kind = valueKind(vr, numberSize);
    Pieces& pieces = scratch.pieces;
    pieces.count = 0;
    // Only what the file held is looked at; the zeros behind it (a value
    // declared far longer than the file) are described, never scanned.
    std::size_t held = missing < size ? size - missing : 0;
    std::string undelivered = missing ? " (" + std::to_string(held) + " of " + sizeText(size) + " in the file)" : "";
    if (missing && held == 0) return fit(out, std::string_view(undelivered).substr(1), "", budget);
    switch (kind) {
    case ValueKind::splitText: {
        std::size_t end = held < maxTextBytes ? held : maxTextBytes;
        std::size_t count = textValuesInto(scratch.values, vr, bytes, end, charset, appendByteEscape);
        for (std::size_t i = 0; i < count; ++i) {
            std::string& piece = pieces.add();
            appendSafe(piece, trimText(scratch.values[i], true));
            // Empty trailing component groups are not shown.
            while (vr == "PN" && !piece.empty() && piece.back() == '=') piece.pop_back();
            if (piece.empty() && count > 1) piece = "\"\"";
            if (vr == "UI" && !piece.empty()) {
                if (std::string_view name = uidName(piece); !name.empty()) {
                    piece += " (";
                    appendSafe(piece, name);
                    piece += ')';
                }
            }
        }
        if (pieces.count == 1 && pieces.items[0].empty() && !missing) return;
        return fit(out, pieces, " | ", undelivered, budget, end == held);
    }
    case ValueKind::wholeText: {
        std::size_t end = held < maxTextBytes ? held : maxTextBytes;
        textValuesInto(scratch.values, vr, bytes, end, charset, appendByteEscape);
        appendSafe(pieces.add(), scratch.values[0]);
        return fit(out, pieces, "", undelivered, budget, end == held);
    }
    case ValueKind::number: {
        std::size_t count = size / numberSize;
        std::size_t heldCount = held / numberSize;
        std::size_t shown = heldCount < maxNumbers ? heldCount : maxNumbers;
        // At least two columns a value: no need to decode more than fit.
        if (budget && shown > budget / 2 + 1) shown = budget / 2 + 1;
        for (std::size_t i = 0; i < shown; ++i) appendNumber(pieces.add(), vr, bytes + i * numberSize, littleEndian);
        if (missing) return fit(out, pieces, " | ", undelivered, budget, shown == heldCount);
        std::string rest = size % numberSize ? " +" + sizeText(size % numberSize) : "";
        // The count shows only where the numbers are cut.
        if (budget == 0 && shown == count) return fit(out, pieces, " | ", rest, 0, true);
        std::string counted = " (" + std::to_string(count) + " values" + (rest.empty() ? "" : "," + rest) + ")";
        return fit(out, pieces, " | ", rest, budget, shown == count, counted);
    }
    case ValueKind::bytes:
        break;
    }
    std::size_t shown = held < maxHexBytes ? held : maxHexBytes;
    const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < shown; ++i) {
        std::string& piece = pieces.add();
        piece += digits[bytes[i] >> 4];
        piece += digits[bytes[i] & 0xF];
    }
    if (missing) return fit(out, pieces, " ", undelivered, budget, shown == held);
    std::string suffix = " (";
    appendSize(suffix, size);
    suffix += ')';
    return fit(out, pieces, " ", suffix, budget, shown == size);
}

}  // namespace

std::string previewValue(std::string_view vr, const std::uint8_t* bytes, std::size_t size, bool littleEndian,
                         std::size_t budget, const Charset* charset, std::size_t missing) {
    std::string out;
    PreviewScratch scratch;
    appendPreview(out, scratch, vr, bytes, size, littleEndian, budget, charset, missing);
    return out;
}

namespace {

// A line under pixel data asked for by frame.
struct FrameEntry {
    std::string label;
    std::uint32_t size = 0;
    bool inFile = true;
};

struct Painter {
    bool color;
    void paint(std::string& line, const char* code, std::string_view text) const {
        // Empty text gets no escape codes, so nothing invisible is left on the line.
        if (color && !text.empty()) {
            line += code;
            line += text;
            line += colorReset;
        } else {
            line += text;
        }
    }
};

// Writes a line into room the sink gave (Out::room), colour codes as the
// painter would add them.
struct Emitter {
    char* start;
    bool color;
    char* at = start;
    void put(char c) { *at++ = c; }
    void text(std::string_view t) {
        std::memcpy(at, t.data(), t.size());
        at += t.size();
    }
    void spaces(std::size_t n) {
        std::memset(at, ' ', n);
        at += n;
    }
    void paint(const char* code, std::string_view t) {
        if (color && !t.empty()) {
            text(code);
            text(t);
            text(colorReset);
        } else {
            text(t);
        }
    }
    std::size_t written() const { return static_cast<std::size_t>(at - start); }
};

void appendIndent(std::string& line, int depth) {
    int shown = depth < maxIndentDepth ? depth : maxIndentDepth;
    // Depth 32 gives 64 blanks; depth 40 gives the same 64, followed by "[40] ".
    line.append(2 * static_cast<std::size_t>(shown), ' ');
    if (depth > maxIndentDepth) {
        line += '[';
        appendUnsigned(line, static_cast<std::uint64_t>(depth));
        line += "] ";
    }
}

std::string padRight(const std::string& text, std::size_t width) {
    std::size_t w = displayWidth(text);
    return w >= width ? text : text + std::string(width - w, ' ');
}

std::string padLeft(const std::string& text, std::size_t width) {
    // Counts bytes, not columns, which is the same thing for the plain ASCII sizes it is given.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

void writeDescription(Out& out, const hvArray* description, const Painter& painter) {
    std::string line = "--";
    // Without a usable description the line is still written, as a bare "--".
    if (description && hst::classOf(description) == HV_CLASS_STRUCT && hst::rowsOf(description) * hst::colsOf(description) > 0) {
        int fields = hst::fieldCount(description);
        for (int f = 0; f < fields; ++f) {
            std::string value = textAt(description, 0, f);
            line += f ? ", " : " ";
            appendSafe(line, hst::fieldName(description, f));
            line += ' ';
            std::string shown = value.empty() ? "\"\"" : safeText(value);
            if (std::strcmp(hst::fieldName(description, f), "Txfr") == 0) {
                // The lookup uses the value as stored, not the escaped text meant for display.
                if (std::string_view name = uidName(value); !name.empty()) {
                    shown += " (";
                    shown += name;
                    shown += ')';
                }
            }
            painter.paint(line, colorValue, shown);
        }
    }
    line += '\n';
    out.put(line);
}

// The keyword column: an item's number, a private element's name or
// creator, the dictionary's keyword (`found`, already safe to show).
void appendKeyword(std::string& keyword, const Element& e, const std::string& found) {
    if (e.isItem) {
        keyword += found.empty() ? std::string_view("Item") : std::string_view(found);
        keyword += " #";
        appendUnsigned(keyword, e.itemNumber);
    } else if (e.creatorElement) {
        keyword = "PrivateCreator";
    } else if (!e.privateEntry.name.empty()) {
        keyword += '[';
        appendSafe(keyword, e.privateEntry.name);
        keyword += ']';
    } else if (!e.creator.empty()) {
        keyword = "(private: ";
        appendSafe(keyword, e.creator);
        keyword += ')';
    } else if (!found.empty()) {
        keyword += found;
    } else {
        keyword = e.group & 1 ? "(private)" : "(unknown)";
    }
}

// The length and offset column: "length @offset", the length right-aligned.
// Returns the width of "@offset".
std::size_t appendPosition(std::string& position, const Element& e) {
    char text[64];
    char* end = text + 9;
    char* digits = end;
    if (e.length == 4294967295.0) {
        std::memcpy(text, "undefined", 9);
        digits = text;
    } else {
        char number[24];
        char* last = std::to_chars(number, number + sizeof number, static_cast<std::uint64_t>(e.length)).ptr;
        auto n = static_cast<std::size_t>(last - number);
        if (n > 9) {
            digits = text;
            end = text + n;
        } else {
            digits = end - n;
        }
        std::memset(text, ' ', static_cast<std::size_t>(digits - text));
        std::memcpy(digits, number, n);
    }
    *end++ = ' ';
    *end++ = '@';
    char* offset = end;
    end = std::to_chars(end, text + sizeof text, static_cast<std::uint64_t>(e.location)).ptr;
    position.append(text, static_cast<std::size_t>(end - text));
    return static_cast<std::size_t>(end - offset) + 1;
}

// The value column of a sequence (its item count, `items`) or of pixel data
// asked for by frame (the frames as asked, with `entries` set to the lines
// to list under it); else the value's preview. `missing`: the zeros behind
// what the file held.
void valueText(std::string& out, PreviewScratch& scratch, const Element& e, std::size_t items, std::size_t missing,
               const TreeOptions& options, std::size_t budget, std::vector<FrameEntry>& entries, bool& showEntries) {
    if (e.children) {
        if (!e.isItem) {
            appendUnsigned(out, items);
            out += items == 1 ? " item" : " items";
        }
        return;
    }
    const std::uint8_t* bytes = e.bytes.data;
    std::size_t size = e.bytes.size;
    if (!bytes) return;
    const FrameRequest* frames = options.frames;
    bool pixels = e.depth == 0 && e.group == 0x7FE0 && e.element == 0x0010 && frames && !frames->asked.empty();
    if (!pixels) return appendPreview(out, scratch, e.vr, bytes, size, e.little, budget, e.charset, missing);
    std::optional<std::vector<std::uint32_t>> walked = walkEntries(bytes, size, options.machineLittle);
    if (!walked) walked = walkEntries(bytes, size, !options.machineLittle);
    std::size_t asked = frames->asked.size();
    std::string count = std::to_string(asked) + (asked == 1 ? " frame" : " frames");
    showEntries = true;
    entries.clear();
    if (walked && walked->size() - 1 == frames->called.size()) {
        // One fragment a frame: each frame asked is the fragment of its place.
        for (std::size_t i = 0; i < asked; ++i) {
            double n = frames->asked[i];
            FrameEntry entry{"frame " + frameNumberText(n), (*walked)[1 + frames->order[i]],
                             frameInFile(n, options.framesInFile)};
            entries.push_back(entry);
        }
        out += count + ": " + frameListText(*frames);
        return;
    }
    if (walked) {
        // Frames of several fragments cannot be told apart in what came back.
        for (std::size_t n = 0; n < walked->size(); ++n) {
            entries.push_back({"[" + std::to_string(n) + "] " + (n == 0 ? "offset table" : "fragment"), (*walked)[n],
                               true});
        }
        out += std::to_string(walked->size() - 1) + " fragments for the " + std::to_string(frames->called.size()) +
               " distinct frames of " + frameListText(*frames);
        return;
    }
    showEntries = false;
    std::string value = count;
    std::size_t n = frames->called.size();
    if (size % n == 0) {
        value += " of " + sizeText(size / n);
    } else {
        value += " in " + sizeText(size) + ", not equal slices";
    }
    out += value + ": " + frameListText(*frames);
}

// The lines under pixel data asked for by frame: one per entry, its size.
void writeEntries(Out& out, const std::vector<FrameEntry>& entries, int depth, const Painter& painter) {
    for (const FrameEntry& entry : entries) {
        std::string entryLine;
        appendIndent(entryLine, depth + 1);
        painter.paint(entryLine, colorDim,
                      padRight(entry.label, 20) + " " +
                          padLeft(entry.inFile ? sizeText(entry.size) : std::string("not in the file"), 16));
        entryLine += '\n';
        out.put(entryLine);
    }
}

// Writes one element's line (and its entry lines). The buffers are reused
// from line to line, so that a line costs no allocation.
struct LineWriter {
    const TreeOptions& options;
    const Keywords& keywords;
    Painter painter;
    std::string line, keyword, vrShown, value, position, tag, vm, cut;
    PreviewScratch scratch;
    std::vector<FrameEntry> entries;
    // The keywords shown so far, escaped for a terminal once. Only named
    // tags are kept, so a file of a million private tags adds nothing.
    std::unordered_map<std::uint32_t, std::string> keywordCache;

    LineWriter(const TreeOptions& o, const Keywords& k) : options(o), keywords(k), painter{o.color} {}

    const std::string& keywordOf(const Element& e) {
        std::uint32_t key = std::uint32_t(e.group) << 16 | e.element;
        auto cached = keywordCache.find(key);
        if (cached != keywordCache.end()) return cached->second;
        const std::string& found = keywords.find(e.group, e.element);
        if (found.empty()) return found;
        std::string& shown = keywordCache[key];
        appendSafe(shown, found);
        return shown;
    }

    // `items`: of a sequence, its item count.
    void write(Out& out, const Element& e, std::size_t items, std::size_t missing) {
        line.clear();
        appendIndent(line, e.depth);
        std::size_t indentWidth = line.size();
        keyword.clear();
        appendKeyword(keyword, e, keywordOf(e));
        vrShown.clear();
        if (e.vr.empty()) {
            vrShown = "--";
        } else {
            // A public element stored as UN and read by its dictionary VR.
            if (e.fromDictionary) vrShown = "UN:";
            appendSafe(vrShown, e.vr);
        }
        position.clear();
        std::size_t offsetWidth = appendPosition(position, e);
        std::size_t offsetPad = offsetWidth < 10 ? 10 - offsetWidth : 1;
        bool countable = options.values && !e.children && e.group != 0xFFFE && e.bytes.data;
        vm.clear();
        if (countable) {
            char text[32] = "VM ";
            char* end = std::to_chars(text + 3, text + sizeof text,
                                      valueMultiplicity(e.vr, e.bytes.data, e.bytes.size, missing)).ptr;
            vm.assign(text, static_cast<std::size_t>(end - text));
        }
        std::size_t vmWidth = vm.empty() ? 0 : vm.size() + 2;
        // A name gets what is left of the line beside the fixed columns and
        // a few columns of value.
        std::size_t vrWidth = displayWidth(vrShown);
        if (options.width) {
            std::size_t fixedWidth = indentWidth + 12 + vrWidth + 1 + 1 + position.size() + offsetPad + vmWidth + 6;
            fitName(keyword, options.width > fixedWidth + 8 ? options.width - fixedWidth : 8);
        } else {
            fitName(keyword, 0);
        }
        std::size_t keywordWidth = displayWidth(keyword);
        // Columns: the keyword is padded so that lengths line up, less where
        // a narrow width would leave too little room for the value.
        std::size_t column = keywordColumnFor(options.width);
        column = column > indentWidth ? column - indentWidth : 0;
        std::size_t padding = column > keywordWidth ? column - keywordWidth : 0;
        auto fixedWidth = [&] { return indentWidth + 12 + vrWidth + 1 + keywordWidth + 1 + position.size() + offsetPad; };
        auto budgetLeft = [&] {
            std::size_t used = fixedWidth() + padding + vmWidth;
            return options.width > used + 2 ? options.width - used : 2;
        };
        bool showEntries = false;
        std::size_t budget = 0;
        value.clear();
        if (options.values) {
            valueText(value, scratch, e, items, missing, options, 0, entries, showEntries);
            if (options.width) {
                budget = budgetLeft();
                std::size_t need = displayWidth(value);
                // A value that fits whole once the keyword column gives up
                // its padding, the length and the offset theirs, and the
                // keyword its tail (down to 10 columns) gets that room; one
                // that would not fit even so is cut, and the columns stay
                // aligned.
                std::size_t keywordSpare = keywordWidth > 10 ? keywordWidth - 10 : 0;
                std::size_t lengthPad = position.find_first_not_of(' ');
                if (need > budget && need <= budget + padding + (offsetPad - 1) + lengthPad + keywordSpare) {
                    std::size_t deficit = need - budget;
                    std::size_t given = std::min(padding, deficit);
                    padding -= given;
                    deficit -= given;
                    given = std::min(offsetPad - 1, deficit);
                    offsetPad -= given;
                    deficit -= given;
                    given = std::min(lengthPad, deficit);
                    position.erase(0, given);
                    deficit -= given;
                    if (deficit) {
                        fitName(keyword, keywordWidth - deficit);
                        keywordWidth = displayWidth(keyword);
                    }
                    budget = budgetLeft();
                }
                if (need > budget) {
                    value.clear();
                    valueText(value, scratch, e, items, missing, options, budget, entries, showEntries);
                }
            }
        }
        tag.clear();
        appendTag(tag, e.group, e.element);
        std::string_view shownValue = value;
        if (options.values && !value.empty() && options.width) {
            cut.clear();
            fit(cut, value, "", budget);
            shownValue = cut;
        }
        // The line is assembled where it goes: its pieces, their padding and
        // at most seven colour codes with their resets.
        std::size_t most = line.size() + tag.size() + vrShown.size() + keyword.size() + padding + position.size() +
                           offsetPad + vm.size() + shownValue.size() + 8 + 7 * 16;
        Emitter at{out.room(most), painter.color};
        at.text(line);
        at.paint(e.group == 0xFFFE ? colorItemTag : colorTag, tag);
        at.put(' ');
        at.paint(colorVR, vrShown);
        at.put(' ');
        at.paint(colorKeyword, keyword);
        at.spaces(padding + 1);
        at.paint(colorDim, position);
        if (options.values) {
            if (!vm.empty() || !shownValue.empty()) at.spaces(offsetPad);
            if (!vm.empty()) {
                at.paint(colorDim, vm);
                if (!shownValue.empty()) at.spaces(2);
            }
            at.paint(colorValue, shownValue);
        }
        at.put('\n');
        out.commit(at.written());
        if (showEntries) writeEntries(out, entries, e.depth, painter);
    }
};

}  // namespace

void writeTree(Out& out, const hvArray* attributes, const hvArray* description, const Keywords& keywords,
               const TreeOptions& options, const ShortReads& shortReads) {
    Cursor cursor(attributes, implicitDataSet(description), &keywords, &shortReads);
    cursor.takePixelDataFrom(options.pixelSource);
    LineWriter lines(options, keywords);
    // The depth of the element a --tag filter picked, while the walk is
    // inside it; -1 otherwise.
    int matchDepth = options.tags.empty() ? 0 : -1;
    while (const Element* at = cursor.next()) {
        const Element& e = *at;
        if (matchDepth > e.depth || (matchDepth == e.depth && !options.tags.empty())) matchDepth = -1;
        if (matchDepth < 0 && options.tags.count(std::uint32_t(e.group) << 16 | e.element)) matchDepth = e.depth;
        bool withinDepth = !options.maxDepth || e.depth <= *options.maxDepth;
        // Of a value the file ended inside of, only what it held is ever
        // looked at; the zeros behind it are described.
        if (matchDepth >= 0 && withinDepth) {
            std::size_t items = e.children && !e.isItem && options.values ? cursor.itemCount(e.children) : 0;
            lines.write(out, e, items, e.bytes.size - e.held);
        }
        if (e.children && options.maxDepth && e.depth + 1 > *options.maxDepth) cursor.skipChildren();
    }
    writeDescription(out, description, lines.painter);
}

namespace {

// One value a line: text trimmed of its padding and decoded, each number,
// or the held bytes as hexadecimal digits.
void writeValueLines(Out& out, const Element& e, const std::string& prefix, std::string& line) {
    std::size_t numberSize = 0;
    ValueKind kind = valueKind(e.vr, numberSize);
    const std::uint8_t* bytes = e.bytes.data;
    std::size_t held = bytes ? e.held : 0;
    auto put = [&]() {
        line += '\n';
        out.put(line);
        line = prefix;
    };
    line = prefix;
    if (held == 0) {
        put();
    } else if (kind == ValueKind::splitText || kind == ValueKind::wholeText) {
        for (const std::string& value : textValues(e.vr, bytes, held, e.charset, appendByteEscape)) {
            appendSafe(line, trimText(value, kind == ValueKind::splitText));
            put();
        }
    } else if (kind == ValueKind::number) {
        for (std::size_t i = 0; i + numberSize <= held; i += numberSize) {
            appendNumber(line, e.vr, bytes + i, e.little);
            put();
        }
    } else {
        static const char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < held; ++i) {
            line += digits[bytes[i] >> 4];
            line += digits[bytes[i] & 0xF];
            if (line.size() >= (1u << 20)) {
                out.put(line);
                line.clear();
            }
        }
        put();
    }
}

}  // namespace

void writeValues(Out& out, const hvArray* attributes, const hvArray* description, const Keywords& keywords,
                 const TreeOptions& options, const ShortReads& shortReads, const std::string& prefix) {
    Cursor cursor(attributes, implicitDataSet(description), &keywords, &shortReads);
    std::string line;
    while (const Element* at = cursor.next()) {
        const Element& e = *at;
        bool withinDepth = !options.maxDepth || e.depth <= *options.maxDepth;
        if (withinDepth && !e.children && e.group != 0xFFFE &&
            options.tags.count(std::uint32_t(e.group) << 16 | e.element)) {
            writeValueLines(out, e, prefix, line);
        }
        if (e.children && options.maxDepth && e.depth + 1 > *options.maxDepth) cursor.skipChildren();
    }
}

}  // namespace cli
