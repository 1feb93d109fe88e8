// The view every front stands on (view/view.h), for the package's
// functions: tagwalk_show prints the command line's tree of a result,
// tagwalk_frames takes its numbers, the frames as asked and the entries of
// encapsulated pixel data from here, and tagwalk_find its keywords. The
// Octave values of a result are made host arrays again for the view to walk
// (the module's own arrays are gone once tagwalk_read returns).

#include <octave/oct.h>
#include <octave/oct-map.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/out.h"
#include "cli/tree.h"
#include "host/program/program.h"
#include "view/view.h"

namespace {

// ---------------------------------------------------------------------------
// Octave values to host arrays

// `declared`: the size of a uint8 value whose read came short, of which the
// value holds the bytes the file delivered (tagwalk_read's default); the
// rest is zeros, whose pages a large array's storage never touches.
hvArray* leafArray(const octave_value& value, std::size_t declared = 0) {
    if (value.is_string()) {
        charNDArray text = value.char_array_value();
        return hst::makeString(std::string(text.data(), static_cast<std::size_t>(text.numel()))).release();
    }
    if (value.is_uint8_type() && !value.iscomplex() && value.ndims() == 2) {
        uint8NDArray bytes = value.uint8_array_value();
        bool restored = declared > static_cast<std::size_t>(bytes.numel());
        hvArray* array = hvCreateNumericMatrix(restored ? 1 : static_cast<std::size_t>(bytes.rows()),
                                               restored ? declared : static_cast<std::size_t>(bytes.columns()),
                                               HV_CLASS_UINT8, HV_REAL);
        if (bytes.numel() > 0) std::memcpy(hvGetData(array), bytes.data(), static_cast<std::size_t>(bytes.numel()));
        return array;
    }
    if (value.islogical() && value.numel() == 1) return hst::makeLogical(value.bool_value()).release();
    if ((value.isnumeric() || value.islogical()) && !value.iscomplex() && value.ndims() == 2) {
        NDArray numbers = value.array_value();
        if (numbers.numel() == 1) return hvCreateDoubleScalar(numbers(0));
        hvArray* array = hvCreateNumericMatrix(static_cast<std::size_t>(numbers.rows()),
                                               static_cast<std::size_t>(numbers.columns()), HV_CLASS_DOUBLE, HV_REAL);
        if (numbers.numel() > 0) {
            std::memcpy(hvGetPr(array), numbers.data(), sizeof(double) * static_cast<std::size_t>(numbers.numel()));
        }
        return array;
    }
    return nullptr;  // nothing the module makes: the field stays unset
}

hvArray* structArray(const octave_map& map) {
    string_vector keys = map.fieldnames();
    std::vector<std::string> names(static_cast<std::size_t>(keys.numel()));
    std::vector<const char*> pointers;
    for (std::size_t f = 0; f < names.size(); ++f) {
        names[f] = keys(static_cast<octave_idx_type>(f));
        pointers.push_back(names[f].c_str());
    }
    return hvCreateStructMatrix(static_cast<std::size_t>(map.rows()), static_cast<std::size_t>(map.columns()),
                                static_cast<int>(pointers.size()), pointers.data());
}

// The size the module gave a value of `delivered` bytes whose element
// begins at `location`, when its read came short (0 otherwise): the read
// began behind the element's header, 0 to 12 bytes on.
std::size_t declaredSize(const view::ShortReads& reads, double location, std::size_t delivered) {
    if (reads.empty() || !(location >= 0)) return 0;
    auto at = static_cast<std::uint64_t>(location);
    for (std::uint64_t header = 0; header <= 12; ++header) {
        for (auto found = reads.lower_bound({at + header, 0}); found != reads.end() && found->first.first == at + header;
             ++found) {
            if (found->second == delivered && found->first.second > delivered) {
                return static_cast<std::size_t>(found->first.second);
            }
        }
    }
    return 0;
}

// A result's struct arrays as host arrays, without recursion over their
// nesting (tagwalk_read gives up to 10,000 levels); values read short get
// their declared size back.
hst::ArrayPtr hostTree(const octave_value& value, const view::ShortReads& reads = {}) {
    if (!value.isstruct()) return hst::ArrayPtr(leafArray(value));
    struct Level {
        octave_map map;
        hvArray* array;
        octave_idx_type next;
    };
    std::vector<Level> stack;
    octave_map top = value.map_value();
    hst::ArrayPtr root(structArray(top));
    stack.push_back({top, root.get(), 0});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.map.numel()) {
            stack.pop_back();
            continue;
        }
        octave_idx_type index = level.next++;
        hvArray* array = level.array;
        const octave_map& map = level.map;  // used only before the push below
        octave_map child;
        int childField = -1;
        double location = -1;
        if (!reads.empty() && map.isfield("Location")) {
            octave_value at = map.contents("Location")(index);  // a Cell by value: copied, not referred to
            if (at.is_real_scalar()) location = at.double_value();
        }
        for (octave_idx_type f = 0; f < map.nfields(); ++f) {
            const octave_value& field = map.contents(f)(index);
            if (field.isstruct()) {
                // The module puts one struct array in an element, in Data.
                if (childField < 0) {
                    child = field.map_value();
                    childField = static_cast<int>(f);
                }
                continue;
            }
            std::size_t declared = 0;
            if (location >= 0 && field.is_uint8_type()) {
                declared = declaredSize(reads, location, static_cast<std::size_t>(field.numel()));
            }
            if (hvArray* leaf = leafArray(field, declared)) {
                hvSetFieldByNumber(array, static_cast<std::size_t>(index), static_cast<int>(f), leaf);
            }
        }
        if (childField >= 0) {
            hvArray* nested = structArray(child);
            // A struct array stays where it is when stored (only small values move into the slot).
            hvSetFieldByNumber(array, static_cast<std::size_t>(index), childField, nested);
            stack.push_back({child, nested, 0});
        }
    }
    return root;
}

