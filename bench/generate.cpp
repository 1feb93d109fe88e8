// Writes the benchmark's generated files into a directory and lists the
// cases they make in DIR/generated.tsv (see bench/README.md for the
// columns). Two sizes of each kind, so that per-element and per-byte figures
// can show whether cost grows linearly. With REAL, a directory of real
// files, DIR/real.tsv lists each of its *.dcm files twice: header walk and
// whole.
//
//   tagwalk_bench_generate DIR [REAL]
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using support::Bytes;
using support::Order;
using support::undefined;
using support::VRMode;

// Values of even length, as every element must have: UIDs padded with a NUL,
// text with a space.
std::string even(const std::string& vr, std::string value) {
    // An odd value grows by one byte: the CS value "NUM" becomes "NUM " with 4 bytes, while
    // "DOE^JANE" with 8 stays as it is.
    if (value.size() % 2 != 0) value.push_back(vr == "UI" ? '\0' : ' ');
    return value;
}

// A builder that also counts what it writes: data elements (sequences
// included), and element headers (items and delimiters too), which is what
// a walker visits.
struct Writer {
    // Decides whether pieces made by fresh() carry explicit VRs. Nested pieces must share the
    // file's mode, because their bytes are appended raw and not encoded again.
    VRMode mode;
    std::size_t elements = 0;
    std::size_t headers = 0;

    Bytes fresh() const { return Bytes(Order::little, mode); }

    void element(Bytes& b, std::uint16_t group, std::uint16_t element, const std::string& vr,
                 const std::string& value) {
        // The padded value is what gets written, so the element's length field counts the pad
        // byte.
        b.element(group, element, vr, even(vr, value));
        ++elements;
        ++headers;
    }
    void binary(Bytes& b, std::uint16_t group, std::uint16_t element, const std::string& vr,
                const std::vector<std::uint8_t>& value) {
        // Nothing is padded here, so the caller must pass a value of even length.
        b.element(group, element, vr, value);
        ++elements;
        ++headers;
    }
    void item(Bytes& b, const Bytes& content, bool defined) {
        if (defined) {
            // A defined length is known only once the content is finished, which is why content is
            // built in its own buffer first. An undefined length needs a closing delimiter,
            // counted as a second header.
            b.item(static_cast<std::uint32_t>(content.size())).raw(content.bytes());
            ++headers;
        } else {
            b.item(undefined).raw(content.bytes()).itemEnd();
            headers += 2;
        }
    }
    // A sequence of the given items, each already written with item().
    void sequence(Bytes& b, std::uint16_t group, std::uint16_t element, const Bytes& items, bool defined) {
        // Only the sequence itself is added: the elements and items inside were counted when they
        // were written. Passing the same items to two sequences would therefore leave the counts
        // too low.
        ++elements;
        if (defined) {
            b.header(group, element, "SQ", static_cast<std::uint32_t>(items.size())).raw(items.bytes());
            ++headers;
        } else {
            b.header(group, element, "SQ", undefined).raw(items.bytes()).sequenceEnd();
            headers += 2;
        }
    }
};

// The file meta group, always explicit little endian; its group length
// counts what follows it.
void metaGroup(Bytes& file, const std::string& sopClass, const std::string& instance,
               const std::string& transferSyntax) {
    // The group is written without a Writer, so it does not touch any counts. Callers set both
    // counts to 7 instead: the six elements here and the group length. Adding an element here
    // means changing that number at each caller.
    Bytes meta(Order::little, VRMode::explicitVR);
    meta.element(0x0002, 0x0001, "OB", std::vector<std::uint8_t>{0x00, 0x01});
    meta.element(0x0002, 0x0002, "UI", even("UI", sopClass));
    meta.element(0x0002, 0x0003, "UI", even("UI", instance));
    meta.element(0x0002, 0x0010, "UI", even("UI", transferSyntax));
    meta.element(0x0002, 0x0012, "UI", even("UI", "1.2.826.0.1.3680043.10.1107"));
    meta.element(0x0002, 0x0013, "SH", even("SH", "TAGWALK_BENCH"));
    Bytes length(Order::little, VRMode::explicitVR);
    // Must come after the last element has been added to meta. The group length element is kept in
    // a separate buffer because the length does not include it.
    length.explicitHeader(0x0002, 0x0000, "UL", 4).u32(static_cast<std::uint32_t>(meta.size()));
    file.partTen().raw(length.bytes()).raw(meta.bytes());
}

