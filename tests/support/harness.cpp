/*
 * Runs the module inside the test process through its entry function and turns host arrays into
 * plain values that tests can compare. A call takes a snapshot, runs, and passes through finish,
 * which checks both outputs and copies them into a Call. The test then hands the result to
 * nothingLeft, which destroys the outputs and compares what is alive with the snapshot and the
 * cached dictionary. There is one snapshot per Harness, overwritten by each call, so nothingLeft
 * belongs before the next call. The registry is shared with the module, and openRecord,
 * closeRecord and dictionaryFootprint write to it directly.
 */
#include "support/harness.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "call/call.h"
#include "dictionary/dictionary.h"
#include "stream/stream.h"

namespace support {

// Walking the links rather than the nodes makes an empty list no special case: the slot is then
// the parent's own items pointer. The child's next pointer is left alone, so a ready-made chain
// can be attached whole.
void appendChild(Attr* parent, Attr* child) {
    Attr** slot = &parent->items;
    while (*slot) slot = &(*slot)->next;
    *slot = child;
}

std::string bundledDictionary() { return TAGWALK_BINARY_DIR "/share/tagwalk/dicom.dic"; }

std::string Attribute::tag() const {
    char text[16];
    // The masks hold each number to four digits, so the text is 11 characters and fits the buffer.
    std::snprintf(text, sizeof text, "(%04X,%04X)", group & 0xFFFFu, element & 0xFFFFu);
    return text;
}

// Texts are quoted and numbers are not, so an identifier some:id with the inserts abc and 3 reads
// some:id("abc", 3). Without inserts the parentheses stay, empty.
std::string describe(const hst::Message& message) {
    std::string text = message.identifier + "(";
    for (std::size_t i = 0; i < message.inserts.size(); ++i) {
        if (i > 0) text += ", ";
        const msgkit::Insert& insert = message.inserts[i];
        text += insert.isText ? "\"" + insert.text + "\"" : std::to_string(insert.number);
    }
    return text + ")";
}

std::vector<std::string> describeAll(const std::vector<hst::Message>& messages) {
    std::vector<std::string> out;
    for (const hst::Message& m : messages) out.push_back(describe(m));
    return out;
}

std::string outline(const std::vector<Attribute>& attrs) {
    std::string text;
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        if (i > 0 && !text.empty() && text.back() != '{') text += " ";
        text += attrs[i].tag();
        // The flag decides, not the number of children, so an empty sequence shows as {} and
        // differs from a plain element. A sequence with two children reads (0008,1110){(0010,0010)
        // (0010,0020)}.
        if (attrs[i].hasChildren) text += "{" + outline(attrs[i].children) + "}";
    }
    return text;
}

// Keeps its own stack, so trees too deep for the recursive readInto can be measured. The top array
// is depth 0 and a sequence in it makes 1, even when that sequence is an empty struct array.
std::size_t nestingDepth(const hvArray* attrs) {
    std::size_t deepest = 0;
    std::vector<std::pair<const hvArray*, std::size_t>> pending{{attrs, 0}};
    while (!pending.empty()) {
        const hvArray* a = pending.back().first;
        const std::size_t depth = pending.back().second;
        pending.pop_back();
        if (depth > deepest) deepest = depth;
        if (a == nullptr || hst::classOf(a) != HV_CLASS_STRUCT) continue;
        const int f = hst::fieldNumber(a, "Data");
        if (f < 0) continue;
        const std::size_t n = hst::rowsOf(a) * hst::colsOf(a);
        for (std::size_t i = 0; i < n; ++i) {
            const hvArray* data = hst::fieldAt(a, i, f);
            if (data != nullptr && hst::classOf(data) == HV_CLASS_STRUCT) pending.emplace_back(data, depth + 1);
        }
    }
    return deepest;
}

// A missing field and an unset one both give -1, so a comparison in the test fails instead of a
// null being read.
static double numberField(const hvArray* a, std::size_t i, const char* name) {
    const int f = hst::fieldNumber(a, name);
    const hvArray* v = f < 0 ? nullptr : hst::fieldAt(a, i, f);
    return v == nullptr ? -1 : hvGetScalar(v);
}


