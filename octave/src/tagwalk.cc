// tagwalk.oct: the Octave host. Loads the plug-in (tagwalk.so, beside this
// file) through the host runtime, calls it in-process with the caller's
// arguments made host arrays, and turns its two outputs into Octave values:
// struct arrays into struct arrays, texts into char rows, numbers into
// doubles, bytes into uint8 arrays. Console text goes to Octave's output,
// warnings and errors keep the module's identifiers.
//
// The loaded module is held on the heap and released by an Octave exit
// function (__tagwalk_unload__): a static that destroys it after Octave's
// own teardown runs the module's exit functions into a host runtime already
// half gone. The oct-file locks itself in memory so that `clear all` cannot
// unload the code that exit function lives in. The package's PKG_ADD
// (octave/PKG_ADD) autoloads the internal functions below from this file.

#include <octave/oct.h>
#include <octave/interpreter.h>
#include <octave/oct-map.h>

#include <dlfcn.h>

#include <chrono>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/json.h"
#include "host/program/program.h"

namespace {

hst::Module* loadedModule = nullptr;  // never a static object: see above
std::size_t convertedElements = 0;    // struct array elements converted, for __tagwalk_timing__
bool exitFunctionSet = false;

std::string ownDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownDirectory), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path = info.dli_fname;
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

hst::Module& module(octave::interpreter& interp) {
    if (loadedModule == nullptr) {
        std::string path = ownDirectory() + "/tagwalk.so";
        try {
            loadedModule = new hst::Module(hst::Module::load(path));
        } catch (const std::exception& problem) {
            error_with_id("tagwalk:moduleNotLoaded", "tagwalk: cannot load the module %s: %s", path.c_str(),
                          problem.what());
        }
    }
    if (!exitFunctionSet) {
        interp.mlock();
        interp.add_atexit_fcn("__tagwalk_unload__");
        exitFunctionSet = true;
    }
    return *loadedModule;
}

// ---------------------------------------------------------------------------
// Arguments: Octave values to host arrays
// ---------------------------------------------------------------------------

hst::ArrayPtr hostArray(const octave_value& value, int position) {
    if (value.is_string()) {
        charNDArray text = value.char_array_value();
        return hst::makeString(std::string(text.data(), static_cast<std::size_t>(text.numel())));
    }
    if (value.islogical() && value.numel() == 1) return hst::makeLogical(value.bool_value());
    if (value.is_uint8_type() && !value.iscomplex()) {
        uint8NDArray bytes = value.uint8_array_value();
        dim_vector dims = bytes.dims();
        hst::ArrayPtr array(hvCreateNumericMatrix(static_cast<std::size_t>(dims(0)),
                                                  static_cast<std::size_t>(bytes.numel() / std::max<octave_idx_type>(dims(0), 1)),
                                                  HV_CLASS_UINT8, HV_REAL));
        if (bytes.numel() > 0) std::memcpy(hvGetData(array.get()), bytes.data(), static_cast<std::size_t>(bytes.numel()));
        return array;
    }
    // The host's one other numeric class: every real number is a double.
    if ((value.isnumeric() || value.islogical()) && !value.iscomplex() && value.ndims() == 2) {
        NDArray numbers = value.array_value();
        if (numbers.numel() == 1) return hst::makeDouble(numbers(0));
        hst::ArrayPtr array(hvCreateNumericMatrix(static_cast<std::size_t>(numbers.rows()),
                                                  static_cast<std::size_t>(numbers.columns()), HV_CLASS_DOUBLE, HV_REAL));
        if (numbers.numel() > 0) {
            std::memcpy(hvGetPr(array.get()), numbers.data(), sizeof(double) * static_cast<std::size_t>(numbers.numel()));
        }
        return array;
    }
    error_with_id("tagwalk:argumentClass",
                  "tagwalk: argument %d is a %s; the host passes texts, real numbers, logicals and uint8 arrays",
                  position, value.class_name().c_str());
}

// ---------------------------------------------------------------------------
// Outputs: host arrays to Octave values
// ---------------------------------------------------------------------------

// Values that recur in every element, made once: Octave shares them until
// one is changed.
struct Shared {
    octave_value emptyDouble = Matrix();
    octave_value emptyText = octave_value(charNDArray(dim_vector(0, 0)), '\'');
    std::vector<octave_value> pairs = std::vector<octave_value>(65536);  // two-character texts
    std::vector<octave_value> smallNumbers = std::vector<octave_value>(65536);  // 0..65535
};

