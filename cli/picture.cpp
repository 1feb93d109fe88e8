/*
 * Turns the pixel data of an attribute array into the bytes of one output: a PNG of a single
 * frame, a .npy array, the joined compressed fragments, or the value as it stands. makePicture
 * drives it: it indexes the elements by tag, finds out whether the pixels are encapsulated, picks
 * and reorders requested frames, and then hands over to the writer for the kind. Geometry is read
 * just for PNG and .npy, after the other kinds have returned. Results land in the Picture, either
 * as bytes it owns or as a view of bytes held elsewhere, so the attribute array has to outlive a
 * Picture whose view points into it.
 */
#include "cli/picture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "cli/tree.h"
#include "view/view.h"

namespace cli {
using view::readUnsigned;
namespace {

// A top-level element's value as the call returned it.
struct Value {
    // Borrowed: nothing here copies or frees these bytes, so a Value is good only as long as the
    // array it was read from.
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    // Byte order of this value's multi-byte numbers; it is kept per element, so pixels and lookup
    // tables are each read by their own flag.
    bool little = true;
};

// The group is widened before the shift, so that groups from 0x8000 up do not overflow a signed
// int. Group 0x7FE0 and element 0x0010 give 0x7FE00010.
std::uint32_t tagOf(std::uint16_t group, std::uint16_t element) { return std::uint32_t(group) << 16 | element; }

// The top-level elements that pictures need, by tag: one pass over the
// attribute array.
std::map<std::uint32_t, Value> pictureElements(const hvArray* attributes) {
    // A null array, one that is no struct, or one lacking the needed fields gives an empty map
    // rather than an error; makePicture then reports missing pixel data.
    std::map<std::uint32_t, Value> found;
    if (!attributes || hst::classOf(attributes) != HV_CLASS_STRUCT) return found;
    view::AttrFields f(attributes);
    if (f.group < 0 || f.element < 0 || f.data < 0) return found;
    std::size_t count = hst::rowsOf(attributes) * hst::colsOf(attributes);
    for (std::size_t i = 0; i < count; ++i) {
        auto g = static_cast<std::uint16_t>(view::numberAt(attributes, i, f.group));
        auto e = static_cast<std::uint16_t>(view::numberAt(attributes, i, f.element));
        // Only the image group and the pixel data group are kept, which is enough for every lookup
        // made below.
        if (g != 0x0028 && g != 0x7FE0) continue;
        const hvArray* value = hst::fieldAt(attributes, i, f.data);
        // Values that are not bytes are passed over, so to the callers such an element looks
        // absent.
        if (!value || hst::classOf(value) != HV_CLASS_UINT8) continue;
        view::Bytes bytes = view::bytesOf(value);
        Value v;
        v.bytes = bytes.data;
        v.size = bytes.size;
        // Without a byte order field the values are taken as little endian.
        v.little = f.little < 0 || view::numberAt(attributes, i, f.little) != 0;
        // Assignment, not insertion: when a tag occurs twice, the later one wins.
        found[tagOf(g, e)] = v;
    }
    return found;
}

// The first value of a text element (IS, DS, CS), trimmed.
std::optional<std::string> firstText(const std::map<std::uint32_t, Value>& found, std::uint32_t tag) {
    // Cuts at the first backslash, which separates multiple values, and then strips the padding at
    // both ends. An element that is absent, empty or all padding gives no value, so callers can
    // put their default in with value_or.
    auto it = found.find(tag);
    if (it == found.end() || !it->second.bytes) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(it->second.bytes), it->second.size);
    text = text.substr(0, text.find('\\'));
    // The explicit length 2 makes the NUL part of the set to strip; as a plain C string the set
    // would end before it.
    std::size_t begin = text.find_first_not_of(" \0", 0, 2);
    if (begin == std::string::npos) return std::nullopt;
    std::size_t end = text.find_last_not_of(" \0", std::string::npos, 2);
    return text.substr(begin, end - begin + 1);
}

// The leading number of the first value: strtod stops at the first character it cannot use, so
// trailing text is ignored. No digits at all, an infinity or a NaN count as absent, which spares
// the callers those checks.
std::optional<double> firstDecimal(const std::map<std::uint32_t, Value>& found, std::uint32_t tag) {
    std::optional<std::string> text = firstText(found, tag);
    if (!text) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    if (end == text->c_str() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> unsigned16(const std::map<std::uint32_t, Value>& found, std::uint32_t tag,
                                        std::size_t index = 0) {
    auto it = found.find(tag);
    // The whole 16-bit number must lie inside the value: index 2, the third number of a palette
    // descriptor, needs 6 bytes.
    if (it == found.end() || it->second.size < 2 * (index + 1)) return std::nullopt;
    return static_cast<std::uint32_t>(readUnsigned(it->second.bytes + 2 * index, 2, it->second.little));
}

// What the image elements say about the native pixels.
struct Geometry {
    // After readGeometry has succeeded, bitsAllocated is 8, 16 or 32, bitsStored is between 1 and
    // bitsAllocated, samples is 1 or 3, and neither rows nor columns is 0. The sample arithmetic
    // below leans on these ranges.
    std::uint32_t rows = 0, columns = 0, samples = 1, bitsAllocated = 0, bitsStored = 0;
    bool isSigned = false, planar = false;
    std::size_t frames = 1;
    std::string photometric;
    std::size_t frameBytes() const {
        // The cast comes first so that the product is formed in size_t: 40000 x 40000 pixels of 3
        // samples at 2 bytes are 9,600,000,000 bytes, more than 32 bits hold.
        return static_cast<std::size_t>(rows) * columns * samples * (bitsAllocated / 8);
    }
};

// Rows, Columns and Bits Allocated are required; the other elements fall back to defaults. On
// false, problem holds the reason and g may be half filled, so it must not be used.
bool readGeometry(const std::map<std::uint32_t, Value>& found, Geometry& g, std::string& problem) {
    auto need = [&](std::uint16_t element, const char* name, std::uint32_t& target) {
        std::optional<std::uint32_t> v = unsigned16(found, tagOf(0x0028, element));
        if (!v) {
            problem = std::string("the file has no ") + name;
            return false;
        }
        target = *v;
        return true;
    };
    if (!need(0x0010, "Rows (0028,0010)", g.rows) || !need(0x0011, "Columns (0028,0011)", g.columns) ||
        !need(0x0100, "Bits Allocated (0028,0100)", g.bitsAllocated)) {
        return false;
    }
    g.samples = unsigned16(found, tagOf(0x0028, 0x0002)).value_or(1);
    g.bitsStored = unsigned16(found, tagOf(0x0028, 0x0101)).value_or(g.bitsAllocated);
    g.isSigned = unsigned16(found, tagOf(0x0028, 0x0103)).value_or(0) == 1;
    g.planar = unsigned16(found, tagOf(0x0028, 0x0006)).value_or(0) == 1;
    // A missing photometric interpretation is inferred from the sample count: three samples are
    // taken as RGB, everything else as MONOCHROME2.
    g.photometric = firstText(found, tagOf(0x0028, 0x0004)).value_or(g.samples == 3 ? "RGB" : "MONOCHROME2");
    // A frame count that is absent, unreadable or below 1 leaves the default of one frame.
    if (std::optional<double> frames = firstDecimal(found, tagOf(0x0028, 0x0008)); frames && *frames >= 1) {
        g.frames = static_cast<std::size_t>(*frames);
    }
    if (g.bitsAllocated != 8 && g.bitsAllocated != 16 && g.bitsAllocated != 32) {
        problem = "Bits Allocated " + std::to_string(g.bitsAllocated) + " is not 8, 16 or 32";
        return false;
    }
    // An impossible stored width falls back to the allocated one. This also keeps sampleAt from
    // shifting by bitsStored - 1 with bitsStored at 0.
    if (g.bitsStored == 0 || g.bitsStored > g.bitsAllocated) g.bitsStored = g.bitsAllocated;
    // Matched by prefix, so the 422 and 420 partial forms are both caught. Subsampled pixels share
    // their colour samples, so neither frameBytes nor the per-pixel indexing would fit them.
    if (g.photometric.rfind("YBR_FULL_422", 0) == 0 || g.photometric.rfind("YBR_PARTIAL_42", 0) == 0) {
        problem = "subsampled colour (" + g.photometric + ") is not written";
        return false;
    }
    if (g.samples != 1 && g.samples != 3) {
        problem = "Samples per Pixel " + std::to_string(g.samples) + " is not 1 or 3";
        return false;
    }
    if (g.rows == 0 || g.columns == 0) {
        problem = "the image has no pixels (Rows or Columns is 0)";
        return false;
    }
    return true;
}

// The stored value of sample i of a frame, masked to the stored bits and
// sign-extended when Pixel Representation says signed.
std::int64_t sampleAt(const std::uint8_t* frame, std::size_t i, const Geometry& g, bool little) {
    // There is no bounds check here: the caller makes sure the frame is long enough, as
    // makePicture does by comparing sizes first. The index i counts samples, not pixels or bytes.
    std::size_t bytes = g.bitsAllocated / 8;
    std::uint64_t raw = readUnsigned(frame + i * bytes, bytes, little);
    std::uint64_t mask = g.bitsStored >= 64 ? ~0ull : (1ull << g.bitsStored) - 1;
    raw &= mask;
    // With 12 bits stored in 16, raw 0xF800 is masked to 0x800 (2048); bit 11 is set, so the
    // result is 2048 - 4096 = -2048.
    if (g.isSigned && (raw >> (g.bitsStored - 1)) & 1) return static_cast<std::int64_t>(raw) - (std::int64_t(1) << g.bitsStored);
    return static_cast<std::int64_t>(raw);
}

// The entries of an encapsulated value, by the view's rule.
bool isEncapsulated(const Value& pixels, bool machineLittle, std::vector<std::uint32_t>* sizes) {
    // Entry 0 of sizes is the offset table and the rest are fragments, without their 8-byte
    // headers. When the walk finds no such structure, the value is treated as native pixels and
    // sizes stays untouched.
    std::optional<std::vector<std::uint32_t>> walked = view::encapsulatedEntries(pixels.bytes, pixels.size, machineLittle);
    if (!walked) return false;
    if (sizes) *sizes = std::move(*walked);
    return true;
}

// Least significant byte first, whatever the machine's own order: 118 in 2 bytes is written as
// 0x76 0x00.
void appendLE(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// --- PNG ------------------------------------------------------------------

void pngToString(png_structp png, png_bytep data, png_size_t length) {
    // The write callback of libpng; the io pointer is the output string registered in encodePng.
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Encodes 8- or 16-bit gray or RGB rows (16-bit samples in machine order;
// PNG stores them big endian, which png_set_swap sees to).
bool encodePng(const std::vector<std::uint16_t>& samples, const Geometry& g, int depth, bool rgb, std::string& out,
               std::string& problem) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // One test covers both failures, since info is also null when the write struct could not be
    // made.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        problem = "cannot start the PNG encoder";
        return false;
    }
    std::size_t channels = rgb ? 3 : 1;
    std::size_t rowSamples = static_cast<std::size_t>(g.columns) * channels;
    // Built before setjmp, so a jump out of a libpng call does not skip its construction or
    // destruction.
    std::vector<std::uint8_t> row(rowSamples * (depth / 8));
    // libpng reports an error by jumping back here, with setjmp then returning nonzero. Bytes
    // appended to out before the error remain there, so the caller has to go by the result and not
    // by out being empty.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        problem = "the PNG encoder failed";
        return false;
    }
    png_set_write_fn(png, &out, pngToString, nullptr);
    png_set_IHDR(png, info, g.columns, g.rows, depth, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t r = 0; r < g.rows; ++r) {
        const std::uint16_t* in = samples.data() + r * rowSamples;
        for (std::size_t i = 0; i < rowSamples; ++i) {
            if (depth == 8) {
                row[i] = static_cast<std::uint8_t>(in[i]);
            } else {
                // High byte first, the order PNG prescribes for 16-bit samples: 0x1234 goes out as
                // 0x12, 0x34.
                row[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
                row[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The linear window of a Window Center and Width: stored values through the
// rescale, then onto 0..255.
struct Window {
    // The width must be at least 1, which makePng checks before building a Window.
    double center, width, slope, intercept;
    std::uint16_t apply(std::int64_t stored) const {
        double x = static_cast<double>(stored) * slope + intercept;
        // Center 40 and width 400 give low -160 and high 239; a rescaled value of 40 becomes (0.5
        // / 399 + 0.5) * 255, rounded to 128. With width 1, low equals high and every value leaves
        // through one of the two returns, so the division by width - 1 is never reached.
        double low = center - 0.5 - (width - 1) / 2, high = center - 0.5 + (width - 1) / 2;
        if (x <= low) return 0;
        if (x > high) return 255;
        double y = ((x - (center - 0.5)) / (width - 1) + 0.5) * 255;
        return static_cast<std::uint16_t>(std::lround(std::clamp(y, 0.0, 255.0)));
    }
};

bool makePng(const std::map<std::uint32_t, Value>& found, const Value& pixels, const Geometry& g, Picture& picture,
             std::string& problem) {
    std::size_t pixelsPerFrame = static_cast<std::size_t>(g.rows) * g.columns;
    // Only the first frame at pixels.bytes is drawn; when frames were requested out of order,
    // makePicture has already put the first requested one there.
    const std::uint8_t* frame = pixels.bytes;
    std::vector<std::uint16_t> out;
    bool rgb = false;
    int depth = 8;
    if (g.photometric == "MONOCHROME1" || g.photometric == "MONOCHROME2") {
        if (g.samples != 1) {
            problem = g.photometric + " with " + std::to_string(g.samples) + " samples per pixel";
            return false;
        }
        out.resize(pixelsPerFrame);
        std::optional<double> center = firstDecimal(found, tagOf(0x0028, 0x1050));
        std::optional<double> width = firstDecimal(found, tagOf(0x0028, 0x1051));
        // The smallest storable value, subtracted below so that signed data starts at 0: 12 signed
        // bits run from -2048, which becomes 0.
        std::int64_t lowest = g.isSigned ? -(std::int64_t(1) << (g.bitsStored - 1)) : 0;
        double range = std::ldexp(1.0, static_cast<int>(g.bitsStored)) - 1;
        // A window needs both numbers and a usable width, and its output is 8-bit. Without the
        // rescale elements the slope is 1 and the intercept 0.
        if (center && width && *width >= 1) {
            Window w{*center, *width, firstDecimal(found, tagOf(0x0028, 0x1053)).value_or(1),
                     firstDecimal(found, tagOf(0x0028, 0x1052)).value_or(0)};
            for (std::size_t i = 0; i < pixelsPerFrame; ++i) out[i] = w.apply(sampleAt(frame, i, g, pixels.little));
        } else {
            // No window: the stored range onto the whole output range.
            depth = g.bitsStored > 8 ? 16 : 8;
            double top = depth == 8 ? 255 : 65535;
            for (std::size_t i = 0; i < pixelsPerFrame; ++i) {
                double v = static_cast<double>(sampleAt(frame, i, g, pixels.little) - lowest);
                // For 12 unsigned bits the range is 4095 and the output 16-bit: 2048 * 65535 /
                // 4095 rounds to 32776, and 4095 lands exactly on 65535.
                out[i] = static_cast<std::uint16_t>(std::lround(v * top / range));
            }
        }
        // MONOCHROME1 shows its lowest value as white, so the finished gray is inverted, after the
        // window or the stretch: 0 becomes 255 at depth 8.
        if (g.photometric == "MONOCHROME1") {
            std::uint16_t top = depth == 8 ? 255 : 65535;
            for (std::uint16_t& v : out) v = static_cast<std::uint16_t>(top - v);
        }
    } else if (g.photometric == "RGB" || g.photometric == "YBR_FULL") {
        if (g.samples != 3) {
            problem = g.photometric + " with " + std::to_string(g.samples) + " samples per pixel";
            return false;
        }
        rgb = true;
        depth = g.bitsStored > 8 ? 16 : 8;
        double range = std::ldexp(1.0, static_cast<int>(g.bitsStored)) - 1;
        double top = depth == 8 ? 255 : 65535;
        out.resize(pixelsPerFrame * 3);
        for (std::size_t p = 0; p < pixelsPerFrame; ++p) {
            double s[3];
            for (std::size_t c = 0; c < 3; ++c) {
                // Planar frames hold all of one channel before the next. With 4 pixels, channel 2
                // of pixel 1 is sample 2 * 4 + 1 = 9, against 1 * 3 + 2 = 5 when interleaved.
                std::size_t i = g.planar ? c * pixelsPerFrame + p : p * 3 + c;
                s[c] = static_cast<double>(sampleAt(frame, i, g, pixels.little)) / range;
            }
            if (g.photometric == "YBR_FULL") {
                // The chroma samples are centred on zero first. The conversion can leave 0..1, as
                // y 0.5 with cr 0.5 gives a red of 1.201, hence the clamp before scaling.
                double y = s[0], cb = s[1] - 0.5, cr = s[2] - 0.5;
                s[0] = y + 1.402 * cr;
                s[1] = y - 0.344136 * cb - 0.714136 * cr;
                s[2] = y + 1.772 * cb;
            }
            for (std::size_t c = 0; c < 3; ++c) {
                out[p * 3 + c] = static_cast<std::uint16_t>(std::lround(std::clamp(s[c], 0.0, 1.0) * top));
            }
        }
    } else if (g.photometric == "PALETTE COLOR") {
        rgb = true;
        out.resize(pixelsPerFrame * 3);
        // One pass per channel: the descriptor gives the entry count, the first mapped value and
        // the bits per entry, and the table holds the colours. The three channels are checked
        // separately and may differ in layout.
        for (std::size_t c = 0; c < 3; ++c) {
            std::uint32_t descriptor = tagOf(0x0028, static_cast<std::uint16_t>(0x1101 + c));
            std::optional<std::uint32_t> entries = unsigned16(found, descriptor, 0);
            std::optional<std::uint32_t> first = unsigned16(found, descriptor, 1);
            std::optional<std::uint32_t> bits = unsigned16(found, descriptor, 2);
            auto data = found.find(tagOf(0x0028, static_cast<std::uint16_t>(0x1201 + c)));
            if (!entries || !first || !bits || data == found.end()) {
                problem = "PALETTE COLOR without its lookup tables (0028,1101-1103, 0028,1201-1203); segmented "
                          "palettes are not drawn";
                return false;
            }
            // A 16-bit count cannot express 65536 entries, so the descriptor writes 0 for it.
            std::size_t n = *entries == 0 ? 65536 : *entries;
            // Entries of 8 bits are packed in bytes by some writers, in
            // 16-bit words by the rest.
            bool packed = *bits == 8 && data->second.size == n;
            // This check, with the clamp of the index below, keeps the table reads in bounds: 256
            // entries need 256 bytes when packed and 512 as words.
            if (data->second.size < (packed ? n : 2 * n)) {
                problem = "a palette lookup table is shorter than its descriptor says";
                return false;
            }
            // The first mapped value is US or SS by the pixels' sign.
            std::int64_t firstMapped = g.isSigned ? static_cast<std::int16_t>(*first) : *first;
            for (std::size_t p = 0; p < pixelsPerFrame; ++p) {
                // Pixels below the first mapped value take the first entry, those beyond the table
                // the last one.
                std::int64_t index = std::clamp<std::int64_t>(sampleAt(frame, p, g, pixels.little) - firstMapped, 0,
                                                              static_cast<std::int64_t>(n) - 1);
                std::uint32_t v = packed ? data->second.bytes[index]
                                         : static_cast<std::uint32_t>(readUnsigned(
                                               data->second.bytes + 2 * index, 2, data->second.little));
                // The PNG is 8-bit here, so wider entries keep their top 8 bits: a 16-bit 0xABCD
                // becomes 0xAB.
                out[p * 3 + c] = static_cast<std::uint16_t>(*bits > 8 ? v >> (*bits - 8) : v);
            }
        }
    } else {
        problem = "photometric interpretation " + g.photometric + " is not drawn (MONOCHROME1, MONOCHROME2, RGB, "
                  "YBR_FULL and PALETTE COLOR are)";
        return false;
    }
    return encodePng(out, g, depth, rgb, picture.owned, problem);
}

// --- .npy -----------------------------------------------------------------

bool makeNpy(const Value& pixels, const Geometry& g, std::size_t frames, Picture& picture) {
    std::size_t bytes = g.bitsAllocated / 8;
    // The NumPy type string: signed 16-bit little endian is "<i2", and single bytes take "|"
    // because they have no byte order.
    std::string descr = std::string(bytes == 1 ? "|" : pixels.little ? "<" : ">") + (g.isSigned ? "i" : "u") +
                        std::to_string(bytes);
    std::string shape = "(";
    // Axes run frames, rows, columns, samples; an axis of length 1 for frames or samples is
    // dropped.
    if (frames > 1) shape += std::to_string(frames) + ", ";
    shape += std::to_string(g.rows) + ", " + std::to_string(g.columns);
    if (g.samples > 1) shape += ", " + std::to_string(g.samples);
    shape += ")";
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Magic, version 1.0, the header's length; the whole preamble a
    // multiple of 64 bytes, the header ending in a line feed.
    std::size_t preamble = 10 + header.size() + 1;
    // A header of 60 characters makes a preamble of 71, so 57 spaces bring it to 128. The outer
    // remainder keeps an already aligned header from gaining 64 spaces.
    header.append((64 - preamble % 64) % 64, ' ');
    header.push_back('\n');
    // The length is given because the version ends in a NUL byte, which a plain C string would
    // lose.
    picture.owned = std::string("\x93NUMPY\x01\x00", 8);
    appendLE(picture.owned, header.size(), 2);
    picture.owned += header;
    std::size_t total = g.frameBytes() * frames;
    // Stored bits below the allocated ones, or planes apart: the values are
    // rewritten; otherwise the call's bytes go out as they are.
    if (g.bitsStored == g.bitsAllocated && !(g.planar && g.samples > 1)) {
        picture.view = pixels.bytes;
        // The computed total and not pixels.size, so a padding byte stays out of the array: 3 x 3
        // pixels of 8 bits are 9 bytes, though the value may hold 10.
        picture.size = total;
        return true;
    }
    std::size_t pixelsPerFrame = static_cast<std::size_t>(g.rows) * g.columns;
    picture.owned.reserve(picture.owned.size() + total);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = pixels.bytes + f * g.frameBytes();
        for (std::size_t p = 0; p < pixelsPerFrame; ++p) {
            for (std::size_t c = 0; c < g.samples; ++c) {
                // Reads planar or interleaved samples but writes them interleaved, to match the
                // samples being the last axis of the shape.
                std::size_t i = g.planar ? c * pixelsPerFrame + p : p * g.samples + c;
                auto v = static_cast<std::uint64_t>(sampleAt(frame, i, g, pixels.little));
                for (std::size_t b = 0; b < bytes; ++b) {
                    // Writes the bytes in the order that descr announced. The sign extension fills
                    // the unused high bits, so a 12-bit -2048 goes out as 0xF800, bytes 00 F8 when
                    // little endian.
                    std::size_t shift = pixels.little ? b : bytes - 1 - b;
                    picture.owned.push_back(static_cast<char>(v >> (8 * shift)));
                }
            }
        }
    }
    return true;
}

// --- fragments ------------------------------------------------------------

bool makeFragments(const std::map<std::uint32_t, Value>& found, const Value& pixels,
                   const std::vector<std::uint32_t>& sizes, std::size_t framesPassed, Picture& picture,
                   std::string& problem) {
    // Entry 0 is the offset table, the rest the fragments, each behind its
    // 8-byte header.
    std::vector<std::pair<std::size_t, std::uint32_t>> fragments;  // offset of the bytes, size
    // Starts at the header of the first fragment. Sizes {0, 100, 50} put the fragments' bytes at
    // offsets 16 and 124. At least entry 0 must be present in sizes.
    std::size_t at = 8 + sizes[0];
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        fragments.emplace_back(at + 8, sizes[i]);
        at += 8 + sizes[i];
    }
    if (fragments.empty()) {
        problem = "the pixel data holds no fragment";
        return false;
    }
    std::size_t first = 0, end = fragments.size();
    std::size_t frames = 1;
    if (std::optional<double> n = firstDecimal(found, tagOf(0x0028, 0x0008)); n && *n >= 1) {
        frames = static_cast<std::size_t>(*n);
    }
    // The frames the call was asked for are the fragments it returned;
    // otherwise the first frame: all fragments of a one-frame image, the
    // offset table's first run, or one fragment a frame.
    if (framesPassed == 0 && frames > 1) {
        // Offsets are 4 bytes each, and two are needed, since the second frame's offset marks
        // where the first frame ends.
        std::size_t entries = sizes[0] / 4;
        if (entries >= 2) {
            // Offsets count from the first fragment's header, which is why each step adds 8 plus
            // the size. For fragments of 100, 50 and 200 bytes and a second offset of 166, the sum
            // goes 108, 166 and stops with two fragments taken.
            std::uint64_t next = readUnsigned(pixels.bytes + 8 + 4, 4, true);
            std::size_t offset = 0;
            end = 0;
            while (end < fragments.size() && offset < next) offset += 8 + fragments[end++].second;
        } else if (fragments.size() == frames) {
            // As many fragments as frames is read as one fragment for each, so the first is the
            // first frame.
            end = 1;
        } else {
            problem = std::to_string(fragments.size()) + " fragments for " + std::to_string(frames) +
                      " frames and no offset table: pick fragments with --frames";
            return false;
        }
    }
    for (std::size_t i = first; i < end; ++i) {
        picture.owned.append(reinterpret_cast<const char*>(pixels.bytes + fragments[i].first), fragments[i].second);
    }
    return true;
}

// Only the text is lowered, so the suffix must be given in lower case: "SCAN.PNG" ends with
// ".png".
bool endsWith(const std::string& text, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    }
    return true;
}

}  // namespace

// The name's ending alone decides. Anything unknown is raw, and so is "-", the name for standard
// output.
PictureKind pictureKindFor(const std::string& target) {
    if (endsWith(target, ".png")) return PictureKind::png;
    if (endsWith(target, ".npy")) return PictureKind::npy;
    for (const char* suffix : {".jpg", ".jpeg", ".j2k", ".jp2", ".jpx", ".jls"}) {
        if (endsWith(target, suffix)) return PictureKind::fragments;
    }
    return PictureKind::raw;
}

std::size_t numberOfFrames(const hvArray* attributes) {
    // NaN stands for a count that is missing or unreadable and leaves the choice to
    // view::frameCount, as makePicture does too.
    std::optional<double> n = firstDecimal(pictureElements(attributes), tagOf(0x0028, 0x0008));
    return view::frameCount(n.value_or(std::nan("")));
}

// On false, problem says why and picture may be partly filled. The order of checks matters: raw
// and fragments are served before the geometry is read, so they work for images whose Rows or Bits
// Allocated are missing.
bool makePicture(const hvArray* attributes, PictureKind kind, const view::FrameRequest* request, bool machineLittle,
                 Picture& picture, std::string& problem) {
    std::map<std::uint32_t, Value> found = pictureElements(attributes);
    auto pixelsAt = found.find(tagOf(0x7FE0, 0x0010));
    if (pixelsAt == found.end()) {
        problem = "no pixel data (7FE0,0010) among the elements";
        return false;
    }
    Value pixels = pixelsAt->second;
    std::vector<std::uint32_t> sizes;
    bool encapsulated = isEncapsulated(pixels, machineLittle, &sizes);
    std::size_t framesPassed = 0;
    if (request && !request->asked.empty()) {
        std::optional<double> count = firstDecimal(found, tagOf(0x0028, 0x0008));
        // An empty text means that no requested frame is missing; problem doubles as the result
        // here.
        problem = view::missingFrame(*request, view::frameCount(count.value_or(std::nan(""))));
        if (!problem.empty()) return false;
        std::size_t called = request->called.size();
        if (encapsulated) {
            if (kind != PictureKind::raw && kind != PictureKind::fragments) {
                problem = "the pixel data is encapsulated (compressed): write its fragments as .jpg or .j2k";
                return false;
            }
            // Entry 0 is the offset table and does not count. Only with exactly one fragment for
            // each called frame can a place in the order be turned into a fragment.
            if (sizes.size() - 1 != called) {
                problem = std::to_string(sizes.size() - 1) + " fragments came back for " + std::to_string(called) +
                          " frames: frames of several fragments cannot be told apart; write the pixel data whole";
                return false;
            }
            std::vector<std::size_t> starts;  // each fragment's bytes, behind its header
            std::size_t at = 8 + sizes[0];
            for (std::size_t i = 1; i < sizes.size(); ++i) {
                starts.push_back(at + 8);
                at += 8 + sizes[i];
            }
            // Raw: the frames as items behind an empty offset table; a
            // codestream: the frames' bytes one after another.
            static const std::uint8_t item[4] = {0xFE, 0xFF, 0x00, 0xE0};
            if (kind == PictureKind::raw) {
                picture.owned.append(reinterpret_cast<const char*>(item), 4);
                // A length of zero: the offset table item is present but empty.
                appendLE(picture.owned, 0, 4);
            }
            // Each place is an index into the frames that came back, not a frame number of the
            // file; the order may repeat or leave out frames.
            for (std::size_t place : request->order) {
                if (kind == PictureKind::raw) {
                    picture.owned.append(reinterpret_cast<const char*>(item), 4);
                    appendLE(picture.owned, sizes[1 + place], 4);
                }
                picture.owned.append(reinterpret_cast<const char*>(pixels.bytes + starts[place]), sizes[1 + place]);
            }
            return true;
        }
        // Native frames are equally long, so the frame size follows from the division without
        // reading the geometry.
        if (pixels.size % called != 0) {
            problem = "the pixel data's " + std::to_string(pixels.size) + " bytes are no " + std::to_string(called) +
                      " equal frames";
            return false;
        }
        std::size_t frameSize = pixels.size / called;
        // When the order is just 0, 1, 2 and so on over all called frames, the bytes are used
        // where they are and nothing is copied.
        bool inOrder = request->order.size() == called;
        for (std::size_t i = 0; inOrder && i < called; ++i) inOrder = request->order[i] == i;
        if (!inOrder) {
            // The copy lives in the Picture and not in a local, because picture.view may point
            // into it after the return; it must not be changed while that view is in use.
            std::string& arranged = picture.arranged;
            arranged.reserve(frameSize * request->order.size());
            for (std::size_t place : request->order) {
                arranged.append(reinterpret_cast<const char*>(pixels.bytes + place * frameSize), frameSize);
            }
            pixels.bytes = reinterpret_cast<const std::uint8_t*>(arranged.data());
            pixels.size = arranged.size();
        }
        // Counts the frames after arranging, not those called: the order 1, 0, 1 over two called
        // frames makes three.
        framesPassed = request->order.size();
    }
    if (kind == PictureKind::raw) {
        picture.view = pixels.bytes;
        picture.size = pixels.size;
        return true;
    }
    if (kind == PictureKind::fragments) {
        if (!encapsulated) {
            problem = "the pixel data is native, not encapsulated: write it as .png, .npy or raw";
            return false;
        }
        return makeFragments(found, pixels, sizes, framesPassed, picture, problem);
    }
    if (encapsulated) {
        problem = "the pixel data is encapsulated (compressed): write its fragments as .jpg or .j2k";
        return false;
    }
    Geometry g;
    if (!readGeometry(found, g, problem)) return false;
    // Frames picked by the request replace the file's own count, since the pixels now hold only
    // those.
    std::size_t frames = framesPassed ? framesPassed : g.frames;
    std::size_t needed = kind == PictureKind::png ? g.frameBytes() : g.frameBytes() * frames;
    // The writers read samples unchecked, so this comparison is what keeps them inside the value.
    // For 512 x 512 pixels of 16 bits a PNG needs 524,288 bytes, a .npy of 10 frames ten times
    // that. Surplus bytes are accepted.
    if (pixels.size < needed) {
        problem = "the pixel data holds " + std::to_string(pixels.size) + " bytes, less than the " +
                  std::to_string(needed) + " that " + (kind == PictureKind::png ? "one frame" : "the frames") +
                  " of " + std::to_string(g.rows) + " x " + std::to_string(g.columns) + " need";
        return false;
    }
    if (kind == PictureKind::npy) return makeNpy(pixels, g, frames, picture);
    return makePng(found, pixels, g, picture, problem);
}

}  // namespace cli