// ---------------------------------------------------------------------------
// Dictionaries, read once a path (again when the file changes)

// A dictionary that cannot be read gives no names.
const view::Keywords& keywordsFor(const std::string& path) {
    static const auto* none = new view::Keywords();
    const view::Keywords* keywords = view::cachedKeywords(path);
    return keywords != nullptr ? *keywords : *none;
}

// The view keeps a thread-local cache (of a private creator's rows), whose
// destructor runs when the process exits, after Octave has unloaded its
// oct-files: this one stays mapped until then.
[[maybe_unused]] const bool keptLoaded = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&keywordsFor), &info) == 0 || info.dli_fname == nullptr) return false;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}();

std::vector<double> numbersOf(const octave_value& value, const char* what) {
    if (!(value.isnumeric() || value.islogical()) || value.iscomplex()) error("%s: a real vector", what);
    NDArray numbers = value.array_value();
    return std::vector<double>(numbers.data(), numbers.data() + numbers.numel());
}

Matrix row(const std::vector<double>& numbers) {
    Matrix out(1, static_cast<octave_idx_type>(numbers.size()));
    for (std::size_t i = 0; i < numbers.size(); ++i) out(0, static_cast<octave_idx_type>(i)) = numbers[i];
    return out;
}

// The call's host arrays of a result, and what reading them needs.
struct Walked {
    hst::ArrayPtr attributes, description;
    const view::Keywords* keywords;
    view::ShortReads reads;
};

