// What the module's output means, worked out once for every front (the
// tree, the DICOM JSON writer, pictures, the Python package and the index):
// the fields of the attribute struct arrays, what each VR holds, binary
// numbers, the VR a front shows, text decoded by the data set's character
// set, names from the dictionaries, and the verdict on a file. It reads only
// the host's arrays; the dictionary's line grammar and the transfer-syntax
// rows are the module's own, linked in rather than copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/program/program.h"

namespace view {

// ---------------------------------------------------------------------------
// Fields of the attribute struct arrays

// Field numbers of one attribute struct array, looked up once by name (-1
// for a field it lacks).
struct AttrFields {
    int group, element, vr, length, data, location, little;
    explicit AttrFields(const hvArray* array);
};

// Field `field` of element `index`: its first double (0 when unset, empty or
// not a double array), or its text ("" when not a char array).
double numberAt(const hvArray* array, std::size_t index, int field);
std::string textAt(const hvArray* array, std::size_t index, int field);

// The bytes of a uint8 array (none for any other value).
struct Bytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    explicit operator bool() const { return data != nullptr; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};
Bytes bytesOf(const hvArray* value);

// What the file held of a value the file ended inside of: such a value
// comes back at its declared size, zeros behind what the file held, and the
// call's shortImport warnings say where. A front looks at the bytes held
// only, so that a value declared at gigabytes costs nothing to show.
// (file position of the read, bytes requested) -> bytes obtained.
using ShortReads = std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>;
ShortReads shortReadsOf(const std::vector<hst::Message>& warnings);
// The zeros behind the delivered bytes of a value of `size` bytes whose
// element begins at `location`: 0 unless its read came short.
std::size_t zeroTailOf(const ShortReads& reads, double location, std::size_t size);

// ---------------------------------------------------------------------------
// The VR table

enum class ValueKind {
    splitText,  // values separated by backslashes (AE, CS, DS, LO, PN, UI, ...)
    wholeText,  // one value that may hold backslashes (LT, ST, UT, UR)
    number,     // binary numbers of a fixed size (US, SS, FL, AT, ...)
    bytes,      // anything else (OB, OW, OF, UN, ...)
};

enum class NumberType : std::uint8_t { none, unsignedInteger, signedInteger, real, tag };

struct VrInfo {
    ValueKind kind;
    // Numbers: the size of one; words of a binary VR (OW 2, OF 4, OD 8, ...):
    // the word's size, for byte order; 1 otherwise.
    std::uint8_t numberSize;
    NumberType number;      // of the numbers, or of a binary VR's words
    bool charset;           // characters follow the Specific Character Set
    std::uint8_t headerSize;  // bytes of an explicit-VR header in front of the value
};

// The row of a VR; VRs the table does not know are bytes with a 12-byte header.
const VrInfo& vrInfo(std::string_view vr);

inline ValueKind valueKind(std::string_view vr, std::size_t& numberSize) {
    const VrInfo& info = vrInfo(vr);
    numberSize = info.numberSize;
    return info.kind;
}
inline bool governedByCharset(std::string_view vr) { return vrInfo(vr).charset; }

// ---------------------------------------------------------------------------
// Numbers

std::uint64_t readUnsigned(const std::uint8_t* p, std::size_t size, bool little);
// One binary number of `vr` at p as a double (AT: group << 16 | element).
double readNumber(const VrInfo& info, const std::uint8_t* p, bool little);

void appendUnsigned(std::string& out, std::uint64_t value);
void appendSigned(std::string& out, std::int64_t value);
// The shortest text that reads back to the same number.
void appendReal(std::string& out, double value);
void appendReal(std::string& out, float value);
// (gggg,eeee)
void appendTag(std::string& out, std::uint16_t group, std::uint16_t element);
// One binary number of `vr` at p (AT as (gggg,eeee)).
void appendNumber(std::string& out, std::string_view vr, const std::uint8_t* p, bool little);

// Text with spaces (and NUL padding) taken off the end, and off the start
// when `leading`.
std::string_view trimText(std::string_view text, bool leading);

// ---------------------------------------------------------------------------
// Character sets

// Text values decoded by a data set's Specific Character Set (0008,0005),
// code extensions included, into UTF-8 through glibc's iconv.
class Charset {
public:
    // From the raw value of (0008,0005): terms separated by backslashes;
    // an empty first term is the default repertoire. Unknown terms are
    // taken as the default repertoire.
    static std::shared_ptr<const Charset> fromValue(std::string_view value);

