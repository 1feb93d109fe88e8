// tagwalk_bench: times tagwalk, the peers and a plain read of the same bytes
// on the cases of one or more manifests, in one process and one run, and
// writes one JSON line per case and reader (bench/table.py prints them).
//
//   tagwalk_bench --module tagwalk.so --dictionary dicom.dic --cases FILE.tsv ... [options]
//
// tagwalk is timed as a host uses it: arguments made, a full call through
// the host, the outputs destroyed. Every reader reads from the page cache;
// each case is read once, untimed, before its timed runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "call/call.h"
#include "dictionary/dictionary.h"
#include "host/program/program.h"

namespace bench {

#ifndef TAGWALK_BENCH_DCMTK
std::unique_ptr<Reader> makeDcmtkReader() { return nullptr; }
// A time cannot be negative, so -1 marks "not measured"; measureFreshProcesses keeps only figures
// of 0 or more.
double dcmtkFirstDictionaryAccess() { return -1; }
double dcmtkFirstRead(const std::string&) { return -1; }
#endif
#ifndef TAGWALK_BENCH_GDCM
// Null for the same reason as the DCMTK stub; main still pushes it, so the positions in its reader
// list do not depend on the build.
std::unique_ptr<Reader> makeGdcmReader() { return nullptr; }
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since `start`, on the steady clock, which a change of the system time cannot
// move.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// In a child process the message still reaches the terminal, because runChild redirects only
// stdout; the status 2 makes the parent discard that child's output.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "tagwalk_bench: %s\n", message.c_str());
    std::exit(2);
}

// Ends the program when the path cannot be queried, so callers never see a size that stands for an
// error.
std::uint64_t fileSize(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) die(path + ": " + std::strerror(errno));
    return static_cast<std::uint64_t>(info.st_size);
}

// Looks at the first byte of a 16-bit 1 in memory: it is 1 where the low byte comes first, which
// gives "L", and 0 otherwise, which gives "B".
std::string machineOrder() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? "L" : "B";
}

// The bytes a plain read has to fetch for the case. Ranges of 100 and 50 bytes give 150 whatever
// the file's size; without ranges it is the whole file. FreadReader sizes its buffer by this and
// the output reports it as "bytes".
std::uint64_t floorBytes(const Case& c) {
    if (c.ranges.empty()) return c.fileBytes;
    std::uint64_t sum = 0;
    for (const Range& r : c.ranges) sum += r.length;
    return sum;
}

// ---------------------------------------------------------------------------
// tagwalk
// ---------------------------------------------------------------------------

// Records of a returned attribute array, nested ones included, without
// recursing.
std::uint64_t countRecords(const hvArray* attributes) {
    // Works off a list of arrays still to be counted, so nesting depth costs heap and not stack. A
    // top array of 3 records, one of which holds a struct array of 2 in Data, counts 3 and then 2,
    // giving 5.
    std::uint64_t count = 0;
    std::vector<const hvArray*> pending{attributes};
    while (!pending.empty()) {
        const hvArray* array = pending.back();
        pending.pop_back();
        // The starting array is pushed unchecked, so null and non-struct arrays are turned away
        // here.
        if (!array || hst::classOf(array) != HV_CLASS_STRUCT) continue;
        const std::size_t n = hst::rowsOf(array) * hst::colsOf(array);
        count += n;
        // The field is looked up once per array, since its number holds for all the records in it.
        // Without a Data field the records still count, but there is nothing to descend into.
        const int data = hst::fieldNumber(array, "Data");
        if (data < 0) continue;
        for (std::size_t i = 0; i < n; ++i) {
            const hvArray* value = hst::fieldAt(array, i, data);
            // Only a struct value is a nested list of records; numeric and text values end the
            // descent.
            if (value && hst::classOf(value) == HV_CLASS_STRUCT) pending.push_back(value);
        }
    }
    return count;
}

// Looks only at the last record of the top level and compares only its group. Anything that does
// not fit, a missing field, an empty array or a value of another class, gives 0, which run takes
// as nothing to report.
std::uint64_t pixelBytes(const hvArray* attributes) {
    const int group = hst::fieldNumber(attributes, "Group"), data = hst::fieldNumber(attributes, "Data");
    const std::size_t n = hst::rowsOf(attributes) * hst::colsOf(attributes);
    if (n == 0 || group < 0 || data < 0) return 0;
    const hvArray* g = hst::fieldAt(attributes, n - 1, group);
    if (!g || hst::classOf(g) != HV_CLASS_DOUBLE || hvGetPr(g)[0] != 0x7FE0) return 0;
    const hvArray* value = hst::fieldAt(attributes, n - 1, data);
    // For the uint8 class the element count is also the byte count.
    return value && hst::classOf(value) == HV_CLASS_UINT8 ? hst::rowsOf(value) * hst::colsOf(value) : 0;
}

// Holds two ways into the module: module_ is the shared object loaded from the given path and
// serves the file cases, while core_ wraps the entry linked into this program and serves the
// lookups. The arguments that are the same for all cases are built once in the constructor, so a
// timed run makes only the path, the size and, where needed, the frame list.
class TagwalkReader : public Reader {
public:
    TagwalkReader(const std::string& modulePath, const std::string& dictionary)
        : module_(hst::Module::load(modulePath)),
          core_(hst::Module::fromEntry(&hstFunction)),
          dictionaryPath_(dictionary),
          machine_(hst::makeString(machineOrder())),
          pixelsOff_(hst::makeLogical(false)),
          pixelsOn_(hst::makeLogical(true)),
          dictionary_(hst::makeString(dictionary)) {}

    const char* name() const override { return "tagwalk"; }
    bool handles(const Case&) const override { return true; }
    // Arms the counting of records and the notes for the next file call, which disarms it again.
    // Counting walks the whole result, so it must not be armed for a timed run; measureRounds arms
    // it just before its untimed one.
    void inspectNext() { inspect_ = true; }

