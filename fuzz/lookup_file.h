// The small fixed file that the dictionary target walks after each load:
// implicit VR little endian without a preamble, so every element's VR comes
// from the fuzzed dictionary. It holds plain tags, tags of both kinds of
// range line (50xx, 60xx groups; 31xx elements), private tags, sequences of
// both length kinds nested two deep, an element whose bytes read as an item
// should a dictionary call it SQ, and encapsulated pixel data whose items
// are looked up when the pixel flag is set.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lookupfile {

std::vector<std::uint8_t> bytes();
// Every tag the file holds, items and delimiters included.
std::vector<std::pair<std::uint16_t, std::uint16_t>> tags();

}  // namespace lookupfile