    // UTF-8 text of a value of a VR whose characters the character set
    // governs (SH, LO, ST, LT, UC, UT, PN). Each byte that does not decode
    // is written as `undecodable` (U+FFFD by default); in the default
    // repertoire, bytes past ASCII are kept as they are (files without
    // (0008,0005) often hold UTF-8). In a person name, "^" and "=" return to
    // the first set as "\\" does in any value.
    void decode(const std::uint8_t* bytes, std::size_t size, bool personName, std::string& out,
                void (*undecodable)(std::string& out, std::uint8_t byte) = nullptr) const;

    // The offsets of the backslashes that separate values: every one but
    // those that are a byte of a double-byte character (JIS X 0208 and
    // 0212 in G0, the second byte of a GBK or GB18030 character).
    void delimiters(const std::uint8_t* bytes, std::size_t size, std::vector<std::size_t>& at) const;

    bool isDefault() const { return !extensions_ && !whole_ && initial_.g1 == Set::none && initial_.g0 == Set::ascii; }

    // The character sets, as decoding in one piece or switching by escape
    // sequence needs them.
    enum class Set : std::uint8_t {
        none, ascii, jisRoman, jisX0208, jisX0212, katakana, ksX1001, gb2312,
        latin1, latin2, latin3, latin4, cyrillic, arabic, greek, hebrew, latin5, latin9, thai
    };

private:
    struct State {
        Set g0 = Set::ascii;
        Set g1 = Set::none;
    };
    State initial_;
    bool extensions_ = false;          // ISO 2022 escape sequences honoured
    const char* whole_ = nullptr;      // iconv name when one code decodes all
};

// U+FFFD, for `undecodable`.
void appendReplacement(std::string& out, std::uint8_t byte);

// The values of a text element, split at its backslashes and then each
// decoded by `charset` where the VR's characters follow it (none: the
// default repertoire), so that no decoded character can split a value; each
// trimmed of padding (leading spaces kept in PN). Wholetext VRs give one
// value. Undecodable bytes as `undecodable` writes them (U+FFFD by default).
std::vector<std::string> textValues(std::string_view vr, const std::uint8_t* bytes, std::size_t size,
                                    const Charset* charset,
                                    void (*undecodable)(std::string& out, std::uint8_t byte) = nullptr);
// The same into the first entries of `values`, reusing their room (the
// vector grows as needed and never shrinks); returns how many values.
std::size_t textValuesInto(std::vector<std::string>& values, std::string_view vr, const std::uint8_t* bytes,
                           std::size_t size, const Charset* charset,
                           void (*undecodable)(std::string& out, std::uint8_t byte) = nullptr);

// ---------------------------------------------------------------------------
// Names

// The registry's name of a UID ("CT Image Storage"), or "".
std::string_view uidName(std::string_view uid);

struct PrivateName {
    std::string_view vr;  // as the private dictionary has it; may be "UN"
    std::string_view name;
};

// The private dictionary's entry for an element of a block reserved by
// `creator`, or an entry with an empty name.
PrivateName privateName(std::string_view creator, std::uint16_t group, std::uint16_t element);

// The registry's VR choices for a tag that has several ("US or SS"), or "".
std::string_view ambiguousVR(std::uint16_t group, std::uint16_t element);

// Keywords and VRs from the same dictionary file as the module's, read once
// (the module leaves Name empty for the elements of a file), with the
// module's own line grammar, so both see the same entries.
class Keywords {
public:
    // Reads the dictionary file, a regular file only (a FIFO or a device
    // is refused without waiting on it); false when it cannot be read,
    // which gives no names. Memory grows with the entries, not the file.
    bool load(const std::string& path);
    // From text, for tests.
    void parse(const std::string& text);
    // The name of the first line, in file order, that covers the tag, or "".
    const std::string& find(std::uint16_t group, std::uint16_t element) const;
    // The VR of that line, or "".
    const std::string& vrOf(std::uint16_t group, std::uint16_t element) const;
    std::size_t size() const { return exact_.size() + groupRanges_.size() + elementRanges_.size(); }
    // Every tag that find() names `keyword` (a range line gives each tag it
    // covers), for lookups by keyword; a pass over all entries.
    std::vector<std::uint32_t> tagsNamed(const std::string& keyword) const;

private:
    struct Entry {
        std::size_t line;
        std::string name;
        std::string vr;
    };
    const Entry* entryOf(std::uint16_t group, std::uint16_t element) const;
    // Scans the pieces of `text` and returns how much it used: all of it at
    // the end, else up to the last whole piece.
    std::size_t consume(const char* text, std::size_t size, bool atEnd);
    // Each kind of line indexed by what it fixes, so a lookup costs three
    // probes however many range lines there are; a repeated line keeps the
    // first.
    std::unordered_map<std::uint32_t, Entry> exact_;          // group << 16 | element
    std::unordered_map<std::uint32_t, Entry> groupRanges_;    // group's high byte << 16 | element
    std::unordered_map<std::uint32_t, Entry> elementRanges_;  // group << 8 | element's high byte
    std::size_t lines_ = 0;
};

// The dictionary at `path`, read once and again only when the file changes
// (size or modification time); null when it cannot be read. For hosts that
// call from one thread at a time (their lock held); the entries stay until
// the process ends, so a host that unloads its code leaves none behind to
// be destroyed.
const Keywords* cachedKeywords(const std::string& path);

// ---------------------------------------------------------------------------
// Transfer syntaxes

// What the module does with a transfer syntax UID, by the rows of its own
// table (first match by prefix).
enum class Syntax { known, byPrefix, unknown };
Syntax syntaxKind(std::string_view uid);

// ---------------------------------------------------------------------------
// Walking the elements with their data set's context

// The VR a front shows and decodes an element by: what the data set leaves
// open settled from it (US or SS by Pixel Representation in an implicit
// data set), a private element of unknown VR by its creator's dictionary
// entry (a creator element LO), and a public element stored as UN by the
// dictionary's VR (`fromDictionary` set). `pixelRepresentation` is asked
// only when the answer depends on it (-1: none).
struct SettleInput {
    std::uint16_t group = 0, element = 0;
    std::string_view storedVR;
    bool hasChildren = false;
    bool implicitVR = false;
    bool creatorElement = false;
    PrivateName privateEntry;
    const Keywords* keywords = nullptr;
};
std::string settleVR(const SettleInput& in, int (*pixelRepresentation)(void*), void* context, bool& fromDictionary);
// The same without a copy: the stored VR, a VR of the view's own tables or
// the dictionary's entry in `in.keywords`, each living as long as its owner.
std::string_view settledVR(const SettleInput& in, int (*pixelRepresentation)(void*), void* context,
                           bool& fromDictionary);

// Whether (gggg,eeee) is a private creator element, and the private block
// an element of a private group belongs to (0 when none).
bool isCreatorElement(std::uint16_t group, std::uint16_t element);
bool isPrivateGroup(std::uint16_t group);

// Bytes as valid UTF-8: UTF-8 sequences as they are, any other byte as the
// Latin-1 character of its value.
void appendUtf8OrLatin1(std::string& out, std::string_view bytes);

// One element as a front shows it.
struct Element {
    const hvArray* array = nullptr;  // the struct array it is a row of
    std::size_t index = 0;
    int depth = 0;                   // top-level elements are 0
    std::uint16_t group = 0, element = 0;
    double length = 0, location = 0;
    bool little = true;
    // Both in memory that outlives the walk: the result's, the view's own
    // tables or the keywords'.
    std::string_view storedVR;       // as the module gives it ("" or "na" for items)
    std::string_view vr;             // as shown and decoded (see settledVR())
    bool fromDictionary = false;     // a public element stored as UN, decoded by the dictionary's VR
    const hvArray* data = nullptr;
    const hvArray* children = nullptr;  // items or an item's elements
    Bytes bytes;
    std::size_t held = 0;            // of its bytes, those the file held (zeroTailOf)
    bool isItem = false;
    std::size_t itemNumber = 0;      // of an item: 1 for its array's first
    bool creatorElement = false;     // (gggg,0010-00FF) of a private group
    std::string_view creator;        // of a private element's block; "" when none
    PrivateName privateEntry;        // from the creator's private dictionary
    const Charset* charset = nullptr;  // for its text (none: default)
};

// A depth-first walk over an attribute struct array and its items, without
// recursion, keeping each data set's context: its character set, private
// creators and Pixel Representation. next() gives every element, items and
// delimiters included; skipChildren() after an element leaves its items out.
class Cursor {
public:
    // `keywords` (may be none) gives the dictionary's VR of a public element
    // stored as UN; `implicitVR` says how the data set was encoded;
    // `shortReads` (may be none), the call's, where values came short.
    Cursor(const hvArray* attributes, bool implicitVR, const Keywords* keywords,
           const ShortReads* shortReads = nullptr);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // For a walk over a call without the pixel flag, which keeps its
    // defined-length top-level sequences as sequences (with the flag the
    // module returns them as raw bytes) and ends before the pixel data: the
    // top level goes on with the elements of `attributes` (the call with the
    // flag) after the last one it gave.
    void takePixelDataFrom(const hvArray* attributes);