static std::string textField(const hvArray* a, std::size_t i, const char* name) {
    const int f = hst::fieldNumber(a, name);
    const hvArray* v = f < 0 ? nullptr : hst::fieldAt(a, i, f);
    // The marker keeps an unset field apart from an empty text.
    return v == nullptr ? std::string("<unset>") : hst::textOf(v);
}

// Recurses once per level, hence the depth limit. Failures are recorded without ending the test,
// so the siblings of a bad array are still read.
static void readInto(const hvArray* a, std::vector<Attribute>& out, std::size_t depth, std::size_t maxDepth) {
    // The limit is inclusive: with maxDepth 2 the levels 0, 1 and 2 are read and level 3 is
    // reported.
    if (depth > maxDepth) {
        ADD_FAILURE() << "attribute tree deeper than " << maxDepth << " levels; read it with nestingDepth";
        return;
    }
    if (a == nullptr || hst::classOf(a) != HV_CLASS_STRUCT) {
        ADD_FAILURE() << "not an attribute struct array";
        return;
    }
    const std::size_t n = hst::rowsOf(a) * hst::colsOf(a);
    const int dataField = hst::fieldNumber(a, "Data");
    // The vector gets its full size before the loop, so the reference to an element stays valid
    // while the recursion fills that element's children.
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Attribute& e = out[i];
        e.group = static_cast<unsigned>(numberField(a, i, "Group"));
        e.element = static_cast<unsigned>(numberField(a, i, "Element"));
        e.vr = textField(a, i, "VR");
        e.length = numberField(a, i, "Length");
        e.vm = textField(a, i, "VM");
        e.name = textField(a, i, "Name");
        e.location = numberField(a, i, "Location");
        e.isLittleEndian = numberField(a, i, "IsLittleEndian");
        const hvArray* data = dataField < 0 ? nullptr : hst::fieldAt(a, i, dataField);
        if (data == nullptr) continue;
        e.dataClass = hst::classOf(data);
        e.dataRows = hst::rowsOf(data);
        e.dataCols = hst::colsOf(data);
        if (e.dataClass == HV_CLASS_STRUCT) {
            // Set before descending, so the element counts as a sequence even if its children are
            // empty or beyond the depth limit.
            e.hasChildren = true;
            readInto(data, e.children, depth + 1, maxDepth);
        } else if (e.dataClass == HV_CLASS_UINT8) {
            const std::size_t count = e.dataRows * e.dataCols;
            const auto* bytes = static_cast<const std::uint8_t*>(hvGetData(data));
            // The bytes are copied, so they outlive the host array that nothingLeft destroys.
            if (count > 0 && bytes != nullptr) e.data.assign(bytes, bytes + count);
        }
    }
}

std::vector<Attribute> readAttributeArray(const hvArray* attrs, std::size_t maxDepth) {
    std::vector<Attribute> out;
    readInto(attrs, out, 0, maxDepth);
    return out;
}

static long statusKilobytes(const char* key) {
    long kb = -1;
    const std::size_t keyLength = std::strlen(key);
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // The key includes the colon, and strtol skips the blanks and stops at the unit:
            // "VmRSS:   1234 kB" gives 1234. Without such a line the result stays -1.
            if (std::strncmp(line, key, keyLength) == 0) kb = std::strtol(line + keyLength, nullptr, 10);
        }
        std::fclose(f);
    }
    return kb;
}

long residentKilobytes() { return statusKilobytes("VmRSS:"); }

long residentPeakKilobytes() { return statusKilobytes("VmHWM:"); }

bool resetResidentPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    // Writing 5 makes Linux reset the peak resident size to the current one, so a later
    // residentPeakKilobytes covers only what follows.
    const bool written = std::fputs("5", f) >= 0;
    // stdio buffers the text, so a refusal by the kernel may appear only at fclose. Calling fclose
    // first also closes the file when fputs failed.
    return std::fclose(f) == 0 && written;
}