// (attributes, description, dictionary[, shortReads]): shortReads the
// call's reads that came short, a row [position, requested, obtained] each.
Walked walked(const octave_value_list& args, const char* name) {
    if (args.length() < 3 || args.length() > 4 || !args(2).is_string()) print_usage(name);
    if (!args(0).isstruct()) error("%s: ATTRIBUTES is a struct array", name);
    Walked w;
    if (args.length() == 4 && !args(3).isempty()) {
        Matrix reads = args(3).matrix_value();
        if (reads.columns() != 3) error("%s: SHORTREADS has a row [position, requested, obtained] a read", name);
        for (octave_idx_type r = 0; r < reads.rows(); ++r) {
            if (!(reads(r, 0) >= 0 && reads(r, 1) >= 0 && reads(r, 2) >= 0)) continue;
            w.reads[{static_cast<std::uint64_t>(reads(r, 0)), static_cast<std::uint64_t>(reads(r, 1))}] =
                static_cast<std::uint64_t>(reads(r, 2));
        }
    }
    try {
        w.attributes = hostTree(args(0), w.reads);
        w.description = hostTree(args(1));
    } catch (const std::bad_alloc&) {
        error_with_id("tagwalk:outOfMemory", "%s: out of memory", name);
    } catch (const hst::HostError& raised) {
        error_with_id(raised.message.identifier.c_str(), "%s: %s", name, raised.message.text.c_str());
    }
    w.keywords = &keywordsFor(args(2).string_value());
    return w;
}

}  // namespace

DEFUN_DLD(__tagwalk_tree__, args, ,
          "-*- texinfo -*-\n@deftypefn {} {@var{lines} =} __tagwalk_tree__ (@var{attributes}, @var{description}, "
          "@var{dictionary}, @var{shortReads})\n"
          "Internal: the lines of the command line's tree of a result, as a cell column.\n@end deftypefn") {
    Walked w = walked(args, "__tagwalk_tree__");
    std::string text;
    {
        cli::Out out(&text);
        cli::writeTree(out, w.attributes.get(), w.description.get(), *w.keywords, cli::TreeOptions{}, w.reads);
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    Cell cells(dim_vector(static_cast<octave_idx_type>(lines.size()), 1));
    for (std::size_t i = 0; i < lines.size(); ++i) cells(static_cast<octave_idx_type>(i)) = lines[i];
    return octave_value(cells);
}

DEFUN_DLD(__tagwalk_values__, args, ,
          "-*- texinfo -*-\n@deftypefn {} {[@var{vr}, @var{values}] =} __tagwalk_values__ (@var{attributes}, "
          "@var{description}, @var{dictionary})\n"
          "Internal: of each top-level element, the VR it is decoded by and its value: numbers a row of doubles, "
          "text a cell row of its values (decoded, trimmed), one value of a VR that may hold backslashes a char "
          "row; empty for bytes and sequences.\n@end deftypefn") {
    Walked w = walked(args, "__tagwalk_values__");
    view::Cursor cursor(w.attributes.get(), view::implicitDataSet(w.description.get()), w.keywords);
    std::vector<std::string> vrs;
    std::vector<octave_value> values;
    while (const view::Element* e = cursor.next()) {
        cursor.skipChildren();
        vrs.emplace_back(e->vr);
        octave_value value = Matrix();
        std::size_t numberSize = 0;
        view::ValueKind kind = view::valueKind(e->vr, numberSize);
        if (e->children || !e->bytes) {
            // sequences and items: their elements are in Data
        } else if (kind == view::ValueKind::number) {
            const view::VrInfo& info = view::vrInfo(e->vr);
            std::size_t count = e->bytes.size / numberSize;
            Matrix numbers(1, static_cast<octave_idx_type>(count));
            for (std::size_t i = 0; i < count; ++i) {
                numbers(0, static_cast<octave_idx_type>(i)) = view::readNumber(info, e->bytes.data + i * numberSize, e->little);
            }
            value = numbers;
        } else if (kind == view::ValueKind::splitText || kind == view::ValueKind::wholeText) {
            std::vector<std::string> texts = view::textValues(e->vr, e->bytes.data, e->bytes.size, e->charset);
            if (kind == view::ValueKind::wholeText) {
                value = std::string(view::trimText(texts.empty() ? std::string_view() : texts[0], false));
            } else {
                Cell cells(dim_vector(1, static_cast<octave_idx_type>(texts.size())));
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    cells(static_cast<octave_idx_type>(i)) = std::string(view::trimText(texts[i], true));
                }
                value = cells;
            }
        }
        values.push_back(value);
    }
    Cell vrCells(dim_vector(static_cast<octave_idx_type>(vrs.size()), 1));
    Cell valueCells(dim_vector(static_cast<octave_idx_type>(values.size()), 1));
    for (std::size_t i = 0; i < vrs.size(); ++i) {
        vrCells(static_cast<octave_idx_type>(i)) = vrs[i];
        valueCells(static_cast<octave_idx_type>(i)) = values[i];
    }
    octave_value_list out(2);
    out(0) = vrCells;
    out(1) = valueCells;
    return out;
}

