/*
 * Splits an encapsulated value into its items and returns their lengths, or nothing if the bytes
 * are not an unbroken run of items. encapsulatedEntries() drops a closing delimiter and tries
 * walkEntries() in the machine's byte order, then in the other.
 */
#include <cstring>

#include "view/view.h"

namespace view {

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
        // Subtracting is safe from wrapping, as at least 8 bytes are left here. A length of 20
        // with 28 bytes left just fits.
        if (length > size - at - 8) return std::nullopt;
        sizes.push_back(static_cast<std::uint32_t>(length));
        at += 8 + length;
    }
    return sizes;
}

std::optional<std::vector<std::uint32_t>> encapsulatedEntries(const std::uint8_t* bytes, std::size_t size,
                                                              bool machineLittle) {
    static const std::uint8_t delimiter[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
    // A value that is nothing but the delimiter becomes empty, which the walk rejects.
    if (bytes && size >= 8 && std::memcmp(bytes + size - 8, delimiter, 8) == 0) size -= 8;
    for (bool little : {machineLittle, !machineLittle}) {
        if (std::optional<std::vector<std::uint32_t>> walked = walkEntries(bytes, size, little)) return walked;
    }
    return std::nullopt;
}

}  // namespace view