    Outcome run(const Case& c) override {
        if (c.kind == Kind::lookup) return lookup(c);
        Outcome outcome;
        hst::ArrayPtr path = hst::makeString(c.path);
        hst::ArrayPtr size = hst::makeDouble(static_cast<double>(c.fileBytes));
        // Declared outside the branch that fills it because `arguments` keeps bare pointers: the
        // array has to live until the call is over.
        hst::ArrayPtr frames;
        // The module takes its arguments by position: path, size, byte order, pixel flag,
        // dictionary and, only for selected frames, a sixth with the frame numbers. Both pixel
        // kinds pass true.
        std::vector<const hvArray*> arguments{path.get(), size.get(), machine_.get(),
                                              c.kind == Kind::header ? pixelsOff_.get() : pixelsOn_.get(),
                                              dictionary_.get()};
        if (c.kind == Kind::pixelsFrames) {
            frames = hst::makeDoubleRow(c.frames);
            arguments.push_back(frames.get());
        }
        // The result is local to this method, so its outputs are destroyed before run returns and
        // that cost falls inside the caller's timing.
        hst::CallResult result = module_.call(arguments);
        if (!result.ok) {
            outcome.ok = false;
            // A raised error is reported by its identifier only; the record count stays at its
            // initial value.
            outcome.note = result.error.identifier;
        } else if (inspect_) {
            // Reads outputs[0], which is why this branch comes after the check that the call
            // succeeded.
            outcome.visited = countRecords(result.outputs[0].get());
            const std::uint64_t pixels = pixelBytes(result.outputs[0].get());
            if (pixels) outcome.note = "pixel value " + std::to_string(pixels) + " bytes";
            // Warnings are appended behind a pixel note, if there is one, as their number and the
            // identifier of the first.
            if (!result.warnings.empty()) {
                if (!outcome.note.empty()) outcome.note += "; ";
                outcome.note += std::to_string(result.warnings.size()) + " warnings, first " +
                                result.warnings.front().identifier;
            }
        }
        inspect_ = false;
        // Gives the caller a value that depends on the call; measureRounds adds these up and uses
        // the sum.
        outcome.sink = result.warnings.size();
        return outcome;
    }

private:
    // Lookups go through the module's own lookup, linked into this program;
    // a call boundary around them gives them host memory.
    Outcome lookup(const Case& c) {
        Outcome outcome;
        // The lambda runs as the body of a module call: an error raised in it comes back as a
        // failed result instead of leaving this method.
        hst::CallResult result = core_.run([&] {
            // Empties the per-call slots without releasing what they name; the cached dictionary
            // in the registry is not touched, so it can serve run after run.
            clearCallSlots();
            // One more byte for the terminator, which the memcpy below copies along with the text.
            const std::size_t size = dictionaryPath_.size() + 1;
            // The path is host memory held in a registry slot, so if a lookup fails, releaseAll
            // finds it there and gives it back with hvFree.
            registry.requestedPath = static_cast<char*>(hvMalloc(size));
            std::memcpy(registry.requestedPath, dictionaryPath_.c_str(), size);
            // Counting the hits makes each lookup's result matter, so the loop cannot be optimised
            // away. For private tags a null result is the expected answer and adds 0.
            for (const Tag& t : c.tags) outcome.sink += findDictionaryEntry(t.group, t.element) != nullptr;
            hvFree(registry.requestedPath);
            // Cleared after the release; a slot still naming the freed path would have releaseAll
            // free it a second time.
            registry.requestedPath = nullptr;
        });
        if (!result.ok) {
            outcome.ok = false;
            outcome.note = result.error.identifier;
        }
        // The number of tags asked for, not of those found.
        outcome.visited = c.tags.size();
        return outcome;
    }

    hst::Module module_;
    hst::Module core_;
    std::string dictionaryPath_;
    hst::ArrayPtr machine_, pixelsOff_, pixelsOn_, dictionary_;
    bool inspect_ = false;
};

// ---------------------------------------------------------------------------
// The floor: fread of the same bytes
// ---------------------------------------------------------------------------

enum class Buffer {
    fresh,  // new pages every run, as a new malloc block of this size gets them
    warm,   // one buffer, allocated and touched once
    huge,   // new pages every run, a 2 MiB-aligned block with huge pages advised
};

// The lower bound the other readers are held against: it reads the bytes of floorBytes and does
// nothing with them. The fresh and huge variants map and unmap their memory inside run, so the
// cost of new pages is part of their time; the warm variant keeps its buffer between runs and
// shows the read alone.
class FreadReader : public Reader {
public:
    explicit FreadReader(Buffer buffer) : buffer_(buffer) {}
    ~FreadReader() override {
        // Only the warm variant ever sets this pointer, and only once it has run on a case with
        // bytes to read.
        if (warm_) munmap(warm_, warmSize_);
    }
    // A copy would share the warm mapping, and both destructors would unmap it.
    FreadReader(const FreadReader&) = delete;
    FreadReader& operator=(const FreadReader&) = delete;
    const char* name() const override {
        // These are the names --readers compares against, so changing one changes the command line
        // and the output.
        return buffer_ == Buffer::fresh ? "fread new" : buffer_ == Buffer::warm ? "fread warm" : "fread THP";
    }
    bool handles(const Case& c) const override {
        if (c.kind == Kind::lookup) return false;
        // Lookups have no file to read, and the huge page variant takes part only from 4 MiB
        // (4194304 bytes), two huge pages' worth, upwards.
        return buffer_ != Buffer::huge || floorBytes(c) >= (std::uint64_t(4) << 20);
    }