Shared& shared() {
    static Shared* values = new Shared();  // outlives Octave's teardown, like the module
    return *values;
}

octave_value text(const hst::ArrayView& view) {
    std::size_t size = view.rows * view.cols;
    const char* bytes = static_cast<const char*>(view.data);
    // The host makes an empty text 1x0; Octave's empty text is 0x0.
    if (size == 0 || bytes == nullptr) return shared().emptyText;
    if (view.rows == 1 && size == 2) {
        unsigned key = static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]);
        octave_value& cached = shared().pairs[key];
        if (cached.is_undefined()) cached = octave_value(std::string(bytes, 2), '\'');
        return cached;
    }
    charNDArray chars(dim_vector(view.rows, view.cols));
    std::memcpy(chars.fortran_vec(), bytes, size);
    return octave_value(chars, '\'');
}

octave_value number(double value) {
    if (value >= 0 && value < 65536 && value == static_cast<double>(static_cast<unsigned>(value)) &&
        !(value == 0 && std::signbit(value))) {
        octave_value& cached = shared().smallNumbers[static_cast<unsigned>(value)];
        if (cached.is_undefined()) cached = octave_value(value);
        return cached;
    }
    return octave_value(value);
}

// `keep`: the bytes to copy of a uint8 value (fewer than it holds when the
// caller leaves out the zeros of a short read).
octave_value leaf(const hst::ArrayView& view, std::size_t keep) {
    std::size_t size = view.rows * view.cols;
    switch (view.classId) {
        case HV_CLASS_CHAR: return text(view);
        case HV_CLASS_DOUBLE: {
            const double* values = static_cast<const double*>(view.data);
            if (size == 1 && values != nullptr) return number(values[0]);
            if (size == 0 && view.rows == 0 && view.cols == 0) return shared().emptyDouble;
            Matrix matrix(view.rows, view.cols);
            if (size > 0 && values != nullptr) std::memcpy(matrix.fortran_vec(), values, size * sizeof(double));
            return matrix;
        }
        case HV_CLASS_LOGICAL: {
            const unsigned char* values = static_cast<const unsigned char*>(view.data);
            if (size == 1 && values != nullptr) return octave_value(values[0] != 0);
            boolNDArray flags(dim_vector(view.rows, view.cols));
            for (std::size_t i = 0; i < size && values != nullptr; ++i) flags.xelem(i) = values[i] != 0;
            return flags;
        }
        case HV_CLASS_UINT8: {
            dim_vector dims = keep < size ? dim_vector(1, keep) : dim_vector(view.rows, view.cols);
            std::size_t count = keep < size ? keep : size;
            uint8NDArray bytes(dims);
            if (count > 0 && view.data != nullptr) std::memcpy(bytes.fortran_vec(), view.data, count);
            return bytes;
        }
        default: return shared().emptyDouble;  // an unset field: the contract's empty value
    }
}

// One struct array being converted; a stack of these replaces recursion
// over nesting depth. Its finished map goes into field `parentField` of
// element `parentIndex` of the level below.
struct Level {
    const hvArray* array = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    int fields = 0;
    int location = -1;  // the field holding an element's offset, for short reads
    std::vector<Cell> cells;  // per field, `count` values
    int parentField = -1;
    std::size_t parentIndex = 0;
};

Level open(const hvArray* array) {
    Level level;
    level.array = array;
    level.count = hst::rowsOf(array) * hst::colsOf(array);
    level.fields = hst::fieldCount(array);
    dim_vector dims(hst::rowsOf(array), hst::colsOf(array));
    // A Cell each: copies would share one storage, which xelem writes through.
    level.cells.reserve(static_cast<std::size_t>(level.fields));
    // (filled with one shared empty value: Cell's default makes a new one)
    for (int f = 0; f < level.fields; ++f) level.cells.emplace_back(dims, shared().emptyDouble);
    level.location = hst::fieldNumber(array, "Location");
    return level;
}

const char* const kAttrFields[] = {"Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location",
                                   "IsLittleEndian"};

