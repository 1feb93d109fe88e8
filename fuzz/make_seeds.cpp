// Writes the seed corpora of the fuzz targets, built with the tests'
// fixture writer:
//   tagwalk_fuzz_seeds WALK_DIR DICTIONARY_DIR BUNDLED_DICTIONARY
// WALK_DIR gets files of every layout (with and without the preamble,
// explicit and implicit VR, both byte orders), sequences of both length
// kinds, native and encapsulated pixel data, truncated and malformed
// files, each behind the option bytes of walk_input.h for the argument sets
// that matter to it. DICTIONARY_DIR gets dictionary texts: the bundled
// dictionary's lines for the tags of the lookup file, and small texts for
// each rule of the format.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/lookup_file.h"
#include "fuzz/walk_input.h"
#include "support/fixture.h"

namespace {

using support::Bytes;
using support::Order;
using support::undefined;
using support::VRMode;
using walkinput::Frames;

// An existing file is truncated, and an empty vector gives an empty file and still counts as
// success, since zero bytes written equals zero asked for. The directory must already exist,
// because fopen does not create it.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first in the condition so that the stream is closed even after a short write.
    // Its result matters too: buffered bytes may reach the disk only here, so a full disk can show
    // up at the close.
    return std::fclose(out) == 0 && ok;
}

// The two bytes of a US value in the order the file is written in: 0x0102 gives 02 01 in little
// endian and 01 02 in big endian. The casts keep the low eight bits.
std::vector<std::uint8_t> us(std::uint16_t value, Order order) {
    if (order == Order::little) return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A patient and study module with a sequence of each length kind, nested.
Bytes& patientAndSequences(Bytes& f) {
    // The stated length of the first sequence is counted by hand: 8 bytes of item header and two
    // elements of 12 each. An element takes 12 in both VR modes, since explicit VR spends 4 + 2 +
    // 2 bytes on tag, VR and length, implicit VR 4 + 4, and the value is 4 long. A change to
    // either UID value must change both the sequence and the item length. The class UID has 25
    // characters, so the explicit count of 26 keeps the NUL that makes it even.
    return f.element(0x0008, 0x0005, "CS", "ISO_IR 100")
        .element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26))
        .element(0x0008, 0x0060, "CS", "OT")
        .header(0x0008, 0x1110, "SQ", 8 + 12 + 12)
        .item(12 + 12)
        .element(0x0008, 0x1150, "UI", "1.23")
        .element(0x0008, 0x1155, "UI", "4.56")
        .header(0x0008, 0x1115, "SQ", undefined)
        .item(undefined)
        .element(0x0020, 0x000E, "UI", "7.89")
        .header(0x0008, 0x114A, "SQ", undefined)
        .item(undefined)
        .element(0x0008, 0x1150, "UI", "1.23")
        .itemEnd()
        .sequenceEnd()
        .itemEnd()
        .sequenceEnd()
        .element(0x0010, 0x0010, "PN", "DOE^JANE")
        .element(0x0010, 0x0020, "LO", "TW-0001 ");
}

