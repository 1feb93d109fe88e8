/*
 * Makes the input of tests: Bytes encodes elements into a growing vector, and TempFile puts such
 * bytes, or dictionary text, on disk for as long as the object lives. The larger Bytes methods go
 * through header down to u16 and u32, which apply the byte order set at that moment, so a change
 * of order or mode affects only what is appended afterwards. Structure is not checked: items may
 * stay open and stated lengths may be false, which lets tests write damaged files. Failures to
 * create files or directories throw.
 */
#include "support/fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace support {

const char* const explicitLittle = "1.2.840.10008.1.2.1";
const char* const explicitBig = "1.2.840.10008.1.2.2";
const char* const implicitLittle = "1.2.840.10008.1.2";

// Only the first two characters are compared, so a longer string starting with a listed code also
// matches; explicitHeader refuses such strings beforehand. Codes that are not listed, such as OB,
// SQ or UN, give false and get the long form.
bool hasShortLength(const std::string& vr) {
    static const char* const shortVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                           "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
    for (const char* s : shortVRs) {
        if (vr.compare(0, 2, s) == 0) return true;
    }
    return false;
}

Bytes::Bytes(Order order, VRMode mode) : order_(order), mode_(mode) {}

Bytes& Bytes::order(Order order) {
    order_ = order;
    return *this;
}

Bytes& Bytes::mode(VRMode mode) {
    mode_ = mode;
    return *this;
}

Bytes& Bytes::partTen() {
    zeros(128);
    return text("DICM");
}

Bytes& Bytes::metaGroup(const std::string& transferSyntax) {
    const Order savedOrder = order_;
    const VRMode savedMode = mode_;
    order_ = Order::little;
    mode_ = VRMode::explicitVR;
    std::string uid = transferSyntax;
    // The padding has to come before the group length is computed, since the padded size is what
    // gets counted.
    if (uid.size() % 2 != 0) uid.push_back('\0');
    // The group length counts the bytes after its own element.
    const std::uint32_t groupLength = static_cast<std::uint32_t>(8 + uid.size());
    // The 8 is the header of the UI element: 4 bytes of tag, 2 of VR and 2 of length. The 19
    // characters of 1.2.840.10008.1.2.1 are padded to 20, which gives a group length of 28.
    explicitHeader(0x0002, 0x0000, "UL", 4).u32(groupLength);
    element(0x0002, 0x0010, "UI", uid);
    // Restoring both lets a big endian or implicit builder carry on with its data set right after
    // the meta group.
    order_ = savedOrder;
    mode_ = savedMode;
    return *this;
}

Bytes& Bytes::u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

// Shifting the value keeps the result independent of the machine's own byte order: 0x0102 becomes
// 02 01 in little endian and 01 02 in big endian.
Bytes& Bytes::u16(std::uint16_t value) {
    if (order_ == Order::little) {
        u8(static_cast<std::uint8_t>(value));
        u8(static_cast<std::uint8_t>(value >> 8));
    } else {
        u8(static_cast<std::uint8_t>(value >> 8));
        u8(static_cast<std::uint8_t>(value));
    }
    return *this;
}

// The order of the halves and the order inside each half must both follow the builder: 0x01020304
// becomes 04 03 02 01 in little endian.
Bytes& Bytes::u32(std::uint32_t value) {
    if (order_ == Order::little) {
        u16(static_cast<std::uint16_t>(value));
        u16(static_cast<std::uint16_t>(value >> 16));
    } else {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value));
    }
    return *this;
}

Bytes& Bytes::raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes& Bytes::raw(const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes& Bytes::text(const std::string& characters) {
    bytes_.insert(bytes_.end(), characters.begin(), characters.end());
    return *this;
}

Bytes& Bytes::zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
}

// A tag is two 16-bit numbers, not one of 32 bits. In little endian (7FE0,0010) is E0 7F 10 00,
// with the group still first.
Bytes& Bytes::tag(std::uint16_t group, std::uint16_t element) {
    u16(group);
    return u16(element);
}

Bytes& Bytes::explicitHeader(std::uint16_t group, std::uint16_t element, const std::string& vr,
                             std::uint32_t length) {
    tag(group, element);
    if (vr.size() != 2) throw std::invalid_argument("an explicit VR has two characters: " + vr);
    text(vr);
    // The header takes 8 bytes with a short length, as for UL, and 12 with the long form, as for
    // OB.
    if (hasShortLength(vr)) {
        // A larger value would lose its upper half in the cast, 0x10000 turning into 0. An
        // undefined length therefore needs a VR of the long form, such as SQ.
        if (length > 0xFFFF) throw std::invalid_argument("a short length holds 16 bits");
        return u16(static_cast<std::uint16_t>(length));
    }
    zeros(2);
    return u32(length);
}