    Outcome run(const Case& c) override {
        const std::uint64_t bytes = floorBytes(c);
        Outcome outcome;
        void* mapping = nullptr;
        std::size_t mapped = 0;
        unsigned char* target = nullptr;
        std::unique_ptr<unsigned char[]> small;
        if (buffer_ == Buffer::warm) {
            // Page aligned: a malloc block of this size starts 16 bytes into
            // its page, and a copy to such an address runs several times
            // slower than to an aligned one.
            if (warmSize_ < bytes) {
                // The buffer only grows, so a later, smaller case reuses the larger one. Its old
                // contents are not carried over, since each run overwrites the part it uses.
                if (warm_) munmap(warm_, warmSize_);
                warmSize_ = bytes;
                warm_ = mmap(nullptr, warmSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                // mmap reports failure with MAP_FAILED, which is not null, so a null test would
                // let it through.
                if (warm_ == MAP_FAILED) die("mmap failed");
                // Writing to every page makes the kernel supply them all now. A case needs the
                // larger buffer on its first run, which measureRounds does not time, so the page
                // faults stay out of the figures.
                std::memset(warm_, 1, warmSize_);
            }
            target = static_cast<unsigned char*>(warm_);
        } else if (buffer_ == Buffer::huge) {
            const std::size_t huge = std::size_t(2) << 20;
            // Rounds up to whole 2 MiB units with one unit to spare for the alignment below. For 5
            // MiB this maps 8 MiB; wherever the boundary falls, 6 MiB remain behind it.
            mapped = (bytes + 2 * huge - 1) / huge * huge;
            mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapping == MAP_FAILED) die("mmap failed");
            std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapping);
            // Moves up to the next 2 MiB boundary, or stays if the mapping already starts on one.
            // That skips less than one unit, which the spare unit covers.
            target = reinterpret_cast<unsigned char*>((start + huge - 1) / huge * huge);
            // Covers the mapping less its spare unit, so the advised range cannot run past the
            // end. The result is ignored: this is advice, and the read works on ordinary pages
            // too.
            madvise(target, mapped - huge, MADV_HUGEPAGE);
        } else if (bytes >= 128 * 1024) {
            // What malloc does for a block this large in a fresh process; later
            // blocks may come from pages it kept, which would hide the cost.
            mapped = bytes;
            // Unlike the warm buffer, these pages are left untouched, so the read itself pays for
            // faulting them in.
            mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapping == MAP_FAILED) die("mmap failed");
            target = static_cast<unsigned char*>(mapping);
        } else {
            // At least one byte, so an empty file still has a valid target. The array is owned by
            // `small` and left uninitialised.
            small.reset(new unsigned char[bytes ? bytes : 1]);
            target = small.get();
        }

        std::FILE* file = std::fopen(c.path.c_str(), "rb");
        if (!file) {
            // An unreadable file does not return early: the flow still reaches the munmap at the
            // end.
            outcome.ok = false;
            outcome.note = std::strerror(errno);
        } else {
            std::uint64_t got = 0;
            if (c.ranges.empty()) {
                got = std::fread(target, 1, bytes, file);
            } else {
                for (const Range& r : c.ranges) {
                    // Stopping at a failed seek leaves `got` below `bytes`, so the check after the
                    // loop reports it as a short read.
                    if (std::fseek(file, static_cast<long>(r.offset), SEEK_SET) != 0) break;
                    // Ranges land back to back in the buffer, whose size is their sum: 100 bytes
                    // from offset 0 and 50 from offset 1000 fill positions 0 to 99 and 100 to 149.
                    got += std::fread(target + got, 1, r.length, file);
                }
            }
            std::fclose(file);
            if (got != bytes) {
                outcome.ok = false;
                outcome.note = "short read";
            }
            // Using the last byte read ties the outcome to the buffer's contents; with no bytes
            // there is no last one to look at.
            outcome.sink = bytes ? target[bytes - 1] : 0;
        }
        // Runs for the fresh mapping and the huge one; the warm buffer leaves `mapping` null
        // because it has to survive the run.
        if (mapping) munmap(mapping, mapped);
        return outcome;
    }

private:
    Buffer buffer_;
    void* warm_ = nullptr;
    std::size_t warmSize_ = 0;
};

// ---------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------

std::vector<std::string> split(const std::string& text, char separator) {
    // An empty piece between separators is kept, but one after the last separator is not: "a,,b"
    // gives three parts, "a,b," only two. An empty text gives none.
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// name, path, pixel flag, frame list, data elements, element headers, floor
// ranges, group: tab separated, "-" for none; 0 elements when not known.
std::vector<Case> readManifest(const std::string& path) {
    // Checks every line while reading, so a malformed manifest or a file that has gone ends the
    // program before anything is timed.
    std::ifstream in(path);
    if (!in) die(path + ": cannot read");
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split(line, '\t');
        // Because split drops an empty last piece, a line whose group field is left blank has 7
        // fields and ends up here; the "-" convention avoids that for the fields that may be
        // absent.
        if (f.size() != 8) die(path + ": a line without 8 fields: " + line);
        Case c;
        c.name = f[0];
        c.path = f[1];
        c.group = f[7];
        if (f[3] != "-") {
            // Kept as doubles because they are handed to the module as a row of doubles.
            for (const std::string& k : split(f[3], ',')) c.frames.push_back(std::stod(k));
        }
        // A pixel flag of "0" makes a header case even if frames are listed. Otherwise "-" in the
        // frame field means the whole pixel value, and a list such as "1,5" means just those
        // frames.
        c.kind = f[2] == "0" ? Kind::header : c.frames.empty() ? Kind::pixelsWhole : Kind::pixelsFrames;
        c.elements = std::stoull(f[4]);
        c.headers = std::stoull(f[5]);
        if (f[6] != "-") {
            for (const std::string& r : split(f[6], ';')) {
                const std::size_t colon = r.find(':');
                // Each range is written offset:length, so "0:100;1000:50" gives two ranges with
                // 150 bytes in all.
                c.ranges.push_back(Range{std::stoull(r.substr(0, colon)), std::stoull(r.substr(colon + 1))});
            }
        }
        // Taken from the file itself and not from the manifest; this is the size later passed to
        // the module as an argument.
        c.fileBytes = fileSize(c.path);
        cases.push_back(c);
    }
    return cases;
}