// Low byte first: 512 becomes 00 02.
std::vector<std::uint8_t> le16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// A coded concept: one item of three elements.
Bytes codeItem(Writer& w, const std::string& value, const std::string& scheme, const std::string& meaning,
               bool defined) {
    Bytes content = w.fresh();
    w.element(content, 0x0008, 0x0100, "SH", value);
    w.element(content, 0x0008, 0x0102, "SH", scheme);
    w.element(content, 0x0008, 0x0104, "LO", meaning);
    Bytes item = w.fresh();
    w.item(item, content, defined);
    return item;
}

// One numeric content item of a structured report: a measurement with its
// concept name and units, three levels of nesting below the item.
Bytes numericItem(Writer& w, std::size_t i) {
    // The two flags mix defined and undefined lengths, and the pattern repeats every six items.
    // Items 0 to 3 already give the four combinations: only the sequence defined, only the item,
    // both, and neither.
    const bool definedSeq = i % 2 == 0;
    const bool definedItem = i % 3 != 0;
    Bytes content = w.fresh();
    w.element(content, 0x0040, 0xA010, "CS", "CONTAINS");
    w.element(content, 0x0040, 0xA040, "CS", "NUM");
    // Item 5007 gets the code value "10007-7" and the meaning "Measurement 5007".
    w.sequence(content, 0x0040, 0xA043, codeItem(w, std::to_string(10000 + i % 5000) + "-" + std::to_string(i % 10), "LN", "Measurement " + std::to_string(i), definedItem), definedSeq);
    Bytes measured = w.fresh();
    // The units take the opposite flags, so within one content item a container of defined length
    // can hold one of undefined length, and the other way round.
    w.sequence(measured, 0x0040, 0x08EA, codeItem(w, "mm", "UCUM", "millimeter", !definedItem), !definedSeq);
    // Item 1234 gives "237.4": 1234 modulo 997, then its last digit.
    w.element(measured, 0x0040, 0xA30A, "DS", std::to_string(i % 997) + "." + std::to_string(i % 10));
    Bytes measuredItem = w.fresh();
    w.item(measuredItem, measured, definedItem);
    w.sequence(content, 0x0040, 0xA300, measuredItem, definedSeq);
    Bytes item = w.fresh();
    // The finished item adds 12 elements to the counts. The headers vary with the flags: item 2,
    // with both defined, adds 18 and item 3, with neither, adds 21.
    w.item(item, content, definedItem);
    return item;
}

// A text content item holding two numeric children: a fourth level.
Bytes textItem(Writer& w, std::size_t i) {
    const bool defined = i % 2 != 0;
    Bytes content = w.fresh();
    w.element(content, 0x0040, 0xA010, "CS", "CONTAINS");
    w.element(content, 0x0040, 0xA040, "CS", "TEXT");
    w.sequence(content, 0x0040, 0xA043, codeItem(w, "121071", "DCM", "Finding", defined), defined);
    w.element(content, 0x0040, 0xA160, "UT",
              "Finding " + std::to_string(i) +
                  ": a well circumscribed lesion in the left lobe, unchanged since the prior study; "
                  "no further lesions are seen and the remaining structures are unremarkable.");
    Bytes children = w.fresh();
    // Neighbouring numbers differ in parity, so one child has sequences of defined length where
    // the other has undefined ones. With the two children, a text item adds 32 elements.
    children.raw(numericItem(w, i).bytes()).raw(numericItem(w, i + 1).bytes());
    w.sequence(content, 0x0040, 0xA730, children, !defined);
    Bytes item = w.fresh();
    w.item(item, content, !defined);
    return item;
}

