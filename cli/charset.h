// Text values decoded by a data set's Specific Character Set (0008,0005),
// code extensions included, into UTF-8 through glibc's iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class Charset {
public:
    // From the raw value of (0008,0005): terms separated by backslashes;
    // an empty first term is the default repertoire. Unknown terms are
    // taken as the default repertoire.
    static std::shared_ptr<const Charset> fromValue(std::string_view value);

    // UTF-8 text of a value of a VR whose characters the character set
    // governs (SH, LO, ST, LT, UC, UT, PN). Bytes that do not decode are
    // written as \xNN; in the default repertoire, bytes past ASCII are kept
    // as they are (files without (0008,0005) often hold UTF-8). In a person
    // name, "^" and "=" return to the first set as "\\" does in any value.
    void decode(const std::uint8_t* bytes, std::size_t size, bool personName, std::string& out) const;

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

bool governedByCharset(std::string_view vr);

}  // namespace cli