// The tags of a CT header, and private ones no dictionary names; each list
// repeated to 4096 lookups so that the call around them does not count.
std::vector<Case> lookupCases() {
    const std::vector<Tag> standard = {
        {0x0002, 0x0000}, {0x0002, 0x0001}, {0x0002, 0x0002}, {0x0002, 0x0003}, {0x0002, 0x0010},
        {0x0002, 0x0012}, {0x0008, 0x0005}, {0x0008, 0x0008}, {0x0008, 0x0016}, {0x0008, 0x0018},
        {0x0008, 0x0020}, {0x0008, 0x0030}, {0x0008, 0x0060}, {0x0008, 0x0070}, {0x0008, 0x0100},
        {0x0008, 0x0102}, {0x0008, 0x0104}, {0x0008, 0x1030}, {0x0008, 0x1140}, {0x0008, 0x1150},
        {0x0008, 0x1155}, {0x0010, 0x0010}, {0x0010, 0x0020}, {0x0010, 0x0030}, {0x0010, 0x0040},
        {0x0018, 0x0050}, {0x0018, 0x0060}, {0x0018, 0x1151}, {0x0018, 0x5100}, {0x0020, 0x000D},
        {0x0020, 0x000E}, {0x0020, 0x0013}, {0x0020, 0x0032}, {0x0020, 0x0037}, {0x0028, 0x0002},
        {0x0028, 0x0004}, {0x0028, 0x0010}, {0x0028, 0x0011}, {0x0028, 0x0030}, {0x0028, 0x0100},
        {0x0028, 0x1050}, {0x0028, 0x1051}, {0x0040, 0x08EA}, {0x0040, 0xA010}, {0x0040, 0xA040},
        {0x0040, 0xA043}, {0x0040, 0xA160}, {0x0040, 0xA300}, {0x0040, 0xA30A}, {0x0040, 0xA730},
        {0x7FE0, 0x0010}, {0xFFFE, 0xE000}, {0xFFFE, 0xE00D}, {0xFFFE, 0xE0DD},
    };
    std::vector<Tag> privateTags;  // odd groups, which no registry line names
    for (std::uint16_t group : {0x0019, 0x0029, 0x0043}) {
        // 64 elements in each of 3 groups make 192 tags. Filling 4096 lookups goes through the
        // list 21 times (4032) and then takes its first 64 tags once more.
        for (std::uint16_t element = 0x1000; element < 0x1040; ++element) privateTags.push_back(Tag{group, element});
    }
    std::vector<Case> cases;
    // Points at the two vectors above instead of copying them; both outlive the loop that reads
    // them.
    const std::pair<const char*, const std::vector<Tag>*> lists[] = {
        {"dictionary lookup, standard tags", &standard}, {"dictionary lookup, private tags", &privateTags}};
    for (auto [name, tags] : lists) {
        Case c;
        c.name = name;
        c.group = "lookup";
        c.kind = Kind::lookup;
        while (c.tags.size() < 4096) c.tags.push_back((*tags)[c.tags.size() % tags->size()]);
        // For a lookup case, elements and headers both mean lookups, 4096 of each, so that a cost
        // per element can be worked out as for files.
        c.elements = c.headers = c.tags.size();
        cases.push_back(c);
    }
    return cases;
}

// ---------------------------------------------------------------------------
// Timing and output
// ---------------------------------------------------------------------------

struct Options {
    // The defaults here are what a run gets without the matching option. The module path and the
    // dictionary have no usable default, and main refuses to start without them.
    std::string modulePath;
    std::string dictionary;
    std::vector<std::string> manifests;
    // Parts of case names; a case is taken when its name contains one of them, and an empty list
    // takes all.
    std::vector<std::string> only;
    // Whole reader names, compared exactly; an empty list takes all.
    std::vector<std::string> readers;
    // Empty means stdout.
    std::string out;
    // Seconds per reader and case, pooled over the readers of a case by measureRounds. minReps
    // overrides a spent budget, and maxReps overrides both.
    double budget = 0.3;
    int minReps = 5;
    int maxReps = 300;
    int firstLoadRuns = 15;
    bool lookups = true;
    bool allTimes = false;
};

// Returns the text with its quotes. Bytes from 0x80 up pass through unchanged, so UTF-8 names stay
// as they are.
std::string json(const std::string& text) {
    std::string quoted = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') quoted += '\\';
        // char may be signed, in which case a byte such as 0xC3 is negative and would be taken for
        // a control character without the cast.
        if (static_cast<unsigned char>(ch) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(ch));
            quoted += escaped;
        } else {
            quoted += ch;
        }
    }
    return quoted + "\"";
}