DEFUN_DLD(__tagwalk_frame_request__, args, ,
          "-*- texinfo -*-\n@deftypefn {} {[@var{called}, @var{order}] =} __tagwalk_frame_request__ (@var{asked})\n"
          "Internal: the frame list the module is given for the frames asked (distinct, increasing) and, for each "
          "frame asked, its 1-based place in it.\n@end deftypefn") {
    if (args.length() != 1) print_usage();
    view::FrameRequest request = view::requestFrames(numbersOf(args(0), "__tagwalk_frame_request__"));
    std::vector<double> order;
    for (std::size_t place : request.order) order.push_back(static_cast<double>(place) + 1);
    octave_value_list out(2);
    out(0) = row(request.called);
    out(1) = row(order);
    return out;
}

DEFUN_DLD(__tagwalk_missing_frame__, args, ,
          "-*- texinfo -*-\n@deftypefn {} {[@var{text}, @var{count}] =} __tagwalk_missing_frame__ (@var{asked}, "
          "@var{numberOfFrames})\n"
          "Internal: the words naming the first frame asked that a file of that Number of Frames (NaN: absent) "
          "does not have, or \"\"; and the file's frame count (1 without a Number of Frames).\n@end deftypefn") {
    if (args.length() != 2) print_usage();
    view::FrameRequest request = view::requestFrames(numbersOf(args(0), "__tagwalk_missing_frame__"));
    std::size_t count = view::frameCount(args(1).double_value());
    octave_value_list out(2);
    out(0) = view::missingFrame(request, count);
    out(1) = static_cast<double>(count);
    return out;
}

DEFUN_DLD(__tagwalk_entries__, args, ,
          "-*- texinfo -*-\n@deftypefn {} {@var{entries} =} __tagwalk_entries__ (@var{bytes}, @var{machineLittle})\n"
          "Internal: the entries of an encapsulated value (the offset table, then the fragments) as a cell column "
          "of uint8 rows; [] when the bytes are no such value.\n@end deftypefn") {
    if (args.length() != 2 || !args(0).is_uint8_type()) print_usage();
    uint8NDArray bytes = args(0).uint8_array_value();
    const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t size = static_cast<std::size_t>(bytes.numel());
    std::optional<std::vector<std::uint32_t>> sizes = view::encapsulatedEntries(data, size, args(1).bool_value());
    if (!sizes) return octave_value(Matrix());
    Cell entries(dim_vector(static_cast<octave_idx_type>(sizes->size()), 1));
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes->size(); ++i) {
        uint8NDArray entry(dim_vector(1, static_cast<octave_idx_type>((*sizes)[i])));
        if ((*sizes)[i] > 0) std::memcpy(entry.fortran_vec(), data + at + 8, (*sizes)[i]);
        entries(static_cast<octave_idx_type>(i)) = entry;
        at += 8 + (*sizes)[i];
    }
    return octave_value(entries);
}

DEFUN_DLD(__tagwalk_tags_named__, args, ,
          "-*- texinfo -*-\n@deftypefn {} {@var{tags} =} __tagwalk_tags_named__ (@var{dictionary}, @var{keyword})\n"
          "Internal: the tags (group * 65536 + element, increasing) the dictionary names @var{keyword}.\n"
          "@end deftypefn") {
    if (args.length() != 2 || !args(0).is_string() || !args(1).is_string()) print_usage();
    std::vector<std::uint32_t> tags = keywordsFor(args(0).string_value()).tagsNamed(args(1).string_value());
    return octave_value(row(std::vector<double>(tags.begin(), tags.end())));
}
