// Writes the bundled sample, data/sample.dcm, with the tests' fixture writer:
// a Part 10 file in explicit VR little endian with a patient module, a
// nested sequence and two 8x8 frames of native pixel data.
//   build/release/tagwalk_make_sample data/sample.dcm
#include <cstdio>
#include <vector>

#include "support/fixture.h"

using support::Bytes;
using support::undefined;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<std::uint8_t> pixels(2 * 8 * 8);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 3);

    Bytes f;
    f.partTen()
        .metaGroup(support::explicitLittle)
        .element(0x0008, 0x0005, "CS", "ISO_IR 100")
        .element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26))
        .element(0x0008, 0x0020, "DA", "20261222")
        .element(0x0008, 0x0060, "CS", "OT")
        .element(0x0008, 0x0070, "LO", "tagwalk sample")
        // A referenced series: a sequence of undefined length whose one item
        // holds a nested sequence of defined length.
        .header(0x0008, 0x1115, "SQ", undefined)
        .item(undefined)
        .element(0x0020, 0x000E, "UI", std::string("1.2.3.4.5.6.7.8.9\0", 18))
        .header(0x0008, 0x114A, "SQ", 8 + 8 + 4)
        .item(8 + 4)
        .element(0x0008, 0x1150, "UI", "1.23")
        .itemEnd()
        .sequenceEnd()
        .element(0x0010, 0x0010, "PN", "DOE^JANE")
        .element(0x0010, 0x0020, "LO", "TW-0001 ")
        .element(0x0010, 0x0030, "DA", "19700101")
        .element(0x0010, 0x0040, "CS", "F ")
        .element(0x0020, 0x0013, "IS", "1 ")
        .explicitHeader(0x0028, 0x0002, "US", 2).u16(1)
        .element(0x0028, 0x0004, "CS", "MONOCHROME2 ")
        .element(0x0028, 0x0008, "IS", "2 ")
        .explicitHeader(0x0028, 0x0010, "US", 2).u16(8)
        .explicitHeader(0x0028, 0x0011, "US", 2).u16(8)
        .explicitHeader(0x0028, 0x0100, "US", 2).u16(8)
        .explicitHeader(0x0028, 0x0101, "US", 2).u16(8)
        .explicitHeader(0x0028, 0x0102, "US", 2).u16(7)
        .explicitHeader(0x0028, 0x0103, "US", 2).u16(0)
        .element(0x7FE0, 0x0010, "OB", pixels);

    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(f.bytes().data(), 1, f.size(), out) != f.size() || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