// Takes a copy because it sorts, and the caller's values must stay in round order for the ratios
// and the list of times.
double median(std::vector<double> values) {
    // No values give NaN, which number() turns into null in the output.
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Interpolates between neighbours. For four values and q = 0.25 the position is 0.75, so the
// result lies three quarters of the way from the first sorted value to the second.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const std::size_t low = static_cast<std::size_t>(at);
    // Keeps the upper neighbour inside the list when the position is the last value, as with q = 1
    // or a single value.
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

std::string number(double value) {
    // JSON has no NaN, so a figure that could not be computed is written as null.
    if (std::isnan(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Writes one complete JSON object per line. The figures come from `seconds`, while ok, note and
// visited come from the one outcome passed along, so those describe a single run and not all of
// them.
struct Emitter {
    std::FILE* file;
    bool allTimes = false;
    // `extra`: more JSON members, each with a leading comma.
    void line(const Case& c, const std::string& reader, const std::vector<double>& seconds, const Outcome& first,
              const std::string& extra = std::string()) {
        std::string more = extra;
        if (allTimes) {
            more += ",\"times\":[";
            // The times keep the order in which they were measured, with no comma in front of the
            // first.
            for (std::size_t i = 0; i < seconds.size(); ++i) more += (i ? "," : "") + number(seconds[i]);
            more += "]";
        }
        // An empty `seconds` is allowed: it prints null for median and minimum and 0 for reps.
        // min_element must not be dereferenced on an empty list, hence the test beside it.
        std::fprintf(file,
                     "{\"case\":%s,\"group\":%s,\"reader\":%s,\"median\":%s,\"min\":%s,\"reps\":%zu,"
                     "\"ok\":%s,\"note\":%s,\"visited\":%llu,\"elements\":%llu,\"headers\":%llu,\"bytes\":%llu,"
                     "\"file_bytes\":%llu%s}\n",
                     json(c.name).c_str(), json(c.group).c_str(), json(reader).c_str(), number(median(seconds)).c_str(),
                     number(seconds.empty() ? NAN : *std::min_element(seconds.begin(), seconds.end())).c_str(),
                     seconds.size(), first.ok ? "true" : "false", json(first.note).c_str(),
                     static_cast<unsigned long long>(first.visited), static_cast<unsigned long long>(c.elements),
                     static_cast<unsigned long long>(c.headers),
                     static_cast<unsigned long long>(c.kind == Kind::lookup ? 0 : floorBytes(c)),
                     static_cast<unsigned long long>(c.fileBytes), more.c_str());
        // Hands over every line at once, so the results so far survive if a later case brings the
        // process down.
        std::fflush(file);
    }
};

// Interleaved rounds: each round runs every reader once on the case, the
// first reader of a round rotating, so that a burst of other work on the
// machine lands on all of them alike and the ratio of one round compares
// runs made moments apart. Each reader reads the case once, untimed, first.
// Rounds go on until every reader has had its budget, within the run limits.
void measureRounds(const std::vector<Reader*>& readers, const Case& c, const Options& options, Emitter& emitter) {
    const std::size_t n = readers.size();
    if (n == 0) return;
    std::vector<Outcome> first(n);
    std::uint64_t sink = 0;
    for (std::size_t r = 0; r < n; ++r) {
        // Only tagwalk knows how to inspect its result, so the other readers are left alone by the
        // cast.
        if (auto* tagwalk = dynamic_cast<TagwalkReader*>(readers[r])) tagwalk->inspectNext();
        // This outcome is the one printed later, and its ok decides whether the reader's times are
        // shown at all. It also does the one-time work, such as touching the warm buffer.
        first[r] = readers[r]->run(c);
        sink += first[r].sink;
    }
    std::vector<std::vector<double>> seconds(n);
    double total = 0;
    // `total` is the sum over all readers: three readers with a budget of 0.3 s go on until they
    // have used 0.9 s together, so a slow one may take more than a third. The budget is checked
    // between rounds only, so every reader ends with the same number of runs.
    for (int round = 0; round < options.maxReps &&
                        (round < options.minReps || total < options.budget * static_cast<double>(n));
         ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            // With three readers, round 0 runs them as 0, 1, 2 and round 1 as 1, 2, 0.
            const std::size_t r = (k + static_cast<std::size_t>(round)) % n;
            const Clock::time_point start = Clock::now();
            Outcome outcome = readers[r]->run(c);
            // Taken before the outcome is looked at, so the bookkeeping stays outside the measured
            // time.
            const double elapsed = since(start);
            sink += outcome.sink;
            seconds[r].push_back(elapsed);
            total += elapsed;
        }
    }
    // Gives the sum of all sinks a visible use, so the compiler has to keep the work behind it.
    // Should the value ever match, one space goes to stderr and the JSON is unaffected.
    if (sink == 0x5EED5EED5EEDull) std::fputc(' ', stderr);
    // n, one past the last index, stands for "tagwalk is not among the readers".
    std::size_t tagwalk = n;
    for (std::size_t r = 0; r < n; ++r) {
        if (std::strcmp(readers[r]->name(), "tagwalk") == 0) tagwalk = r;
    }
    for (std::size_t r = 0; r < n; ++r) {
        std::string extra;
        // No ratio for tagwalk against itself, nor where either first run failed.
        if (tagwalk < n && r != tagwalk && first[r].ok && first[tagwalk].ok) {
            // tagwalk's time over this reader's, round by round.
            std::vector<double> ratios;
            // Index i is the same round in both lists, because each round adds one time to every
            // reader. Below 1 means tagwalk was faster: 2 ms against 4 ms gives 0.5.
            for (std::size_t i = 0; i < seconds[r].size(); ++i) ratios.push_back(seconds[tagwalk][i] / seconds[r][i]);
            extra = ",\"ratio_median\":" + number(median(ratios)) + ",\"ratio_q1\":" + number(quantile(ratios, 0.25)) +
                    ",\"ratio_q3\":" + number(quantile(ratios, 0.75));
        }
        // A reader that failed gets no times, so its line shows null figures beside the note that
        // explains the failure.
        emitter.line(c, readers[r]->name(), first[r].ok ? seconds[r] : std::vector<double>(), first[r], extra);
    }
}

// ---------------------------------------------------------------------------
// Fresh processes: the first call, the dictionary's first load
// ---------------------------------------------------------------------------

std::string selfPath() {
    char path[4096];
    // readlink does not terminate what it writes; asking for one byte less than the buffer leaves
    // room for the terminator.
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) die("cannot find this program");
    path[size] = '\0';
    return path;
}

// Runs this program with `arguments` and returns what it wrote to stdout.
std::string runChild(const std::vector<std::string>& arguments) {
    // An empty return covers each way a started child can fail. Callers pass the text through
    // numbers() and compare the count, so a failed child shows up as too few figures.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) die("pipe failed");
    // Resolved before the fork, so a failure is reported once, by the parent.
    const std::string self = selfPath();
    const pid_t child = fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        // Puts the pipe in place of stdout; after that the child needs neither original end.
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        std::vector<char*> argv{const_cast<char*>(self.c_str())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the stdio buffers copied from the parent,
        // which exit would write out a second time.
        _exit(127);
    }
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the data.
    close(pipeEnds[1]);
    std::string output;
    char chunk[512];
    ssize_t got;
    while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    // Waits only after the output has been read to its end: a child blocked on a full pipe could
    // not exit.
    waitpid(child, &status, 0);
    // A child killed by a signal or ending with a non-zero status yields nothing, even if it had
    // printed part of its figures.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return output;
}

// In a fresh process: the module's load, its first call on a small
// implicit-VR file (which has to load the dictionary) and a second call.
int childTagwalkFirstCall(const std::string& modulePath, const std::string& dictionary, const std::string& file) {
    Clock::time_point start = Clock::now();
    hst::Module module = hst::Module::load(modulePath);
    const double load = since(start);
    hst::ArrayPtr path = hst::makeString(file), size = hst::makeDouble(static_cast<double>(fileSize(file)));
    hst::ArrayPtr machine = hst::makeString(machineOrder()), pixels = hst::makeLogical(false);
    hst::ArrayPtr dict = hst::makeString(dictionary);
    std::vector<const hvArray*> arguments{path.get(), size.get(), machine.get(), pixels.get(), dict.get()};
    double calls[2];
    // Both passes make the same call in the same process; only the first finds nothing cached.
    for (double& seconds : calls) {
        start = Clock::now();
        hst::CallResult result = module.call(arguments);
        if (!result.ok) die(file + ": " + result.error.identifier);
        // Destroys the outputs before the clock is read, so these times cover the same work as
        // TagwalkReader::run.
        result = hst::CallResult();
        seconds = since(start);
    }
    // Three figures in seconds: load, first call, second call. measureFreshProcesses relies on
    // this order and this count.
    std::printf("%.9g %.9g %.9g\n", load, calls[0], calls[1]);
    return 0;
}

// For profiles of the dictionary's load: load, call, unload, again.
int childTagwalkLoadLoop(const std::string& modulePath, const std::string& dictionary, const std::string& file,
                         int count) {
    hst::ArrayPtr path = hst::makeString(file), size = hst::makeDouble(static_cast<double>(fileSize(file)));
    hst::ArrayPtr machine = hst::makeString(machineOrder()), pixels = hst::makeLogical(false);
    hst::ArrayPtr dict = hst::makeString(dictionary);
    std::vector<const hvArray*> arguments{path.get(), size.get(), machine.get(), pixels.get(), dict.get()};
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Declared inside the loop so that each pass starts from a new load. The result is
        // declared after the module and is therefore destroyed before it.
        hst::Module module = hst::Module::load(modulePath);
        hst::CallResult result = module.call(arguments);
        if (!result.ok) die(file + ": " + result.error.identifier);
    }
    // The mean time of one full pass, loading included.
    std::printf("%.9g\n", since(start) / count);
    return 0;
}

// In a fresh process: `count` header walks of one file by one reader, each
// time printed, to show how a long batch changes the cost of a call.
int childDrift(const std::string& readerName, const std::string& modulePath, const std::string& dictionary,
               const std::string& file, int count) {
    // Stays null for an unknown name as well as for a library that was not built in; both end in
    // the error below.
    std::unique_ptr<Reader> reader;
    if (readerName == "tagwalk") reader = std::make_unique<TagwalkReader>(modulePath, dictionary);
    if (readerName == "DCMTK") reader = makeDcmtkReader();
    if (readerName == "GDCM") reader = makeGdcmReader();
    if (!reader) die("no reader " + readerName);
    Case c;
    c.path = file;
    c.kind = Kind::header;
    c.fileBytes = fileSize(file);
    for (int i = 0; i < count; ++i) {
        // There is no untimed run beforehand: the cost of the very first call is part of what is
        // being shown.
        const Clock::time_point start = Clock::now();
        Outcome outcome = reader->run(c);
        const double seconds = since(start);
        if (!outcome.ok) die(file + ": " + outcome.note);
        std::printf("%.9g\n", seconds);
    }
    return 0;
}

// This process's peak resident memory in KiB: VmHWM, which starts afresh
// with the exec, where getrusage's ru_maxrss keeps the peak of the process
// that forked it.
long peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the 6 characters of the label; atol passes over the blanks and stops at the unit,
        // so "VmHWM:   5120 kB" gives 5120.
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    }
    // No such line, or no such file to read.
    return -1;
}