// Prepares a record for tests that work below the entry function. The file pointer is null if the
// path cannot be opened, and the size is set before streamStart because that takes it as an
// argument. Each record needs a closeRecord, or leftBehind will report registry.dicom as set.
DICOM* openRecord(const std::string& path) {
    DICOM* dicom = newDICOM();
    dicom->file = std::fopen(path.c_str(), "rb");
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) dicom->fileSize = static_cast<double>(st.st_size);
    streamStart(dicom, static_cast<std::int64_t>(dicom->fileSize));
    hst::ArrayPtr order = hst::makeString("L");
    dicom->machineOrder = hvArrayToString(order.get());
    registry.dicom = dicom;
    return dicom;
}

void closeRecord(DICOM* dicom) {
    // The slot is cleared only if it still names this record, and before the record is freed, so
    // that it is not left pointing at released memory.
    if (registry.dicom == dicom) registry.dicom = nullptr;
    freeDICOM(dicom);
}

Harness::Harness() : module_(hst::Module::fromEntry(&hstFunction)) {}

Harness::~Harness() {
    // Unloading releases the cached dictionary; then nothing of the module
    // may remain.
    module_.unload();
    EXPECT_EQ(leftAfterUnload(), "") << "after unloading the module";
    hst::failHostAllocationAt(0);
    heapFailAt(0);
}

std::vector<hst::ArrayPtr> Harness::buildArguments(const Args& args) const {
    double size = 0;
    // A stated size wins over the real one, which lets a test claim a size the file does not have.
    // A file that does not exist counts as 0 bytes.
    if (args.fileSize) {
        size = *args.fileSize;
    } else {
        struct stat st;
        if (::stat(args.path.c_str(), &st) == 0) size = static_cast<double>(st.st_size);
    }
    std::vector<hst::ArrayPtr> out;
    out.push_back(hst::makeString(args.path));
    out.push_back(hst::makeDouble(size));
    out.push_back(hst::makeString(args.machineOrder));
    out.push_back(hst::makeLogical(args.pixels));
    out.push_back(hst::makeString(args.dictionary));
    // Arguments go by position, so without frames the call gets five arguments rather than an
    // empty sixth.
    if (args.frames) out.push_back(hst::makeDoubleRow(*args.frames));
    return out;
}

void Harness::beginCall() { before_ = beforeCall(); }

static Call finish(hst::CallResult&& result, bool convert) {
    Call call;
    call.ok = result.ok;
    call.error = std::move(result.error);
    call.warnings = std::move(result.warnings);
    call.console = std::move(result.console);
    call.outputs[0] = std::move(result.outputs[0]);
    call.outputs[1] = std::move(result.outputs[1]);
    if (!call.ok) {
        // A call that raised must have stored nothing. Its attributes and file description stay
        // unfilled in the returned Call.
        EXPECT_EQ(call.outputs[0], nullptr) << "an output stored by a call that raised";
        EXPECT_EQ(call.outputs[1], nullptr) << "an output stored by a call that raised";
        return call;
    }
    const hvArray* attrs = call.outputs[0].get();
    const hvArray* info = call.outputs[1].get();
    if (attrs == nullptr || info == nullptr) {
        ADD_FAILURE() << "a call returned without storing both outputs";
        return call;
    }
    // The layout is checked even when no conversion is wanted. Passing false for convert is the
    // way to run trees deeper than readAttributeArray accepts.
    EXPECT_EQ(layoutProblems(attrs), "");
    call.attrRows = hst::rowsOf(attrs);
    call.attrCols = hst::colsOf(attrs);
    if (convert) {
        call.attrs = readAttributeArray(attrs);
        call.converted = true;
    }
    const std::string infoProblems = fileInfoProblems(info);
    EXPECT_EQ(infoProblems, "");
    // The reads below take element 0 and expect texts, so they need a description that passed its
    // check.
    if (!infoProblems.empty()) return call;
    call.info.txfr = textField(info, 0, "Txfr");
    call.info.endian = textField(info, 0, "Endian");
    call.info.vr = textField(info, 0, "VR");
    call.info.machineOrder = textField(info, 0, "MachineOrder");
    return call;
}

