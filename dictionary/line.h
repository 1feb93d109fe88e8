// The dictionary's line grammar, shared by the module's loader and the
// command-line host's keyword reader so the two cannot drift: how the text
// splits into pieces, and what one piece says. Depends on nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

// A line is read as at most 149 characters (a 150-byte buffer with its NUL);
// a longer line goes on as further pieces, each a line of its own.
const std::size_t dictionaryPieceMax = 149;

// The length of the piece that starts at `text`, of which `available`
// characters are at hand: through the first line feed within the first 149
// characters, else 149; 0 when fewer than 149 are at hand and none of them
// is a line feed (the piece may go on: read more, or take the rest at the
// end of the text).
std::size_t dictionaryPieceLength(const char* text, std::size_t available);

struct DictionaryField {
    const char* text;
    std::size_t length;  // the whole field; readers cut it to what they keep
};

// "(gggg,eeee)" then VR, name and VM, separated by white space. A half of
// the tag may be two hex digits and "xx" (a range); its value is then that
// of the two digits. Fields the line does not supply are empty.
struct DictionaryEntryLine {
    std::uint16_t group;
    std::uint16_t element;
    bool groupRange;    // groups (group << 8) + 00, 02, ... FE
    bool elementRange;  // without groupRange: elements (element << 8) + 00 ... FE
    DictionaryField vr;
    DictionaryField name;
    DictionaryField vm;
};

// True when the piece is an entry line: its tag part is well formed. So "#"
// comments, empty lines, blank-led lines and further pieces of long lines
// are not. The text ends at a NUL, as it would for the C library's scan.
bool scanDictionaryLine(const char* piece, std::size_t length, DictionaryEntryLine* line);