// A header-heavy file: a structured report whose content tree holds about
// three quarters of the elements, and private blocks at top level holding
// the rest, as vendors write them. Tags ascend within every item.
Bytes headerFile(VRMode mode, std::size_t targetElements, Writer& w) {
    const std::string uid = "1.2.826.0.1.3680043.10.1107.1." + std::to_string(targetElements);
    const std::string sopClass = "1.2.840.10008.5.1.4.1.1.88.33";
    Bytes file = w.fresh();
    metaGroup(file, sopClass, uid, mode == VRMode::explicitVR ? support::explicitLittle : support::implicitLittle);
    // Sets the counts instead of adding to them, so w describes this file alone and must not have
    // been used for content before this point.
    w.elements = w.headers = 7;
    w.element(file, 0x0008, 0x0005, "CS", "ISO_IR 100");
    w.element(file, 0x0008, 0x0016, "UI", sopClass);
    w.element(file, 0x0008, 0x0018, "UI", uid);
    w.element(file, 0x0008, 0x0020, "DA", "20240115");
    w.element(file, 0x0008, 0x0030, "TM", "101500");
    w.element(file, 0x0008, 0x0060, "CS", "SR");
    w.element(file, 0x0008, 0x0070, "LO", "TAGWALK");
    w.element(file, 0x0010, 0x0010, "PN", "DOE^JANE");
    w.element(file, 0x0010, 0x0020, "LO", "PID-000123");
    w.element(file, 0x0010, 0x0030, "DA", "19700101");
    w.element(file, 0x0010, 0x0040, "CS", "F");

    // Private blocks of 256 elements each, a creator per block.
    const std::size_t blocks = (targetElements / 4 + 255) / 256;
    // The creators go in a loop of their own because their tags, (0019,0010) onwards, lie below
    // all the data tags. For 20,000 elements there are 20 blocks, for 80,000 there are 79.
    for (std::size_t b = 0; b < blocks; ++b) {
        w.element(file, 0x0019, static_cast<std::uint16_t>(0x0010 + b), "LO", "TAGWALK BENCH " + std::to_string(b));
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::uint16_t e = 0; e < 256; ++e) {
            // The creator at 0x0010 + b owns the elements whose high byte is 0x10 + b: block 2,
            // entry 5 is 0x1205. The high byte must stay within 0xFF, which allows at most 240
            // blocks before tags wrap round.
            const std::uint16_t element = static_cast<std::uint16_t>(((0x10 + b) << 8) | e);
            // Rotates through three text VRs and one binary, so that values differ in type and
            // length. Entry 200 is the DS value "400.25".
            switch (e % 4) {
                case 0: w.element(file, 0x0019, element, "DS", std::to_string(e * 7 % 1000) + ".25"); break;
                case 1: w.binary(file, 0x0019, element, "US", le16(static_cast<std::uint16_t>(e))); break;
                case 2: w.element(file, 0x0019, element, "LO", "parameter " + std::to_string(e)); break;
                default: w.element(file, 0x0019, element, "SH", "V" + std::to_string(b)); break;
            }
        }
    }

    w.element(file, 0x0020, 0x000D, "UI", uid + ".2");
    w.element(file, 0x0020, 0x000E, "UI", uid + ".3");
    w.element(file, 0x0020, 0x0010, "SH", "1");
    w.element(file, 0x0020, 0x0011, "IS", "1");
    w.element(file, 0x0020, 0x0013, "IS", "1");
    w.element(file, 0x0040, 0xA040, "CS", "CONTAINER");
    w.sequence(file, 0x0040, 0xA043, codeItem(w, "18748-4", "LN", "Diagnostic Imaging Report", true), true);
    w.element(file, 0x0040, 0xA050, "CS", "SEPARATE");
    w.element(file, 0x0040, 0xA491, "CS", "COMPLETE");
    w.element(file, 0x0040, 0xA493, "CS", "VERIFIED");
    // The content tree: items until the file holds the target count (each
    // content item holds about a dozen elements).
    Bytes content = w.fresh();
    // The added 1 stands for the enclosing sequence, which is counted only after the loop. Whole
    // items are added, so the file can end up to 31 elements over the target, when a text item
    // comes last. A target already reached by the fixed elements and private blocks gives an empty
    // content sequence.
    for (std::size_t i = 0; w.elements + 1 < targetElements; ++i) {
        // Every fifth item is a text item, so five items in a row add 80 elements: four times 12,
        // and 32.
        content.raw((i % 5 == 4 ? textItem(w, i) : numericItem(w, i)).bytes());
    }
    // Written last because (0040,A730) is the highest tag at top level.
    w.sequence(file, 0x0040, 0xA730, content, false);
    return file;
}

