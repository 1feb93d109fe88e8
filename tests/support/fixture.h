// A tiny DICOM byte builder. Tests state their files element by element,
// the way a reader would see them:
//
//   Bytes f(Order::little, VRMode::explicitVR);
//   f.partTen()                                  // preamble and "DICM"
//    .metaGroup("1.2.840.10008.1.2.1")           // explicit LE meta group
//    .element(0x0010, 0x0010, "PN", "DOE^JO")    // header and value
//    .header(0x0008, 0x1110, "SQ", undefined)    // a sequence
//    .item(undefined).element(...).itemEnd()
//    .sequenceEnd();
//   TempFile file(f);
//
// Byte order and VR mode are the builder's state and may change midway
// (a meta group is always explicit little endian, as real files have it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace support {

enum class Order { little, big };
enum class VRMode { explicitVR, implicitVR };

const std::uint32_t undefined = 0xFFFFFFFFu;

// The transfer syntaxes the tests name most.
extern const char* const explicitLittle;  // 1.2.840.10008.1.2.1
extern const char* const explicitBig;     // 1.2.840.10008.1.2.2
extern const char* const implicitLittle;  // 1.2.840.10008.1.2

// True for the explicit-VR codes whose length takes two bytes.
bool hasShortLength(const std::string& vr);

class Bytes {
public:
    explicit Bytes(Order order = Order::little, VRMode mode = VRMode::explicitVR);

    Bytes& order(Order order);
    Bytes& mode(VRMode mode);
    Order order() const { return order_; }
    VRMode mode() const { return mode_; }

    // 128 zero bytes and "DICM".
    Bytes& partTen();
    // Group 0002 as explicit little endian whatever the builder's state:
    // (0002,0000) UL group length and (0002,0010) UI, the UID padded with a
    // NUL to even length.
    Bytes& metaGroup(const std::string& transferSyntax);

    Bytes& u8(std::uint8_t value);
    Bytes& u16(std::uint16_t value);  // in the builder's byte order
    Bytes& u32(std::uint32_t value);
    Bytes& raw(std::initializer_list<std::uint8_t> bytes);
    Bytes& raw(const std::vector<std::uint8_t>& bytes);
    Bytes& text(const std::string& characters);  // the characters, no NUL
    Bytes& zeros(std::size_t count);

    Bytes& tag(std::uint16_t group, std::uint16_t element);
    // Explicit header: short-length VRs get a 2-byte length, any other two
    // characters get 2 reserved bytes and a 4-byte length.
    Bytes& explicitHeader(std::uint16_t group, std::uint16_t element, const std::string& vr,
                          std::uint32_t length);
    // Implicit header: tag and 4-byte length.
    Bytes& implicitHeader(std::uint16_t group, std::uint16_t element, std::uint32_t length);
    // Header in the builder's VR mode; the VR is dropped in implicit mode.
    Bytes& header(std::uint16_t group, std::uint16_t element, const std::string& vr, std::uint32_t length);
    // Header and value; the length is the value's size.
    Bytes& element(std::uint16_t group, std::uint16_t element, const std::string& vr,
                   const std::string& value);
    Bytes& element(std::uint16_t group, std::uint16_t element, const std::string& vr,
                   const std::vector<std::uint8_t>& value);

    // Items and delimiters: tag and 4-byte length in either VR mode.
    Bytes& item(std::uint32_t length = undefined);
    Bytes& itemEnd();      // (FFFE,E00D), length 0
    Bytes& sequenceEnd();  // (FFFE,E0DD), length 0

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // Drops the last `count` bytes (a truncated file).
    Bytes& cut(std::size_t count);

private:
    std::vector<std::uint8_t> bytes_;
    Order order_;
    VRMode mode_;
};

// A file under the system's temporary directory, removed when the object
// goes away.
class TempFile {
public:
    explicit TempFile(const Bytes& contents);
    explicit TempFile(const std::vector<std::uint8_t>& contents);
    explicit TempFile(const std::string& contents, const char* suffix = ".dcm");
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept;
    ~TempFile();
    const std::string& path() const { return path_; }

private:
    void write(const void* data, std::size_t size, const char* suffix);
    std::string path_;
};

// A temporary directory, removed with what is left in it (one level).
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A dictionary in the module's text format.
struct DictionaryLine {
    std::uint16_t group;
    std::uint16_t element;
    const char* vr;
    const char* name;
    const char* vm;
};
// The lines that every sequence test needs: the item and the two
// delimiters.
std::vector<DictionaryLine> itemLines();
// Writes "(gggg,eeee)\tVR\tName\tVM\n" per line.
TempFile writeDictionary(const std::vector<DictionaryLine>& lines);

}  // namespace support