// Image attributes in ascending tag order, then native pixel data.
Bytes& nativeImage(Bytes& f, std::uint16_t rows, std::uint16_t columns, std::uint16_t bits, int frames) {
    // Values go in as ready-made bytes, so they must follow the order the writer has now. A caller
    // that wants big endian has to switch f before this call.
    const Order o = f.order();
    f.element(0x0028, 0x0002, "US", us(1, o));
    // Values must have an even length, so a count with an odd number of digits gets a trailing
    // blank: 3 becomes "3 ", while 10 would stay as it is.
    f.element(0x0028, 0x0008, "IS", std::to_string(frames) + (std::to_string(frames).size() % 2 ? " " : ""));
    f.element(0x0028, 0x0010, "US", us(rows, o));
    f.element(0x0028, 0x0011, "US", us(columns, o));
    f.element(0x0028, 0x0100, "US", us(bits, o));
    // Each frame is rounded up to whole bytes on its own. For 3 x 3 at 1 bit that is (9 + 7) / 8 =
    // 2 bytes, so four frames take 8 bytes, where frames packed without a gap would need only 5.
    // The cast widens the product before it is multiplied out.
    const std::size_t frameBytes = (static_cast<std::size_t>(rows) * columns * bits + 7) / 8;
    std::vector<std::uint8_t> pixels(frameBytes * static_cast<std::size_t>(frames));
    // The step of 7 makes the pattern repeat only after 256 bytes, so neighbouring small frames
    // differ: with 16-byte frames the first starts at 1 and the second at 16 * 7 + 1 = 113. A walk
    // that picked the wrong frame would give other data.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return f.element(0x7FE0, 0x0010, bits > 8 ? "OW" : "OB", pixels);
}

// Encapsulated pixel data: an offset table and fragments, lengths as given
// (an odd length is kept as stated, with that many bytes).
Bytes& encapsulated(Bytes& f, const std::vector<std::uint32_t>& table, const std::vector<std::uint32_t>& fragments,
                    bool delimiter = true) {
    f.header(0x7FE0, 0x0010, "OB", undefined);
    // The offset table's item is written even when the table is empty, with length 0, because the
    // first item of encapsulated pixel data is always the table.
    f.item(static_cast<std::uint32_t>(table.size() * 4));
    for (std::uint32_t offset : table) f.u32(offset);
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        f.item(fragments[i]);
        // Every byte of a fragment carries the fragment's index, counted from 0xF0, which tells
        // neighbouring fragments apart. The cast wraps, so the fragment with index 16 is filled
        // with 0x00.
        for (std::uint32_t b = 0; b < fragments[i]; ++b) f.u8(static_cast<std::uint8_t>(0xF0 + i));
    }
    if (delimiter) f.sequenceEnd();
    return f;
}

// One file before its option bytes are put in front. The name becomes the first part of the seed's
// file name, so it must be unique, or a later seed would overwrite an earlier one.
struct WalkSeed {
    std::string name;
    Bytes file;
    bool pixelData;  // worth the pixel flag and frame lists
};