// The nine fields of an element, made once: every sequence and item has a
// struct array of them, and building the field table costs more than the
// small struct array itself.
const octave_fields& attrFields() {
    static octave_fields* fields = [] {
        string_vector names(9);
        for (int f = 0; f < 9; ++f) names(f) = kAttrFields[f];
        return new octave_fields(names);  // outlives Octave's teardown, like the module
    }();
    return *fields;
}

bool hasAttrFields(const hvArray* array, int count) {
    if (count != 9) return false;
    for (int f = 0; f < 9; ++f) {
        if (std::strcmp(hst::fieldName(array, f), kAttrFields[f]) != 0) return false;
    }
    return true;
}

octave_map close(Level& level) {
    dim_vector dims(hst::rowsOf(level.array), hst::colsOf(level.array));
    octave_map map(dims);
    if (hasAttrFields(level.array, level.fields)) {
        map = octave_map(dims, attrFields());
    } else {
        string_vector names(level.fields);
        for (int f = 0; f < level.fields; ++f) names(f) = hst::fieldName(level.array, f);
        map = octave_map(dims, names);
    }
    for (int f = 0; f < level.fields; ++f) map.contents(f) = level.cells[static_cast<std::size_t>(f)];
    return map;
}

// Octave releases a struct nested in a struct by recursion: on an 8 MB
// stack a tree 160,000 struct arrays deep converted fine and crashed Octave
// when it was cleared (200,000 did). Real files nest a few levels; deeper
// than this the conversion stops and the call is an error.
constexpr std::size_t kMaxLevels = 10000;

// `shortReads`: when given, a uint8 value that a short read filled with
// zeros comes back as the bytes the file delivered. A tree deeper than
// kMaxLevels gives an undefined value and sets `tooDeep`.
octave_value convert(const hvArray* root, const cli::ShortReads* shortReads, bool* tooDeep = nullptr) {
    if (root == nullptr) return shared().emptyDouble;
    hst::ArrayView rootView = hst::viewOf(root);
    if (rootView.classId != HV_CLASS_STRUCT) return leaf(rootView, static_cast<std::size_t>(-1));
    std::vector<Level> stack;
    stack.push_back(open(root));
    std::vector<hvArray*> slots;
    octave_map finished;
    while (true) {
        Level& level = stack.back();
        if (level.next == level.count) {
            octave_map map = close(level);
            int field = level.parentField;
            std::size_t index = level.parentIndex;
            stack.pop_back();
            if (stack.empty()) {
                finished = map;
                break;
            }
            stack.back().cells[static_cast<std::size_t>(field)].xelem(static_cast<octave_idx_type>(index)) = map;
            continue;
        }
        std::size_t index = level.next++;
        ++convertedElements;
        slots.resize(static_cast<std::size_t>(level.fields));
        if (level.fields > 0 && hst::fieldsAt(level.array, index, slots.data(), level.fields) != level.fields) {
            for (int f = 0; f < level.fields; ++f) slots[static_cast<std::size_t>(f)] = const_cast<hvArray*>(hst::fieldAt(level.array, index, f));
        }
        const hvArray* child = nullptr;
        int childField = -1;
        for (int f = 0; f < level.fields; ++f) {
            const hvArray* value = slots[static_cast<std::size_t>(f)];
            hst::ArrayView view = hst::viewOf(value);
            Cell& cell = level.cells[static_cast<std::size_t>(f)];
            if (value != nullptr && view.classId == HV_CLASS_STRUCT) {
                if (child == nullptr) {
                    child = value;
                    childField = f;
                } else {
                    cell.xelem(static_cast<octave_idx_type>(index)) = convert(value, shortReads, tooDeep);  // the module makes none
                }
                continue;
            }
            std::size_t keep = static_cast<std::size_t>(-1);
            if (shortReads != nullptr && view.classId == HV_CLASS_UINT8 && level.location >= 0) {
                const hvArray* location = slots[static_cast<std::size_t>(level.location)];
                hst::ArrayView at = hst::viewOf(location);
                if (at.classId == HV_CLASS_DOUBLE && at.data != nullptr && at.rows * at.cols == 1) {
                    std::size_t size = view.rows * view.cols;
                    keep = size - cli::zeroTailOf(*shortReads, *static_cast<const double*>(at.data), size);
                }
            }
            cell.xelem(static_cast<octave_idx_type>(index)) = leaf(view, keep);
        }
        if (child != nullptr) {
            if (stack.size() >= kMaxLevels) {
                // What is built so far is at most kMaxLevels deep: safe to release.
                if (tooDeep != nullptr) *tooDeep = true;
                return octave_value();
            }
            Level next = open(child);
            next.parentField = childField;
            next.parentIndex = index;
            stack.push_back(std::move(next));  // invalidates `level`
        }
    }
    return finished;
}

