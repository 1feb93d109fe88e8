// Value bytes as numbers and text, shared by the tree and the DICOM JSON
// writer: the fields of the module's attribute arrays, what a VR holds,
// binary numbers in either byte order, numbers written without printf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct hvArray;

namespace cli {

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

enum class ValueKind {
    splitText,  // values separated by backslashes (AE, CS, DS, LO, PN, UI, ...)
    wholeText,  // one value that may hold backslashes (LT, ST, UT, UR)
    number,     // binary numbers of a fixed size (US, SS, FL, AT, ...)
    bytes,      // anything else (OB, OW, UN, ...)
};

// The kind of a VR and, for numbers, the size of one.
ValueKind valueKind(std::string_view vr, std::size_t& numberSize);

std::uint64_t readUnsigned(const std::uint8_t* p, std::size_t size, bool little);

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

}  // namespace cli