    // The next element, or none at the end. The element stays valid until
    // the next call.
    const Element* next();
    // Do not go into the children of the element just given.
    void skipChildren() { descend_ = false; }
    // Of the struct array `children` (an element's items), how many rows
    // are items (FFFE,E000).
    std::size_t itemCount(const hvArray* children);
    // How many struct arrays the walk finished just before the element
    // next() gave (or before its end).
    std::size_t closedSinceLast() const { return closed_; }

private:
    struct Creator {
        std::uint16_t group;
        std::uint8_t block;
        std::string text;  // trimmed, as stored
    };
    struct Level {
        const hvArray* array;
        AttrFields fields;
        std::size_t count, next;
        int depth;
        std::shared_ptr<const Charset> charset;
        std::vector<Creator> creators;
        int pixelRepresentation;  // -2: not looked for yet, -1: none
        std::size_t items;        // items met so far among this level's elements
    };
    int pixelRepresentation();
    static int pixelRepresentationOf(void* cursor);
    void settle(Level& level);
    // The field numbers of a struct array, looked up by name once for all
    // the arrays that share its names (almost every array of a call).
    const AttrFields& fieldsOf(const hvArray* array);
    std::vector<Level> stack_;
    AttrFields fields_{nullptr};
    const char* fieldsKey_ = nullptr;  // the name of field 0 of the arrays fields_ is of
    int fieldsCount_ = -1;
    const Keywords* keywords_;
    const ShortReads* shortReads_;
    const hvArray* pixelSource_ = nullptr;
    double lastTopLocation_ = -1;
    bool implicit_;
    bool descend_ = false;
    std::size_t closed_ = 0;
    Element current_;
};

// Whether a call's top level holds a sequence the module returned as raw
// bytes (VR SQ, a uint8 value): what the pixel flag does to a defined-length
// top-level sequence.
bool hasRawSequences(const hvArray* attributes);

// Whether the file description says the data set is implicit VR.
bool implicitDataSet(const hvArray* description);

// ---------------------------------------------------------------------------
// Verdicts

// What a file came to: read, read with warnings, probably not DICOM, or
// an error; and the plain-word notes on paths the module takes by rule
// rather than by what it found in the file. docs/verdicts.md states the
// rules.
enum class Verdict { read, readWithWarnings, notDicom, error };

struct Assessment {
    Verdict verdict = Verdict::read;
    // Why a file is probably not DICOM; empty otherwise.
    std::string reason;
    // Notes on the encoding; `doubtful` counts the ones that say the
    // values shown are likely not the file's, which make the verdict
    // "read with warnings" like a module warning does.
    std::vector<std::string> notes;
    std::size_t doubtful = 0;
};

// `fileSize`: the size the call was given, to see a file that ends inside
// an element header (the module does not report those). A caller that has
// looked at every element and seen none that is UN of undefined length
// says so with `mayHoldUndefinedLengthUN` false, and the arrays are not
// walked again for one.
Assessment assess(const hst::CallResult& result, double fileSize, bool mayHoldUndefinedLengthUN = true);
// The same from the call's parts: whether it succeeded, the identifiers of
// its warnings and its two outputs.
Assessment assess(bool ok, const std::vector<std::string>& warningIds, const hvArray* attributes,
                  const hvArray* description, double fileSize, bool mayHoldUndefinedLengthUN = true);

const char* verdictText(Verdict verdict);

// The exit status --strict asks for, for the worst verdict of a run.
int strictStatus(Verdict worst);

// ---------------------------------------------------------------------------
// Frames as asked

// The call takes a frame list's numbers only while each is greater than the
// last, so the friendly fronts give it the distinct frames in increasing
// order and arrange what comes back: the frames asked, in the order asked,
// repeats included. The exact outputs (--json, tagwalk.call) keep the
// call's own.
struct FrameRequest {
    std::vector<double> asked;
    std::vector<double> called;      // distinct, increasing (a NaN last): the call's frame list
    std::vector<std::size_t> order;  // for each frame asked, its place in `called`
};

FrameRequest requestFrames(const std::vector<double>& asked);

// The frames of a file from its Number of Frames (NaN when absent): 1 when
// it gives none, as for any single-frame image.
std::size_t frameCount(double numberOfFrames);

// Whether a file of `count` frames (0: unknown) has frame `n`.
bool frameInFile(double n, std::size_t count);

// The place in `asked` of the first frame a file of `count` frames (0:
// unknown) does not have; asked.size() when it has them all.
std::size_t firstMissingFrame(const FrameRequest& request, std::size_t count);

// "frame N is not in the file, which has K frames" for that frame; empty
// when there is none.
std::string missingFrame(const FrameRequest& request, std::size_t count);

// A frame number as written: "2", "2.7".
std::string frameNumberText(double n);

// "2, 1, 2"
std::string frameListText(const FrameRequest& request);

// ---------------------------------------------------------------------------
// Encapsulated values

// The entry sizes of a packed run of (FFFE,E000) entries with 8-byte
// headers in the given byte order, when the headers chain exactly to the end
// of the buffer; none otherwise.
std::optional<std::vector<std::uint32_t>> walkEntries(const std::uint8_t* bytes, std::size_t size,
                                                      bool littleEndian);

// The entry sizes (the offset table first, then the fragments) of
// encapsulated pixel data as the module returns it: the whole value as the
// file holds it (little endian, ending in the sequence delimitation item),
// or the frames a frame list picked (entries in the machine's order); none
// when the value is no such chain.
std::optional<std::vector<std::uint32_t>> encapsulatedEntries(const std::uint8_t* bytes, std::size_t size,
                                                              bool machineLittle);

}  // namespace view
