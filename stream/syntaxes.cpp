/*
 * Supplies the constant rows that turn a UID prefix into byte order and VR mode.
 */
#include "stream/stream.h"

// The 17-character row must stay last: placed first, it would make 1.2.840.10008.1.2.2 little
// endian and implicit.
const TxfrRow txfrRows[] = {
    {"1.2.840.10008.1.2.1", 19, 1, 0}, {"1.2.840.10008.1.2.2", 19, 0, 0}, {"1.2.840.10008.1.2.4", 19, 1, 0},
    {"1.2.840.10008.1.2.5", 19, 1, 0}, {"1.2.840.113619.5.2", 18, 1, 1},  {"1.2.840.10008.1.2", 17, 1, 1},
};
const std::size_t txfrRowCount = sizeof txfrRows / sizeof txfrRows[0];
