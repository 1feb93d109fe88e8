#include "fuzz/lookup_file.h"

#include <string>

#include "support/fixture.h"

namespace lookupfile {

namespace {

using support::Bytes;
using support::undefined;

Bytes build() {
    Bytes f(support::Order::little, support::VRMode::implicitVR);
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100")
        .element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.4\0", 26))
        .element(0x0008, 0x0060, "CS", "MR")
        // Defined length: one item of defined length with two elements.
        .header(0x0008, 0x1110, "SQ", 8 + 8 + 4 + 8 + 4)
        .item(8 + 4 + 8 + 4)
        .element(0x0008, 0x1150, "UI", "1.23")
        .element(0x0008, 0x1155, "UI", "4.56")
        // Undefined length, with a nested sequence of undefined length.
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
        .element(0x0010, 0x0010, "PN", "DOE^JOHN")
        .element(0x0010, 0x0020, "LO", "ID-0001 ")
        .element(0x0018, 0x0050, "DS", "1.5 ")
        .element(0x0020, 0x0013, "IS", "1 ")
        .element(0x0020, 0x3101, "CS", "AB")  // a 31xx element
        .element(0x0028, 0x0002, "US", std::vector<std::uint8_t>{1, 0})
        .element(0x0028, 0x0010, "US", std::vector<std::uint8_t>{2, 0})
        .element(0x0028, 0x0011, "US", std::vector<std::uint8_t>{2, 0})
        .element(0x0028, 0x0100, "US", std::vector<std::uint8_t>{8, 0})
        .element(0x0029, 0x0010, "LO", "VENDOR  ")  // private creator
        // A private element whose bytes are an item holding one element:
        // raw bytes by default, a sequence to a dictionary that says SQ.
        .implicitHeader(0x0029, 0x1010, 8 + 8 + 8)
        .item(8 + 8)
        .element(0x0010, 0x0010, "PN", "DOE^JANE")
        .element(0x5000, 0x0005, "US", std::vector<std::uint8_t>{1, 0})  // a 50xx group
        .element(0x5002, 0x2600, "SQ", std::vector<std::uint8_t>{})
        .element(0x6000, 0x0010, "US", std::vector<std::uint8_t>{2, 0})  // a 60xx group
        .element(0x6002, 0x3000, "OW", std::vector<std::uint8_t>{0xAA, 0x55})
        // Encapsulated pixel data: an empty offset table, two fragments.
        .implicitHeader(0x7FE0, 0x0010, undefined)
        .item(0)
        .item(4)
        .raw({1, 2, 3, 4})
        .item(2)
        .raw({5, 6})
        .sequenceEnd();
    return f;
}

}  // namespace

std::vector<std::uint8_t> bytes() { return build().bytes(); }

std::vector<std::pair<std::uint16_t, std::uint16_t>> tags() {
    return {{0x0008, 0x0005}, {0x0008, 0x0016}, {0x0008, 0x0060}, {0x0008, 0x1110}, {0x0008, 0x1150},
            {0x0008, 0x1155}, {0x0008, 0x1115}, {0x0020, 0x000E}, {0x0008, 0x114A}, {0x0010, 0x0010},
            {0x0010, 0x0020}, {0x0018, 0x0050}, {0x0020, 0x0013}, {0x0020, 0x3101}, {0x0028, 0x0002},
            {0x0028, 0x0010}, {0x0028, 0x0011}, {0x0028, 0x0100}, {0x0029, 0x0010}, {0x0029, 0x1010},
            {0x5000, 0x0005}, {0x5002, 0x2600}, {0x6000, 0x0010}, {0x6002, 0x3000}, {0x7FE0, 0x0010},
            {0xFFFE, 0xE000}, {0xFFFE, 0xE00D}, {0xFFFE, 0xE0DD}};
}

}  // namespace lookupfile