// In a fresh process: one header walk of `file` by one reader, and this
// process's peak resident memory before and after it, in KiB. The reader
// is made (the module loaded, the libraries initialised) before the first
// figure, so the difference is what the walk and its result hold.
int childPeak(const std::string& readerName, const std::string& modulePath, const std::string& dictionary,
              const std::string& file) {
    std::unique_ptr<Reader> reader;
    if (readerName == "tagwalk") reader = std::make_unique<TagwalkReader>(modulePath, dictionary);
    if (readerName == "DCMTK") reader = makeDcmtkReader();
    if (readerName == "GDCM") reader = makeGdcmReader();
    if (!reader) die("no reader " + readerName);
    Case c;
    c.path = file;
    c.kind = Kind::header;
    c.fileBytes = fileSize(file);
    const long before = peakResidentKilobytes();
    Outcome outcome = reader->run(c);
    // Read after run has already released its result. The figure is a high-water mark that does
    // not fall again, so the memory held in between still shows.
    const long after = peakResidentKilobytes();
    if (!outcome.ok) die(file + ": " + outcome.note);
    // Two figures in KiB, before and then after; measurePeaks expects exactly two.
    std::printf("%ld %ld\n", before, after);
    return 0;
}

// Reads until something is not a number, so the empty text of a failed child gives an empty list.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> values;
    std::istringstream in(text);
    double v;
    while (in >> v) values.push_back(v);
    return values;
}

// Declared ahead because measurePeaks uses it before its definition further down.
bool wanted(const Options& options, const std::string& reader);

// Peak resident memory of a header walk of a large case, each reader in a
// fresh process, in interleaved rounds (pydicom's come from peers.py).
void measurePeaks(const Options& options, const Case& c, Emitter& emitter,
                  const std::vector<std::unique_ptr<Reader>>& readers) {
    const int rounds = 3;
    std::vector<std::string> names;
    for (const std::unique_ptr<Reader>& reader : readers) {
        if (!reader || !wanted(options, reader->name())) continue;
        const std::string name = reader->name();
        // The names childPeak can turn into a reader; the plain reads have no entry there.
        if (name == "tagwalk" || name == "DCMTK" || name == "GDCM") names.push_back(name);
    }
    std::vector<std::vector<double>> base(names.size()), peak(names.size()), seconds(names.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            // Rotates the order as measureRounds does. With no names the inner loop does not run,
            // so there is no division by zero.
            const std::size_t r = (k + static_cast<std::size_t>(round)) % names.size();
            const Clock::time_point start = Clock::now();
            std::vector<double> v = numbers(
                runChild({"--child", "peak", names[r], options.modulePath, options.dictionary, c.path}));
            const double elapsed = since(start);
            // A failed child is left out, which shows as fewer reps; the loop goes on with the
            // next reader.
            if (v.size() != 2) continue;
            // From KiB to bytes: 5120 becomes 5242880.
            base[r].push_back(v[0] * 1024);
            peak[r].push_back(v[1] * 1024);
            seconds[r].push_back(elapsed);
        }
    }
    for (std::size_t r = 0; r < names.size(); ++r) {
        Outcome outcome;
        // Only a reader whose children failed in every round is reported as failed.
        if (peak[r].empty()) {
            outcome.ok = false;
            outcome.note = "the child process failed";
        } else {
            // Warns that the times of this line include starting the process and loading the
            // libraries, unlike those of measureRounds.
            outcome.note = "fresh processes, whole process time";
        }
        emitter.line(c, names[r], seconds[r], outcome,
                     ",\"peak_bytes\":" + number(median(peak[r])) + ",\"base_bytes\":" + number(median(base[r])));
    }
}


