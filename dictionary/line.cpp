// The dictionary's line grammar (declared in dictionary.h).
#include "dictionary/dictionary.h"

#include <cstring>

namespace {

// A line is read as at most 149 characters (a 150-byte buffer with its NUL);
// a longer line goes on as further pieces, each a line of its own.
const std::size_t dictionaryPieceMax = 149;

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Four hexadecimal digits, or two and "xx" (a range; the value is then that
// of the two digits, as a hexadecimal read that stops at the "x" gives).
bool readTagText(const char* text, std::uint16_t* value, bool* range) {
    const int d0 = hexDigit(text[0]);
    const int d1 = hexDigit(text[1]);
    if (d0 < 0 || d1 < 0) return false;
    if (text[2] == 'x' && text[3] == 'x') {
        *value = static_cast<std::uint16_t>(d0 << 4 | d1);
        *range = true;
        return true;
    }
    const int d2 = hexDigit(text[2]);
    const int d3 = hexDigit(text[3]);
    if (d2 < 0 || d3 < 0) return false;
    *value = static_cast<std::uint16_t>(d0 << 12 | d1 << 8 | d2 << 4 | d3);
    *range = false;
    return true;
}

// One white-space separator (any run, or none) and a %s field: the run of
// characters up to the next white space.
bool readField(const char** cursor, const char* end, DictionaryField* field) {
    const char* p = *cursor;
    while (p < end && isSpace(*p)) ++p;
    if (p == end) return false;
    const char* start = p;
    while (p < end && !isSpace(*p)) ++p;
    field->text = start;
    field->length = static_cast<std::size_t>(p - start);
    *cursor = p;
    return true;
}

}  // namespace

std::size_t dictionaryPieceLength(const char* text, std::size_t available) {
    const std::size_t window = available < dictionaryPieceMax ? available : dictionaryPieceMax;
    if (const void* lineFeed = std::memchr(text, '\n', window)) {
        return static_cast<std::size_t>(static_cast<const char*>(lineFeed) - text) + 1;
    }
    return available >= dictionaryPieceMax ? dictionaryPieceMax : 0;
}

bool scanDictionaryLine(const char* piece, std::size_t length, DictionaryEntryLine* line) {
    const void* nul = std::memchr(piece, '\0', length);
    const char* end = nul ? static_cast<const char*>(nul) : piece + length;
    if (end - piece < 11) return false;
    if (piece[0] != '(' || piece[5] != ',' || piece[10] != ')') return false;
    if (!readTagText(piece + 1, &line->group, &line->groupRange)) return false;
    if (!readTagText(piece + 6, &line->element, &line->elementRange)) return false;
    line->vr = DictionaryField{"", 0};
    line->name = DictionaryField{"", 0};
    line->vm = DictionaryField{"", 0};
    const char* cursor = piece + 11;
    if (readField(&cursor, end, &line->vr) && readField(&cursor, end, &line->name)) {
        readField(&cursor, end, &line->vm);
    }
    return true;
}
