// Names the command-line host shows beside values, from tables generated
// out of pydicom's registries by tools/make_cli_tables.py (cli/tables.inc).
#pragma once

#include <cstdint>
#include <string_view>

namespace cli {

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

}  // namespace cli