// Each run starts its own children, because a dictionary once loaded stays cached and a process
// can show its first load only once. The probe file is used for both readers.
void measureFreshProcesses(const Options& options, const Case& probe, Emitter& emitter, bool dcmtk) {
    std::vector<double> load, first, warm, dictionary, dcmtkDictionary, dcmtkFirst;
    for (int i = 0; i < options.firstLoadRuns; ++i) {
        std::vector<double> v =
            numbers(runChild({"--child", "tagwalk-first-call", options.modulePath, options.dictionary, probe.path}));
        if (v.size() == 3) {
            load.push_back(v[0]);
            first.push_back(v[1]);
            warm.push_back(v[2]);
            // The second call does the same walk with the dictionary in place, so the difference
            // is left for the load: 12 ms and 0.2 ms give 11.8 ms.
            dictionary.push_back(v[1] - v[2]);
        }
        if (dcmtk) {
            v = numbers(runChild({"--child", "dcmtk-first-dictionary"}));
            // Drops the -1 of the stubs as well as a failed child.
            if (v.size() == 1 && v[0] >= 0) dcmtkDictionary.push_back(v[0]);
            v = numbers(runChild({"--child", "dcmtk-first-read", probe.path}));
            if (v.size() == 1 && v[0] >= 0) dcmtkFirst.push_back(v[0]);
        }
    }
    Outcome ok;
    // A copy of the probe, so its path, sizes and element count go out under the new names.
    Case c = probe;
    c.name = "dictionary first load";
    c.group = "dictionary";
    // Converts seconds to milliseconds and microseconds and cuts the text to five characters:
    // 0.0012345 s becomes "1.234" ms.
    ok.note = "first call minus second call; module load " + std::to_string(median(load) * 1e3).substr(0, 5) +
              " ms, second call " + std::to_string(median(warm) * 1e6).substr(0, 5) + " us";
    emitter.line(c, "tagwalk", dictionary, ok);
    ok.note = "first dictionary access";
    if (dcmtk) emitter.line(c, "DCMTK", dcmtkDictionary, ok);
    c.name = "first call of a fresh process";
    ok.note = "implicit VR file of " + std::to_string(c.elements) + " elements";
    emitter.line(c, "tagwalk", first, ok);
    ok.note = "loadFile and walk, dictionary load included";
    if (dcmtk) emitter.line(c, "DCMTK", dcmtkFirst, ok);
}

// Any one match is enough: "pixel" takes all cases with that text somewhere in their names.
bool selected(const Options& options, const std::string& name) {
    if (options.only.empty()) return true;
    for (const std::string& s : options.only) {
        if (name.find(s) != std::string::npos) return true;
    }
    return false;
}

// Unlike case names, a reader has to be named in full: "fread" alone matches none of the three
// plain reads.
bool wanted(const Options& options, const std::string& reader) {
    return options.readers.empty() ||
           std::find(options.readers.begin(), options.readers.end(), reader) != options.readers.end();
}

// The first calls of a fresh process against the last of a batch of 120 on
// the same file: state a reader keeps across calls (free lists, caches) shows
// up here and nowhere else. Windows of 20 calls, so that a burst of other
// work on a shared machine moves neither median much.
void measureDrift(const Options& options, const Case& c, Emitter& emitter,
                  const std::vector<std::unique_ptr<Reader>>& readers) {
    const int calls = 120, window = 20;
    for (const std::unique_ptr<Reader>& reader : readers) {
        if (!reader || !wanted(options, reader->name())) continue;
        const std::string name = reader->name();
        if (name != "tagwalk" && name != "DCMTK" && name != "GDCM") continue;
        // A single child makes all 120 calls, since the subject is what builds up within one
        // process.
        std::vector<double> times = numbers(runChild(
            {"--child", "drift", name, options.modulePath, options.dictionary, c.path, std::to_string(calls)}));
        Outcome outcome;
        if (static_cast<int>(times.size()) != calls) {
            outcome.ok = false;
            outcome.note = "the child process failed";
            // Zeros long enough for both windows, so the two lines below can be cut and written
            // with ok set to false.
            times.assign(2 * window, 0);
        }
        Case first = c, last = c;
        first.group = last.group = "drift";
        first.name = c.name + ", calls 1-20 of a fresh process";
        last.name = c.name + ", calls 101-120";
        // The first line takes times 0 to 19 and the second 100 to 119, counted from 0; the 80 in
        // between are not reported.
        emitter.line(first, name, std::vector<double>(times.begin(), times.begin() + window), outcome);
        emitter.line(last, name, std::vector<double>(times.end() - window, times.end()), outcome);
    }
}


// Names only the child modes meant to be started by hand; the others are started by this program
// through runChild.
const char* const usage =
    "usage: tagwalk_bench --module PATH --dictionary PATH --cases FILE.tsv [--cases ...]\n"
    "                     [--only TEXT]... [--readers NAME,...] [--out FILE]\n"
    "                     [--budget SECONDS] [--min-reps N] [--max-reps N]\n"
    "                     [--first-load-runs N] [--no-lookups] [--all-times]\n"
    "       tagwalk_bench --child tagwalk-load-loop MODULE DICTIONARY FILE COUNT\n"
    "       tagwalk_bench --child lookup-tags\n"
    "readers: tagwalk, DCMTK, GDCM, \"fread new\", \"fread warm\", \"fread THP\"\n";