octave_value description(const hvArray* value) {
    octave_value converted = convert(value, nullptr);
    if (converted.isstruct() && converted.numel() == 1) return converted.map_value().checkelem(0);
    return converted;
}

// The shared body of tagwalk and __tagwalk__.
octave_value_list callModule(octave::interpreter& interp, const octave_value_list& args, int first, bool trimShort,
                             const char* name) {
    bool internal = first > 0;
    int given = args.length() - first;
    if (given < 5 || given > 6) print_usage(name);
    std::vector<hst::ArrayPtr> owned;
    std::vector<const hvArray*> arguments;
    for (int i = first; i < args.length(); ++i) {
        owned.push_back(hostArray(args(i), i - first + 1));
        arguments.push_back(owned.back().get());
    }
    hst::Module& loaded = module(interp);
    hst::CallResult result = loaded.call(arguments);
    owned.clear();

    octave_value attributes, info;
    cli::ShortReads reads;
    bool tooDeep = false;
    if (result.ok) {
        reads = cli::shortReadsOf(result.warnings);
        attributes = convert(result.outputs[0].get(), trimShort && !reads.empty() ? &reads : nullptr, &tooDeep);
        info = description(result.outputs[1].get());
    }
    // Host arrays go before anything below can raise: a warning turned into
    // an error, or the call's own error, leaves nothing behind.
    std::vector<hst::Message> warnings = std::move(result.warnings);
    hst::Message failure = std::move(result.error);
    bool ok = result.ok;
    std::string console = std::move(result.console);
    result = hst::CallResult();
    if (tooDeep) {
        ok = false;
        failure.identifier = "tagwalk:nestingTooDeep";
        failure.text = "tagwalk: the file nests sequences and items more than " + std::to_string(kMaxLevels) +
                       " struct arrays deep, deeper than Octave can release";
    }

    if (!console.empty()) {
        octave_stdout << console;
        octave_stdout.flush();
    }
    for (const hst::Message& warning : warnings) {
        warning_with_id(warning.identifier.c_str(), "%s", warning.text.c_str());
    }
    if (!ok) error_with_id(failure.identifier.c_str(), "%s", failure.text.c_str());
    octave_value_list out(2);
    out(0) = attributes;
    out(1) = info;
    if (internal) {
        // The reads: a row [file position, bytes requested, bytes obtained] each.
        Matrix where(static_cast<octave_idx_type>(reads.size()), 3);
        octave_idx_type r = 0;
        for (const auto& [read, obtained] : reads) {
            where(r, 0) = static_cast<double>(read.first);
            where(r, 1) = static_cast<double>(read.second);
            where(r, 2) = static_cast<double>(obtained);
            ++r;
        }
        out.append(octave_value(static_cast<double>(reads.size())));
        out.append(octave_value(where));
    }
    return out;
}

}  // namespace

DEFMETHOD_DLD(tagwalk, interp, args, ,
              "-*- texinfo -*-\n"
              "@deftypefn {} {[@var{attrs}, @var{info}] =} tagwalk (@var{path}, @var{size}, @var{machineOrder}, "
              "@var{pixels}, @var{dictionary})\n"
              "@deftypefnx {} {[@var{attrs}, @var{info}] =} tagwalk (@dots{}, @var{frames})\n"
              "Walk the data elements of the DICOM file @var{path} with the tagwalk module.\n\n"
              "@var{size} is the file's size in bytes, @var{machineOrder} @qcode{\"L\"} or @qcode{\"B\"}, "
              "@var{pixels} true to read the pixel data too, @var{dictionary} the data dictionary's path "
              "and @var{frames} the 1-based frame numbers to read.\n\n"
              "@var{attrs} is an N-by-1 struct array with the fields Group, Element, VR, Length, VM, Name, "
              "Data, Location and IsLittleEndian (Data a uint8 row, or the struct array of a sequence's "
              "or item's children); @var{info} the file description (Txfr, Endian, VR, MachineOrder).\n\n"
              "Errors and warnings carry the module's message identifiers.  @code{tagwalk_read} fills in "
              "the arguments.\n"
              "@seealso{tagwalk_read}\n"
              "@end deftypefn") {
    return callModule(interp, args, 0, false, "tagwalk");
}