Call Harness::parse(const Args& args, bool convert) {
    // The snapshot can precede the arguments because `owned` destroys them on return, before
    // nothingLeft counts. In parseWith they belong to the caller, are part of the snapshot and
    // must stay alive until that check.
    beginCall();
    std::vector<hst::ArrayPtr> owned = buildArguments(args);
    std::vector<const hvArray*> arguments;
    // These are borrowed pointers, so `owned` has to outlive the call.
    for (const hst::ArrayPtr& a : owned) arguments.push_back(a.get());
    return finish(module_.call(arguments), convert);
}

Call Harness::parseWith(const std::vector<const hvArray*>& arguments, bool convert) {
    beginCall();
    return finish(module_.call(arguments), convert);
}

// Runs test code inside the module's call handling without going through the entry function. The
// result can go to nothingLeft like that of a full call.
hst::CallResult Harness::run(const std::function<void()>& body) {
    beginCall();
    return module_.run(body);
}

// What the cached dictionary holds, measured by loading the same file once
// more beside it and releasing that copy again. The cache itself is left
// untouched, so tests of its reuse are not disturbed.
DictionaryHolds Harness::dictionaryFootprint() {
    DictionaryHolds none;
    if (registry.dictionary == nullptr && registry.loadedPath == nullptr) return none;
    const std::string path = registry.loadedPath != nullptr ? registry.loadedPath : "";
    struct stat st;
    std::string key = path;
    if (::stat(path.c_str(), &st) == 0) {
        // Size and modification time, down to nanoseconds, are part of the key, so a dictionary
        // rewritten under the same path is measured anew.
        key += "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }
    // Shared by all harnesses in the process, so a dictionary file is measured once and not again
    // in each test.
    static std::map<std::string, DictionaryHolds> known;
    auto found = known.find(key);
    if (found != known.end()) return found->second;

    Grouping* savedDictionary = registry.dictionary;
    char* savedPath = registry.loadedPath;
    // Emptying both slots leaves ensureDictionary no cached copy to reuse, so it has to load. The
    // saved pointers keep the real cache reachable meanwhile.
    registry.dictionary = nullptr;
    registry.loadedPath = nullptr;
    // The real dictionary is still alive and included here, so the difference is the second copy
    // alone: 500 blocks before and 1000 after give 500.
    const long persistentBefore = static_cast<long>(hst::memoryCounts().persistent);
    const long heapBefore = heapLiveBlocks();
    DictionaryHolds f;
    hst::CallResult loaded = module_.run([&] { ensureDictionary(path.c_str()); });
    if (loaded.ok) {
        f.persistent = static_cast<long>(hst::memoryCounts().persistent) - persistentBefore;
        f.heap = heapLiveBlocks() - heapBefore;
    } else {
        ADD_FAILURE() << "cannot measure the cached dictionary: " << describe(loaded.error);
    }
    // Must run before the slots are restored, or it would release the real cache and leave the
    // copy behind. It runs after a failed load too, to clear whatever that left.
    module_.run([] { releaseDictionaryCache(); });
    registry.dictionary = savedDictionary;
    registry.loadedPath = savedPath;
    // A failed measurement is not remembered, so the next check tries again.
    if (loaded.ok) known[key] = f;
    return f;
}

::testing::AssertionResult Harness::checkLeft() {
    // The footprint is an argument and so is complete, its extra copy released, before leftBehind
    // starts counting.
    const std::string text = leftBehind(before_, dictionaryFootprint());
    if (text.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left behind: " << text;
}

::testing::AssertionResult Harness::nothingLeft(Call& call) {
    // The outputs are host arrays themselves and would be counted as left behind if they were
    // still held.
    call.outputs[0].reset();
    call.outputs[1].reset();
    return checkLeft();
}

::testing::AssertionResult Harness::nothingLeft(hst::CallResult& result) {
    result.outputs[0].reset();
    result.outputs[1].reset();
    return checkLeft();
}

}  // namespace support