// The image description every pixel file carries.
void imageHeader(Writer& w, Bytes& file, const std::string& uid, std::uint16_t rows, std::uint16_t columns,
                 std::uint16_t bits, std::size_t frames, const std::string& photometric) {
    // These calls add 15 elements, in ascending tag order. The caller has to append the pixel data
    // element itself and count it.
    w.element(file, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7.3");
    w.element(file, 0x0008, 0x0018, "UI", uid);
    w.element(file, 0x0008, 0x0060, "CS", "OT");
    w.element(file, 0x0010, 0x0010, "PN", "DOE^JANE");
    w.element(file, 0x0020, 0x000D, "UI", uid + ".2");
    w.element(file, 0x0020, 0x000E, "UI", uid + ".3");
    w.binary(file, 0x0028, 0x0002, "US", le16(1));
    w.element(file, 0x0028, 0x0004, "CS", photometric);
    w.element(file, 0x0028, 0x0008, "IS", std::to_string(frames));
    w.binary(file, 0x0028, 0x0010, "US", le16(rows));
    w.binary(file, 0x0028, 0x0011, "US", le16(columns));
    w.binary(file, 0x0028, 0x0100, "US", le16(bits));
    w.binary(file, 0x0028, 0x0101, "US", le16(bits));
    // The high bit is numbered from 0, so 16 bits give 15.
    w.binary(file, 0x0028, 0x0102, "US", le16(static_cast<std::uint16_t>(bits - 1)));
    w.binary(file, 0x0028, 0x0103, "US", le16(0));
}

// An open file together with its path, which the error messages name. It has no destructor, so
// finish must be called to close the file.
struct Output {
    std::string path;
    std::FILE* file;
};

Output create(const std::string& directory, const std::string& name) {
    // Binary mode keeps the bytes from being translated on platforms that treat text files
    // differently.
    Output out{directory + "/" + name, std::fopen((directory + "/" + name).c_str(), "wb")};
    // A failure ends the program here, so callers get an open file and need no check of their own.
    if (!out.file) {
        std::fprintf(stderr, "tagwalk_bench_generate: %s: %s\n", out.path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    return out;
}

void put(Output& out, const void* data, std::size_t size) {
    // An empty piece is skipped, as its data pointer may be null.
    if (size && std::fwrite(data, 1, size, out.file) != size) {
        std::fprintf(stderr, "tagwalk_bench_generate: %s: cannot write\n", out.path.c_str());
        std::exit(1);
    }
}

void finish(Output& out) {
    // Buffered bytes may reach the disk only now, so a full disk can show up here even though each
    // put succeeded.
    if (std::fclose(out.file) != 0) {
        std::fprintf(stderr, "tagwalk_bench_generate: %s: cannot write\n", out.path.c_str());
        std::exit(1);
    }
}

// Not constant, so that no layer can store the value sparsely.
void pattern(std::vector<std::uint8_t>& block, std::size_t seed) {
    // The seed shifts the sequence, so that neighbouring frames differ. With seed 0 the first
    // bytes are 0, 3 and 7; with seed 2 they are 1, 5 and 9.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) >> 3);
}

struct Range {
    std::uint64_t offset;
    std::uint64_t length;
};

// Writes ranges as offset:length joined by semicolons, such as "0:100;500:20". An empty list gives
// an empty string, which the manifest turns into a dash.
std::string rangesText(const std::vector<Range>& ranges) {
    std::string text;
    for (const Range& r : ranges) {
        if (!text.empty()) text += ';';
        text += std::to_string(r.offset) + ":" + std::to_string(r.length);
    }
    return text;
}

struct Manifest {
    std::FILE* file;
    // name, path, pixel flag, frame list, data elements, element headers,
    // floor ranges, group
    void line(const std::string& name, const std::string& path, bool pixels, const std::string& frames,
              const Writer& w, std::size_t less, const std::string& ranges, const std::string& group) {
        // `less` is taken off both counts, for rows whose walk stops before the pixel data
        // element. Empty fields become "-", so that no column is blank. Names and paths are
        // written as they are, so they must not contain a tab or a newline.
        std::fprintf(file, "%s\t%s\t%d\t%s\t%zu\t%zu\t%s\t%s\n", name.c_str(), path.c_str(), pixels ? 1 : 0,
                     frames.empty() ? "-" : frames.c_str(), w.elements - less, w.headers - less,
                     ranges.empty() ? "-" : ranges.c_str(), group.c_str());
    }
};

void writeHeaderFiles(const std::string& directory, Manifest& manifest) {
    for (VRMode mode : {VRMode::explicitVR, VRMode::implicitVR}) {
        for (std::size_t target : {20000u, 80000u}) {
            // A new Writer for each file, since its counts go into that file's manifest row.
            Writer w{mode};
            Bytes file = headerFile(mode, target, w);
            const std::string name = std::string("header-") + (mode == VRMode::explicitVR ? "explicit" : "implicit") +
                                     "-" + std::to_string(target / 1000) + "k";
            Output out = create(directory, name + ".dcm");
            put(out, file.bytes().data(), file.size());
            finish(out);
            manifest.line(name, out.path, false, "", w, 0, "", "header");
        }
    }
}

// Native multi-frame, 512 x 512 x 16 bits: 524,288 bytes a frame.
void writeNativeFiles(const std::string& directory, Manifest& manifest) {
    const std::uint16_t rows = 512, columns = 512, bits = 16;
    // Widened before multiplying, so that the product is computed in 64 bits.
    const std::uint64_t frameBytes = std::uint64_t(rows) * columns * bits / 8;
    for (std::size_t frames : {150u, 300u}) {
        Writer w{VRMode::explicitVR};
        const std::string uid = "1.2.826.0.1.3680043.10.1107.2." + std::to_string(frames);
        Bytes head = w.fresh();
        metaGroup(head, "1.2.840.10008.5.1.4.1.1.7.3", uid, support::explicitLittle);
        w.elements = w.headers = 7;
        imageHeader(w, head, uid, rows, columns, bits, frames, "MONOCHROME2");
        const std::uint64_t valueBytes = frameBytes * frames;
        // Only the element header goes into memory; the value follows frame by frame, so one frame
        // at a time is held. The length field has 32 bits, which 300 frames with 157,286,400 bytes
        // fit easily.
        head.explicitHeader(0x7FE0, 0x0010, "OW", static_cast<std::uint32_t>(valueBytes));
        ++w.elements;
        ++w.headers;
        // Taken straight after the pixel data header, when the size of head is the file offset of
        // the first value byte.
        const std::uint64_t valueStart = head.size();

        // Whole millions of bytes, rounded down: 150 frames make "native-78MB" and 300 make
        // "native-157MB".
        const std::string name = "native-" + std::to_string(valueBytes / 1000000) + "MB";
        Output out = create(directory, name + ".dcm");
        put(out, head.bytes().data(), head.size());
        std::vector<std::uint8_t> block(frameBytes);
        for (std::size_t f = 0; f < frames; ++f) {
            pattern(block, f);
            put(out, block.data(), block.size());
        }
        finish(out);

        const std::size_t wanted[] = {1, frames / 2, frames};
        std::vector<Range> ranges;
        std::string list;
        for (std::size_t k : wanted) {
            // Frame numbers start at 1. Frame 75 begins 74 frames into the value, 38,797,312 bytes
            // after valueStart.
            ranges.push_back(Range{valueStart + (k - 1) * frameBytes, frameBytes});
            list += (list.empty() ? "" : ",") + std::to_string(k);
        }
        // The floor of a walk that stops in front of the pixel data reads the
        // bytes in front of it.
        const std::string header = rangesText({Range{0, valueStart - 12}});
        manifest.line(name + " header", out.path, false, "", w, 1, header, "pixels-header");
        manifest.line(name + " whole", out.path, true, "", w, 0, "", "pixels-whole");
        manifest.line(name + " 3 frames", out.path, true, list, w, 0, rangesText(ranges), "pixels-frames");
    }
}

// Encapsulated, one fragment a frame, fragments of 40 to 60 kB (even
// lengths), with a basic offset table.
void writeEncapsulatedFiles(const std::string& directory, Manifest& manifest) {
    for (std::size_t fragments : {500u, 1000u}) {
        Writer w{VRMode::explicitVR};
        const std::string uid = "1.2.826.0.1.3680043.10.1107.3." + std::to_string(fragments);
        Bytes head = w.fresh();
        metaGroup(head, "1.2.840.10008.5.1.4.1.1.7.3", uid, "1.2.840.10008.1.2.4.50");
        w.elements = w.headers = 7;
        imageHeader(w, head, uid, 512, 512, 8, fragments, "YBR_FULL_422");
        head.explicitHeader(0x7FE0, 0x0010, "OB", undefined);
        ++w.elements;
        ++w.headers;

        std::vector<std::uint32_t> lengths(fragments);
        for (std::size_t i = 0; i < fragments; ++i) {
            // Clearing the lowest bit makes the length even. Fragment 0 has 40,000 bytes; fragment
            // 1 has 47,918, from 47,919. The largest possible length is 59,998.
            lengths[i] = static_cast<std::uint32_t>((40000 + (i * 7919) % 20000) & ~std::size_t(1));
        }
        Bytes table = w.fresh();
        std::uint32_t offset = 0;
        for (std::uint32_t length : lengths) {
            table.u32(offset);
            // Offsets count from the first fragment's item header, so each step includes the 8
            // bytes of that header. The table starts 0, 40008, 87934.
            offset += length + 8;
        }
        // Must be taken before the table is appended: the 8 bytes are the item header that the
        // next line writes in front of it.
        const std::uint64_t tableStart = head.size() + 8;
        head.item(static_cast<std::uint32_t>(table.size())).raw(table.bytes());

        const std::string name = "encap-" + std::to_string(fragments);
        Output out = create(directory, name + ".dcm");
        put(out, head.bytes().data(), head.size());
        std::vector<Range> fragmentRanges;
        // By now head ends with the offset table, so this is where the first fragment's item
        // header goes.
        std::uint64_t position = head.size();
        std::vector<std::uint8_t> block;
        for (std::size_t i = 0; i < fragments; ++i) {
            Bytes itemHeader = w.fresh();
            itemHeader.item(lengths[i]);
            put(out, itemHeader.bytes().data(), itemHeader.size());
            block.resize(lengths[i]);
            pattern(block, i);
            // Each fragment opens and closes with the JPEG start and end markers, while the bytes
            // between them are just the pattern and not a decodable image.
            block[0] = 0xFF;
            block[1] = 0xD8;
            block[block.size() - 2] = 0xFF;
            block[block.size() - 1] = 0xD9;
            put(out, block.data(), block.size());
            // The range covers the fragment's value alone, so it starts after the 8-byte item
            // header.
            fragmentRanges.push_back(Range{position + 8, lengths[i]});
            position += 8 + lengths[i];
        }
        Bytes end = w.fresh();
        end.sequenceEnd();
        put(out, end.bytes().data(), end.size());
        finish(out);

        const std::size_t wanted[] = {1, fragments / 2, fragments};
        // The offset table comes first among the ranges, as finding a frame's fragment begins with
        // it.
        std::vector<Range> ranges{Range{tableStart, table.size()}};
        std::string list;
        for (std::size_t k : wanted) {
            ranges.push_back(fragmentRanges[k - 1]);
            list += (list.empty() ? "" : ",") + std::to_string(k);
        }
        // Steps back over the table's 8-byte item header and the 12-byte pixel data header. This
        // row must be written before the fragments are added to w.headers, since a header walk
        // does not reach them.
        manifest.line(name + " header", out.path, false, "", w, 1, rangesText({Range{0, tableStart - 8 - 12}}),
                      "pixels-header");
        // Items: the table, the fragments, the delimiter.
        w.headers += fragments + 2;
        manifest.line(name + " whole", out.path, true, "", w, 0, "", "pixels-whole");
        manifest.line(name + " 3 frames", out.path, true, list, w, 0, rangesText(ranges), "pixels-frames");
    }
}

// A million short elements, and a million items of one short element each:
// what a result costs per element when the file's bytes are few. Tags
// ascend (private groups, 61,440 elements each), so no reader sorts or
// drops duplicates. Measured for peak resident memory in fresh processes
// and for whole-process trees, not timed in rounds with the other cases.
void writeMillionFiles(const std::string& directory, Manifest& manifest) {
    const std::size_t million = 1000000;
    {
        Writer w{VRMode::explicitVR};
        Bytes file = w.fresh();
        metaGroup(file, "1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.3680043.10.1107.5.1", support::explicitLittle);
        w.elements = w.headers = 7;
        for (std::size_t i = 0; i < million; ++i) {
            // Stepping by 2 keeps the group odd, and so private. Element 61,440 is the first of
            // group 0x000B, and the million elements spread over 17 groups, up to 0x0029.
            const std::uint16_t group = static_cast<std::uint16_t>(0x0009 + 2 * (i / 0xF000));
            // Runs from 0x1000 to 0xFFFF within a group, using all 61,440 numbers before the next
            // group begins.
            const std::uint16_t element = static_cast<std::uint16_t>(0x1000 + i % 0xF000);
            w.binary(file, group, element, "US", le16(static_cast<std::uint16_t>(i)));
        }
        Output out = create(directory, "elements-1M.dcm");
        put(out, file.bytes().data(), file.size());
        finish(out);
        manifest.line("elements-1M", out.path, false, "", w, 0, "", "million");
    }
    {
        Writer w{VRMode::explicitVR};
        Bytes file = w.fresh();
        metaGroup(file, "1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.3680043.10.1107.5.2", support::explicitLittle);
        w.elements = w.headers = 7;
        w.element(file, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
        Bytes items = w.fresh();
        for (std::size_t i = 0; i < million; ++i) {
            Bytes content = w.fresh();
            w.binary(content, 0x0028, 0x0010, "US", le16(static_cast<std::uint16_t>(i)));
            // A defined length avoids a delimiter per item, so each round adds one element and two
            // headers. The finished file counts 1,000,009 elements and 2,000,010 headers.
            w.item(items, content, true);
        }
        w.sequence(file, 0x0040, 0xA730, items, false);
        Output out = create(directory, "items-1M.dcm");
        put(out, file.bytes().data(), file.size());
        finish(out);
        manifest.line("items-1M", out.path, false, "", w, 0, "", "million");
    }
}

// A few implicit-VR elements: the first call that reads it has to load the
// dictionary, and little else.
void writeDictionaryProbe(const std::string& directory, Manifest& manifest) {
    // Implicit VR is the point here: the data set does not state its types, so a reader has to
    // look them up. The meta group stays explicit all the same.
    Writer w{VRMode::implicitVR};
    Bytes file = w.fresh();
    metaGroup(file, "1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.3680043.10.1107.4", support::implicitLittle);
    w.elements = w.headers = 7;
    w.element(file, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
    w.element(file, 0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.10.1107.4");
    w.element(file, 0x0010, 0x0010, "PN", "DOE^JANE");
    Output out = create(directory, "dictionary-probe.dcm");
    put(out, file.bytes().data(), file.size());
    finish(out);
    manifest.line("dictionary first load", out.path, false, "", w, 0, "", "dictionary");
}

// Returns false on failure instead of ending the program, and main turns that into exit status 1.
// A directory without matching files is not a failure and leaves an empty list.
bool listRealFiles(const std::string& directory, const std::string& real) {
    DIR* listing = opendir(real.c_str());
    if (!listing) {
        std::fprintf(stderr, "tagwalk_bench_generate: %s: %s\n", real.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        // Copied at once, because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        // The suffix must match in case, and a file named just ".dcm" is left out.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dcm") == 0) names.push_back(name);
    }
    closedir(listing);
    // readdir gives no fixed order; sorting keeps the list the same from run to run.
    std::sort(names.begin(), names.end());
    const std::string path = directory + "/real.tsv";
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    for (const std::string& name : names) {
        const std::string full = real + "/" + name;
        // No Writer counted these files, so both count columns hold 0, and there are no frame list
        // or ranges to give.
        std::fprintf(file, "%s\t%s\t0\t-\t0\t0\t-\treal-header\n", name.c_str(), full.c_str());
        std::fprintf(file, "%s\t%s\t1\t-\t0\t0\t-\treal-pixels\n", name.c_str(), full.c_str());
    }
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: tagwalk_bench_generate DIR [REAL]\n");
        return 2;
    }
    const std::string directory = argv[1];
    const std::string manifestPath = directory + "/generated.tsv";
    // fopen does not create directories, so DIR must already exist.
    Manifest manifest{std::fopen(manifestPath.c_str(), "w")};
    if (!manifest.file) {
        std::fprintf(stderr, "tagwalk_bench_generate: %s: %s\n", manifestPath.c_str(), std::strerror(errno));
        return 1;
    }
    writeHeaderFiles(directory, manifest);
    writeNativeFiles(directory, manifest);
    writeEncapsulatedFiles(directory, manifest);
    writeDictionaryProbe(directory, manifest);
    writeMillionFiles(directory, manifest);
    if (std::fclose(manifest.file) != 0) return 1;
    // The real files are listed only when a second argument is given, after the generated manifest
    // has been closed without error.
    return argc == 3 && !listRealFiles(directory, argv[2]) ? 1 : 0;
}