// __tagwalk__ (trim, path, ...): tagwalk, but with `trim` true a value read
// short comes back as the bytes the file delivered, without the zeros behind
// them; a third output counts such reads, a fourth gives them.
DEFMETHOD_DLD(__tagwalk__, interp, args, , "-*- texinfo -*-\n@deftypefn {} {} __tagwalk__ (@var{trim}, @dots{})\n"
                                            "Internal: tagwalk for the package's functions.\n@end deftypefn") {
    if (args.length() < 1) print_usage();
    return callModule(interp, args, 1, args(0).bool_value(), "__tagwalk__");
}

DEFUN_DLD(__tagwalk_unload__, , , "-*- texinfo -*-\n@deftypefn {} {} __tagwalk_unload__ ()\n"
                                  "Internal: unloads the module (its exit functions run).\n@end deftypefn") {
    delete loadedModule;
    loadedModule = nullptr;
    return octave_value_list();
}

DEFUN_DLD(__tagwalk_memory__, , , "-*- texinfo -*-\n@deftypefn {} {@var{counts} =} __tagwalk_memory__ ()\n"
                                  "Internal: the host's live memory blocks and arrays.\n@end deftypefn") {
    hst::MemoryCounts counts = hst::memoryCounts();
    octave_scalar_map map;
    map.assign("call_scoped", static_cast<double>(counts.callScoped));
    map.assign("persistent", static_cast<double>(counts.persistent));
    map.assign("arrays", static_cast<double>(counts.arrays));
    map.assign("byte_blocks", static_cast<double>(counts.byteBlocks));
    map.assign("loaded", loadedModule != nullptr);
    return octave_value(map);
}

// For the benchmark: the module call and the conversion of its outputs timed
// apart, `repeats` times, outputs destroyed between. Values read short are
// converted as tagwalk_read converts them by default: the bytes delivered.
DEFMETHOD_DLD(__tagwalk_timing__, interp, args, ,
              "-*- texinfo -*-\n@deftypefn {} {[@var{call}, @var{convert}, @var{elements}, @var{release}] =} __tagwalk_timing__ "
              "(@var{repeats}, @var{path}, @var{size}, @var{machineOrder}, @var{pixels}, @var{dictionary})\n"
              "Internal: seconds a call in the module and in the conversion, the elements converted, and the seconds "
              "Octave takes to release the converted values.\n"
              "@end deftypefn") {
    if (args.length() != 6) print_usage();
    int repeats = args(0).int_value();
    std::vector<hst::ArrayPtr> owned;
    std::vector<const hvArray*> arguments;
    for (int i = 1; i < 6; ++i) {
        owned.push_back(hostArray(args(i), i));
        arguments.push_back(owned.back().get());
    }
    hst::Module& loaded = module(interp);
    using clock = std::chrono::steady_clock;
    clock::duration inCall{}, inConversion{}, inRelease{};
    std::size_t elements = 0;
    for (int r = 0; r < repeats; ++r) {
        auto start = clock::now();
        hst::CallResult result = loaded.call(arguments);
        auto called = clock::now();
        if (!result.ok) error_with_id(result.error.identifier.c_str(), "%s", result.error.text.c_str());
        convertedElements = 0;
        clock::time_point converted;
        {
            cli::ShortReads reads = cli::shortReadsOf(result.warnings);  // as tagwalk_read converts
            octave_value attributes = convert(result.outputs[0].get(), reads.empty() ? nullptr : &reads);
            octave_value info = description(result.outputs[1].get());
            converted = clock::now();
        }
        inRelease += clock::now() - converted;
        elements = convertedElements;
        inCall += called - start;
        inConversion += converted - called;
    }
    octave_value_list out(4);
    out(0) = std::chrono::duration<double>(inCall).count() / repeats;
    out(1) = std::chrono::duration<double>(inConversion).count() / repeats;
    out(2) = static_cast<double>(elements);
    out(3) = std::chrono::duration<double>(inRelease).count() / repeats;
    return out;
}