// argc includes the program's name, "--child" and the kind, so a mode with n arguments of its own
// needs n + 3. A wrong count falls through to the usage text and status 2, which a parent sees as
// a failed child.
int runChildMode(int argc, char** argv) {
    const std::string kind = argc > 2 ? argv[2] : "";
    if (kind == "tagwalk-first-call" && argc == 6) return childTagwalkFirstCall(argv[3], argv[4], argv[5]);
    if (kind == "drift" && argc == 8) return childDrift(argv[3], argv[4], argv[5], argv[6], std::atoi(argv[7]));
    if (kind == "peak" && argc == 7) return childPeak(argv[3], argv[4], argv[5], argv[6]);
    if (kind == "tagwalk-load-loop" && argc == 7) return childTagwalkLoadLoop(argv[3], argv[4], argv[5], std::atoi(argv[6]));
    if (kind == "lookup-tags" && argc == 3) {
        // The same lists for the pydicom script.
        for (const Case& c : lookupCases()) {
            std::printf("%s\t", c.name.c_str());
            for (std::size_t i = 0; i < c.tags.size(); ++i) {
                // Group and element as eight hex digits, separated by commas: group 0008 with
                // element 0060 prints as 00080060.
                std::printf("%s%04X%04X", i ? "," : "", c.tags[i].group, c.tags[i].element);
            }
            std::printf("\n");
        }
        return 0;
    }
    if (kind == "dcmtk-first-dictionary" && argc == 3) {
        std::printf("%.9g\n", dcmtkFirstDictionaryAccess());
        return 0;
    }
    if (kind == "dcmtk-first-read" && argc == 4) {
        std::printf("%.9g\n", dcmtkFirstRead(argv[3]));
        return 0;
    }
    std::fputs(usage, stderr);
    return 2;
}

}  // namespace
}  // namespace bench

// Parses the options, gathers all cases and readers, then takes the cases in order. A case's group
// decides how it is measured: in fresh processes, in rounds within this process, or both.
int main(int argc, char** argv) {
    using namespace bench;
    // Tested before the options, because child arguments are positional and would be rejected as
    // unknown options.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return runChildMode(argc, argv);

    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures the loop index by reference and moves it on, so the loop does not take the
        // value for another option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " wants a value");
            return argv[++i];
        };
        if (a == "--module") options.modulePath = value();
        else if (a == "--dictionary") options.dictionary = value();
        else if (a == "--cases") options.manifests.push_back(value());
        else if (a == "--only") options.only.push_back(value());
        else if (a == "--readers") options.readers = split(value(), ',');
        else if (a == "--out") options.out = value();
        else if (a == "--budget") options.budget = std::stod(value());
        else if (a == "--min-reps") options.minReps = std::stoi(value());
        else if (a == "--max-reps") options.maxReps = std::stoi(value());
        else if (a == "--first-load-runs") options.firstLoadRuns = std::stoi(value());
        else if (a == "--no-lookups") options.lookups = false;
        else if (a == "--all-times") options.allTimes = true;
        else if (a == "--help") {
            // Help that was asked for goes to stdout with status 0; a wrong option gets the same
            // text on stderr with status 2.
            std::fputs(usage, stdout);
            return 0;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (options.modulePath.empty() || options.dictionary.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }

    std::vector<Case> cases;
    for (const std::string& m : options.manifests) {
        for (Case& c : readManifest(m)) cases.push_back(c);
    }
    if (options.lookups) {
        for (Case& c : lookupCases()) cases.push_back(c);
    }

    std::vector<std::unique_ptr<Reader>> readers;
    readers.push_back(std::make_unique<TagwalkReader>(options.modulePath, options.dictionary));
    // Has to stay at index 1, where haveDcmtk looks for it.
    readers.push_back(makeDcmtkReader());
    readers.push_back(makeGdcmReader());
    readers.push_back(std::make_unique<FreadReader>(Buffer::fresh));
    readers.push_back(std::make_unique<FreadReader>(Buffer::warm));
    readers.push_back(std::make_unique<FreadReader>(Buffer::huge));
    const bool haveDcmtk = readers[1] != nullptr;

    std::FILE* out = stdout;
    if (!options.out.empty()) {
        // Opened before any measuring, so an unwritable path is found at once. An existing file is
        // overwritten.
        out = std::fopen(options.out.c_str(), "w");
        if (!out) die(options.out + ": " + std::strerror(errno));
    }
    Emitter emitter{out, options.allTimes};

    const Clock::time_point start = Clock::now();
    std::size_t done = 0;
    for (const Case& c : cases) {
        ++done;
        // A case of this group only supplies the probe file. It is chosen by the fixed name
        // "dictionary first load", not by its own, and skips the rounds below.
        if (c.group == "dictionary") {
            if (selected(options, "dictionary first load") && wanted(options, "tagwalk")) {
                std::fprintf(stderr, "[%zu/%zu] fresh processes\n", done, cases.size());
                measureFreshProcesses(options, c, emitter, haveDcmtk && wanted(options, "DCMTK"));
            }
            continue;
        }
        if (c.group == "header" && c.name.find("-20k") != std::string::npos &&
            selected(options, "drift " + c.name)) {
            // Comes in addition to the ordinary rounds. The prefix in the test above lets --only
            // drift choose these runs alone, while the case's own name chooses both.
            std::fprintf(stderr, "[%zu/%zu] %s in fresh processes\n", done, cases.size(), c.name.c_str());
            measureDrift(options, c, emitter, readers);
        }
        if (!selected(options, c.name)) continue;
        std::fprintf(stderr, "[%zu/%zu] %s (%.0f s)\n", done, cases.size(), c.name.c_str(), since(start));
        // Borrowed pointers; `readers` owns the objects until main returns. A null entry stands
        // for a library that was not built in.
        std::vector<Reader*> round;
        for (const std::unique_ptr<Reader>& reader : readers) {
            if (reader && wanted(options, reader->name()) && reader->handles(c)) round.push_back(reader.get());
        }
        if (c.group == "million") {
            measurePeaks(options, c, emitter, readers);
            // The same walk in this process, call after call, in rounds: the
            // cost per element at a million beside that at 20k, with
            // whatever a reader keeps warm across calls.
            Case walk = c;
            // The new group keeps these lines apart from those measurePeaks has just written for
            // the same case name.
            walk.group = "large";
            measureRounds(round, walk, options, emitter);
            continue;
        }
        measureRounds(round, c, options, emitter);
    }
    // Closing can still report a failed write, such as a full disk, so it counts as an error of
    // the whole run. stdout is left open.
    if (out != stdout && std::fclose(out) != 0) die(options.out + ": cannot write");
    return 0;
}