Bytes& Bytes::implicitHeader(std::uint16_t group, std::uint16_t element, std::uint32_t length) {
    tag(group, element);
    return u32(length);
}

Bytes& Bytes::header(std::uint16_t group, std::uint16_t element, const std::string& vr, std::uint32_t length) {
    // Group FFFE carries no VR in either mode, so an item written through header comes out the
    // same as one written through item.
    if (mode_ == VRMode::implicitVR || group == 0xFFFE) return implicitHeader(group, element, length);
    return explicitHeader(group, element, vr, length);
}

// The value goes in as given, without padding: DOE^JO is stated as 6 bytes, and an odd value keeps
// its odd length.
Bytes& Bytes::element(std::uint16_t group, std::uint16_t element, const std::string& vr, const std::string& value) {
    header(group, element, vr, static_cast<std::uint32_t>(value.size()));
    return text(value);
}

// The bytes are not swapped, so numbers in the value must already be in the byte order wanted.
Bytes& Bytes::element(std::uint16_t group, std::uint16_t element, const std::string& vr,
                      const std::vector<std::uint8_t>& value) {
    header(group, element, vr, static_cast<std::uint32_t>(value.size()));
    return raw(value);
}

// With the default undefined length the item has to be closed by itemEnd; with a stated length its
// content ends by count.
Bytes& Bytes::item(std::uint32_t length) { return implicitHeader(0xFFFE, 0xE000, length); }
Bytes& Bytes::itemEnd() { return implicitHeader(0xFFFE, 0xE00D, 0); }
Bytes& Bytes::sequenceEnd() { return implicitHeader(0xFFFE, 0xE0DD, 0); }

Bytes& Bytes::cut(std::size_t count) {
    // The subtraction below is unsigned and would wrap to a huge size. Cutting exactly everything
    // is allowed and leaves an empty builder.
    if (count > bytes_.size()) throw std::invalid_argument("cut beyond the start");
    bytes_.resize(bytes_.size() - count);
    return *this;
}

static std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since otherwise the files would land in the root directory.
    return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

TempFile::TempFile(const Bytes& contents) { write(contents.bytes().data(), contents.size(), ".dcm"); }

TempFile::TempFile(const std::vector<std::uint8_t>& contents) { write(contents.data(), contents.size(), ".dcm"); }

TempFile::TempFile(const std::string& contents, const char* suffix) {
    write(contents.data(), contents.size(), suffix);
}

// An empty path marks an object that owns no file. A moved-from string has no guaranteed value, so
// it is cleared explicitly; otherwise both objects could remove the same file.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile::~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
}

void TempFile::write(const void* data, std::size_t size, const char* suffix) {
    std::string pattern = temporaryDirectory() + "/tagwalk-test-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemps replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    // The suffix length, 4 for .dcm, tells it where the X characters end.
    const int fd = mkstemps(name.data(), static_cast<int>(std::strlen(suffix)));
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // A write may take fewer bytes than offered, so the rest is offered again. Empty contents
        // skip the loop and leave an empty file.
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            // The constructor that called this is about to fail, so no destructor will run and the
            // file must be removed here.
            std::remove(name.data());
            throw std::runtime_error("cannot write a temporary file");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    path_ = name.data();
}

TempDir::TempDir() {
    std::string pattern = temporaryDirectory() + "/tagwalk-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = name.data();
}

TempDir::~TempDir() {
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            // This removes files and empty subdirectories. It must come before rmdir, which takes
            // only an empty directory.
            std::remove((path_ + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

std::vector<DictionaryLine> itemLines() {
    return {
        {0xFFFE, 0xE000, "na", "Item", "1"},
        {0xFFFE, 0xE00D, "na", "ItemDelimitationItem", "1"},
        {0xFFFE, 0xE0DD, "na", "SequenceDelimitationItem", "1"},
    };
}

TempFile writeDictionary(const std::vector<DictionaryLine>& lines) {
    std::string text = "# test dictionary\n";
    char line[256];
    for (const DictionaryLine& l : lines) {
        // Tags are written as four upper-case hex digits each, for example (0010,0010). A line,
        // with its newline, must fit in 255 characters.
        std::snprintf(line, sizeof line, "(%04X,%04X)\t%s\t%s\t%s\n", l.group, l.element, l.vr, l.name, l.vm);
        text += line;
    }
    return TempFile(text, ".dic");
}

}  // namespace support