std::vector<WalkSeed> walkFiles() {
    std::vector<WalkSeed> seeds;
    // The seed keeps its own copy of the bytes, so a block may go on changing its writer after
    // adding it.
    auto add = [&](const std::string& name, const Bytes& f, bool pixels) { seeds.push_back({name, f, pixels}); };

    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        patientAndSequences(f);
        nativeImage(f, 4, 4, 8, 3);
        add("part10-explicit-little", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitBig);
        // The switch has to follow metaGroup: the meta group stays little endian whatever the
        // transfer syntax, and only the data set behind it is big endian. nativeImage then picks
        // the new order up from f.
        f.order(Order::big);
        patientAndSequences(f);
        nativeImage(f, 2, 3, 16, 2);
        add("part10-explicit-big", f, true);
    }
    {
        Bytes f(Order::little, VRMode::implicitVR);
        f.partTen().metaGroup(support::implicitLittle);
        patientAndSequences(f);
        nativeImage(f, 3, 3, 1, 4);  // frames that end inside a byte
        add("part10-implicit-little", f, true);
    }
    {
        Bytes f(Order::little, VRMode::implicitVR);
        patientAndSequences(f);
        nativeImage(f, 2, 2, 8, 2);
        add("bare-implicit-little", f, true);
    }
    {
        Bytes f(Order::big, VRMode::implicitVR);
        patientAndSequences(f);
        add("bare-implicit-big", f, false);
    }
    {
        Bytes f(Order::little, VRMode::explicitVR);
        patientAndSequences(f);
        nativeImage(f, 2, 2, 8, 1);
        add("bare-explicit-little", f, true);
    }
    {
        Bytes f(Order::little, VRMode::implicitVR);
        f.element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2");  // group 0002 first: a suspicious group
        f.element(0x0010, 0x0010, "PN", "DOE ");
        add("bare-implicit-group-two", f, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup("1.2.840.10008.1.2.4.50");
        patientAndSequences(f);
        f.element(0x0028, 0x0008, "IS", "3 ");
        // The offsets count from the first fragment's item header. Each fragment takes 8 bytes of
        // header and 4 of data, so the three items start at 0, 12 and 24, one for each of the
        // three frames.
        encapsulated(f, {0, 12, 24}, {4, 4, 4});
        add("encapsulated-offset-table", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup("1.2.840.10008.1.2.4.90");
        encapsulated(f, {}, {6, 3, 8, 5});  // odd fragments
        add("encapsulated-odd-fragments", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup("1.2.840.10008.1.2.4.90");
        encapsulated(f, {}, std::vector<std::uint32_t>(103, 3));  // past the limit of odd lengths
        add("encapsulated-many-odd-fragments", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup("1.2.840.10008.1.2.5");
        f.header(0x7FE0, 0x0010, "OB", undefined).item(0).item(4).raw({1, 2, 3, 4});
        f.tag(0x0008, 0x0010).u32(2).raw({9, 9});  // not an item
        f.sequenceEnd();
        add("encapsulated-bad-group", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup("1.2.840.10008.1.2.4.50");
        encapsulated(f, {}, {4, 4, 4}, false);  // the run never ends
        add("encapsulated-no-delimiter", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup("1.2.840.10008.1.2.4.50");
        f.header(0x7FE0, 0x0010, "OB", undefined).item(0).item(undefined).raw({1, 2, 3, 4}).sequenceEnd();
        add("encapsulated-undefined-item", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        patientAndSequences(f);
        nativeImage(f, 4, 4, 8, 2);
        // The two frames take 32 bytes. Dropping the last 20 leaves 12, so not even the first
        // 16-byte frame is complete, although the element still declares the full length.
        f.cut(20);  // ends inside the pixel data
        add("truncated-pixel-data", f, true);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        patientAndSequences(f);
        // The copy is taken before f is shortened, so that both truncated seeds start from the
        // whole file.
        Bytes whole = f;
        f.cut(f.size() - (132 + 70));  // ends inside the first sequence
        add("truncated-sequence", f, false);
        whole.cut(3);  // ends inside the last header
        add("truncated-header", whole, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        f.header(0x0008, 0x1110, "SQ", undefined);
        f.element(0x0010, 0x0010, "PN", "DOE ");  // a plain element directly in a sequence
        f.sequenceEnd();
        add("element-outside-item", f, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        f.header(0x0008, 0x1110, "SQ", undefined).item(8).element(0x0010, 0x0010, "PN", "AB");
        f.itemEnd().itemEnd();  // delimiters where no level waits for them
        f.sequenceEnd().sequenceEnd();
        // A sequence of length 0, then one whose 8 bytes are exactly the header of a single empty
        // item.
        f.header(0x0008, 0x1115, "SQ", 0).header(0x0008, 0x1111, "SQ", 8).item(0);
        f.header(0x0009, 0x1001, "UN", undefined).item(undefined).element(0x0010, 0x0020, "LO", "ID").itemEnd();
        f.sequenceEnd();
        add("odd-delimiters", f, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        // Each pass opens a sequence and an item, so 80 levels are open when the name is written.
        // The second loop closes them from the inside out, the item before its sequence.
        for (int i = 0; i < 40; ++i) f.header(0x0008, 0x1110, "SQ", undefined).item(undefined);
        f.element(0x0010, 0x0010, "PN", "DEEP");
        for (int i = 0; i < 40; ++i) f.itemEnd().sequenceEnd();
        add("deep-nesting", f, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        // The length is 4294967280, just below the value that means undefined, so it reads as a
        // real length. Only five bytes follow it. explicitHeader is used because element would
        // derive the length from its value.
        f.explicitHeader(0x0009, 0x1010, "OB", 0xFFFFFFF0u).text("short");
        add("declared-four-gigabytes", f, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        f.element(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.2\0", 20));  // a second UID wins
        f.element(0xFFFC, 0xFFFC, "OB", std::vector<std::uint8_t>{0, 0});
        f.order(Order::big);
        f.element(0x0010, 0x0010, "PN", "BIG ");
        f.explicitHeader(0x0008, 0x0000, "UL", 4).u32(0);
        f.element(0x0008, 0x0001, "XY", std::vector<std::uint8_t>{1, 2});  // no such VR: a 4-byte length
        add("padding-then-big", f, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup("1.2.840.113619.5.2");
        // Only what follows the meta group is written without VRs.
        f.mode(VRMode::implicitVR);
        f.element(0x0009, 0x0010, "LO", "GEMS_IDEN_01");
        f.element(0x0010, 0x0010, "PN", "PRIVATE ");
        add("vendor-implicit", f, false);
    }
    {
        Bytes f;
        f.partTen().metaGroup(support::explicitLittle);
        // Written out here because nativeImage would allocate the pixels it describes. The product
        // 65535 * 65535 = 4294836225 still fits in 32 unsigned bits, but with 64 bits a pixel a
        // frame comes to 34358689800 bytes, against the 16 that are there.
        f.element(0x0028, 0x0010, "US", us(65535, Order::little));
        f.element(0x0028, 0x0011, "US", us(65535, Order::little));
        f.element(0x0028, 0x0100, "US", us(64, Order::little));
        f.element(0x7FE0, 0x0010, "OW", std::vector<std::uint8_t>(16, 0x11));
        add("geometry-beyond-32-bits", f, true);
    }
    {
        Bytes f;
        f.partTen();  // the marker and nothing else
        add("marker-only", f, false);
    }
    return seeds;
}

// Option bytes for the argument sets a file is worth: pixel flag off and
// on, both machine orders; for pixel data also frame lists that rise, fall,
// repeat, start at 0, run past the end, are empty or hold odd numbers.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> optionSets(bool pixelData) {
    // The first part of each pair goes into the seed's file name, so it must be unique within the
    // set. The second holds the bytes that walkinput::decode takes off the front of the input.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sets = {
        {"plain", walkinput::encode(false, false, Frames::none)},
        {"pixels", walkinput::encode(true, false, Frames::none)},
        {"pixels-b", walkinput::encode(true, true, Frames::none)},
    };
    if (!pixelData) return sets;
    // The vectors hold encoded bytes, one for each number of the list, which is how a fraction or
    // a NaN fits in a seed.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> lists = {
        {"1", {1}},
        {"2-3", {2, 3}},
        {"3-1", {3, 1}},
        {"2-2", {2, 2}},
        {"0", {0}},
        {"7-2", {7, 2}},
        {"2.5", {0xC2}},
        {"minus-one", {0xE0}},
        {"nan", {0xFB}},
        {"huge", {0xEC}},
        {"1-2-3-4", {1, 2, 3, 4}},
    };
    for (const auto& list : lists) {
        sets.push_back({"frames-" + list.first, walkinput::encode(true, false, Frames::list, list.second)});
    }
    // Frame 1 110 times: past the limit of 100 short reads where the value
    // is cut short.
    sets.push_back({"frames-1-many", walkinput::encode(true, false, Frames::list, std::vector<std::uint8_t>(110, 1))});
    sets.push_back({"frames-2-3-b", walkinput::encode(true, true, Frames::list, {2, 3})});
    // Not the same as Frames::none: walkArguments leaves the frame argument out for none, but here
    // passes one without numbers.
    sets.push_back({"frames-empty", walkinput::encode(true, false, Frames::empty)});
    // The one set that gives a frame list while the pixel flag is off.
    sets.push_back({"frames-unread", walkinput::encode(false, false, Frames::list, {2})});
    return sets;
}

// A file that cannot be opened gives an empty string, just like an empty one; main treats both as
// unreadable. Binary mode keeps line ends as they are.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line's tag text covers a tag: hexadecimal digits match exactly, "xx"
// covers the even groups or every element but FF.
bool covers(const std::string& text, std::uint16_t value, bool isGroup) {
    // Four upper-case digits and the NUL, since a 16-bit value never needs more.
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", value);
    if (text.size() != 4) return false;
    // The first two digits must match even in a range, so "60xx" covers 6000 and 6002 but not
    // 5000.
    for (int i = 0; i < 2; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != digits[i]) return false;
    }
    // The range test comes before the digit test, which would reject an x. As a group, "60xx"
    // leaves out 6001, which is odd; as an element, "31xx" covers 3101 but not 31FF.
    if (text[2] == 'x' && text[3] == 'x') return isGroup ? (value & 1) == 0 : (value & 0xFF) != 0xFF;
    for (int i = 2; i < 4; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != digits[i]) return false;
    }
    return true;
}

// Cuts the bundled dictionary down to the lines that the lookup file can use, in their own order,
// which keeps the seeds small while each line stays as it was written.
std::string lookupLines(const std::string& bundled) {
    std::istringstream lines(bundled);
    std::string line, out;
    const auto tags = lookupfile::tags();
    while (std::getline(lines, line)) {
        // A tag in the form (GGGG,EEEE) takes 11 characters. The length test also keeps both
        // substr calls inside the line, since substr throws when its start lies past the end.
        if (line.size() < 11 || line[0] != '(') continue;
        const std::string group = line.substr(1, 4), element = line.substr(6, 4);
        for (const auto& tag : tags) {
            if (covers(group, tag.first, true) && covers(element, tag.second, false)) {
                // getline removes the line feed, so it is put back, also after a last line that
                // had none. The break keeps a range line that covers several tags from being
                // copied more than once.
                out += line + "\n";
                break;
            }
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> dictionaryTexts(const std::string& bundled) {
    const std::string lines = lookupLines(bundled);
    std::string crlf, blanks, lower;
    for (char c : lines) {
        // The three variants are built in one pass: a carriage return before each line feed, a
        // blank for each tab, and everything in lower case, which changes hexadecimal digits and
        // VRs as well as names.
        if (c == '\n') crlf += '\r';
        crlf += c;
        blanks += c == '\t' ? ' ' : c;
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Appended to many of the small texts below, so that they also hold the item and delimiter
    // tags that occur in the lookup file.
    const std::string items = "(FFFE,E000)\tna\tItem\t1\n(FFFE,E00D)\tna\tItemDelimitationItem\t1\n"
                              "(FFFE,E0DD)\tna\tSequenceDelimitationItem\t1\n";
    const std::string longName(131, 'N');
    // The first part of each pair becomes a file name. The text with NUL bytes is joined from
    // pieces with '\0' as a char, because a plain literal turned into a string would end at its
    // first NUL.
    return {
        {"lookup-lines", lines},
        {"lookup-lines-crlf", crlf},
        {"lookup-lines-blanks", blanks},
        {"lookup-lines-lower-case", lower},
        {"header-comments", "# a comment\n\n\r\n# another\n"},
        {"items-only", items},
        {"ranges",
         "(60xx,3000)\tOW\tOverlayData\t1\n(50xx,0005)\tUS\tCurveDimensions\t1\n(0020,31xx)\tCS\tSourceImageIDs\t1-n\n"
         "(50xx,00xx)\tUN\tBoth\t1\n" + items},
        {"private-as-sequence", "(0029,1010)\tSQ\tPrivateSequence\t1\n(0010,0010)\tPN\tPatientName\t1\n" + items},
        {"sequences-as-values", "(0008,1110)\tOB\tNotASequence\t1\n(0008,1115)\tUN\tNeither\t1\n" + items},
        {"items-as-sequences", "(FFFE,E000)\tSQ\tItem\t1\n(FFFE,E0DD)\tSQ\tEnd\t1\n(7FE0,0010)\tSQ\tPixelData\t1\n"},
        {"duplicates", "(0010,0010)\tPN\tFirst\t1\n(0010,0010)\tSQ\tSecond\t1\n" + items},
        {"long-fields", "(0010,0010)\tPNPNPNPNPN\t" + longName + "\t1-2-3-4\n(60xx,0010)\tUS\t" + longName +
                            "\t1\n(0020,31xx)\tCS\t" + std::string(128, 'R') + "\t1\n" + items},
        {"long-line", "(0010,0010)\tPN\t" + std::string(300, 'L') + "\t1\n(0010,0020)\tLO\tPatientID\t1\n"},
        {"missing-fields", "(0010,0010)\n(0010,0020)\tLO\n(0008,0060)\tCS\tModality\n" + items},
        {"malformed-tags",
         "(001,0010)\tPN\tShort\t1\n( 0010,0010)\tPN\tBlank\t1\n(0010;0010)\tPN\tSemicolon\t1\n"
         "(GGGG,0010)\tPN\tNotHex\t1\n (0010,0010)\tPN\tLeadingBlank\t1\n(0x10,0010)\tPN\tPrefix\t1\n"},
        {"no-final-line-feed", items + "(0010,0010)\tPN\tPatientName\t1"},
        {"nul-bytes", std::string("(0010,0010)\tP") + '\0' + "N\tName\t1\n(0008," + '\0' + "0060)\tCS\tModality\t1\n" + items},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s WALK_DIR DICTIONARY_DIR BUNDLED_DICTIONARY [FAULT_DIR]\n", argv[0]);
        return 2;
    }
    const std::string walkDir = argv[1], dictionaryDir = argv[2];
    const std::string faultDir = argc == 5 ? argv[4] : "";
    // The fault target's two leading bytes (fault_fuzz.cpp): the first read
    // fails with EIO; the second is interrupted; the file grows by 2 KiB
    // before the first read; the third read fails with ENOSPC; the second
    // read ends early; the file is cut where the second read starts.
    static const std::uint8_t faults[][2] = {{1, 1}, {2, 2}, {1, 1 << 3}, {3, 3}, {2, 4}, {2, 5}};
    const std::string bundled = readText(argv[3]);
    if (bundled.empty()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[3]);
        return 1;
    }
    int written = 0;
    for (const WalkSeed& seed : walkFiles()) {
        for (const auto& options : optionSets(seed.pixelData)) {
            std::vector<std::uint8_t> bytes = options.second;
            bytes.insert(bytes.end(), seed.file.bytes().begin(), seed.file.bytes().end());
            if (!writeFile(walkDir + "/" + seed.name + "." + options.first, bytes)) {
                std::perror(walkDir.c_str());
                return 1;
            }
            ++written;
            for (std::size_t f = 0; !faultDir.empty() && f < sizeof faults / sizeof faults[0]; ++f) {
                std::vector<std::uint8_t> faulted(faults[f], faults[f] + 2);
                faulted.insert(faulted.end(), bytes.begin(), bytes.end());
                const std::string name = faultDir + "/" + seed.name + "." + options.first + "." + std::to_string(f);
                if (!writeFile(name, faulted)) {
                    std::perror(faultDir.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    for (const auto& text : dictionaryTexts(bundled)) {
        if (!writeFile(dictionaryDir + "/" + text.first + ".dic", std::vector<std::uint8_t>(text.second.begin(), text.second.end()))) {
            std::perror(dictionaryDir.c_str());
            return 1;
        }
        ++written;
    }
    std::printf("%d seeds written\n", written);
    return 0;
}
