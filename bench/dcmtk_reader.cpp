// DCMTK as a peer: DcmFileFormat::loadFile, then every element visited and
// its value fetched, so that nothing read lazily escapes the timing.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/oflog/oflog.h>

#include <chrono>
#include <limits>
#include <memory>

#include "bench/bench.h"

namespace bench {
namespace {

// Values of any size are read during loadFile (the default defers those
// above 4 kB to their first access).
const Uint32 everything = std::numeric_limits<Uint32>::max();

// The getters are tried in turn, and the first that succeeds with a non-null pointer supplies the
// result; a getter that does not fit the element's type returns a bad status and the next is
// tried. An empty element gives 1 and one that no getter can read gives 2.
std::uint64_t touch(DcmElement* element) {
    if (element->getLength() == 0) return 1;
    char* text = nullptr;
    Uint8* u8 = nullptr;
    Uint16* u16 = nullptr;
    Uint32* u32 = nullptr;
    Sint16* s16 = nullptr;
    Sint32* s32 = nullptr;
    Float32* f32 = nullptr;
    Float64* f64 = nullptr;
    if (element->getString(text).good() && text) return static_cast<unsigned char>(text[0]);
    if (element->getUint8Array(u8).good() && u8) return u8[0];
    if (element->getUint16Array(u16).good() && u16) return u16[0];
    if (element->getUint32Array(u32).good() && u32) return u32[0];
    // Going through the unsigned type of the same width keeps a negative value small: -1 adds
    // 65535, not a sign-extended 64-bit number.
    if (element->getSint16Array(s16).good() && s16) return static_cast<std::uint16_t>(s16[0]);
    if (element->getSint32Array(s32).good() && s32) return static_cast<std::uint32_t>(s32[0]);
    // Floats add 0 or 1, since converting a negative or very large float to an unsigned integer is
    // undefined.
    if (element->getFloat32Array(f32).good() && f32) return static_cast<std::uint64_t>(f32[0] != 0);
    if (element->getFloat64Array(f64).good() && f64) return static_cast<std::uint64_t>(f64[0] != 0);
    return 2;
}

// Depth first through sequences, items and pixel sequences.
void walk(DcmObject* object, Outcome& outcome) {
    // The search starts from an empty stack, and nextObject keeps its position there between
    // calls, so the stack must outlive the loop. The object passed in is the root and is not
    // counted itself, but the items below it are.
    DcmStack stack;
    while (object->nextObject(stack, OFTrue).good()) {
        DcmObject* inner = stack.top();
        ++outcome.visited;
        if (inner->isLeaf()) outcome.sink += touch(static_cast<DcmElement*>(inner));
    }
}

// The same, leaving the top-level pixel data alone (touching it would read
// it whole).
void walkAllButPixelData(DcmItem* dataset, Outcome& outcome) {
    for (unsigned long i = 0; i < dataset->card(); ++i) {
        DcmElement* element = dataset->getElement(i);
        ++outcome.visited;
        // The element is counted before it is skipped, so visited still includes the pixel data.
        // Pixel data nested in a sequence is reached through walk, which does not make this
        // exception.
        if (element->getTag() == DCM_PixelData) continue;
        if (element->isLeaf()) {
            outcome.sink += touch(element);
        } else {
            walk(element, outcome);
        }
    }
}

Outcome fail(const OFCondition& status) {
    Outcome outcome;
    outcome.ok = false;
    outcome.note = status.text();
    return outcome;
}

// The frames of a native value through DCMTK's partial read; the fragments
// of an encapsulated one fetched from its lazily read pixel sequence.
Outcome readFrames(DcmFileFormat& file, const Case& c) {
    Outcome outcome;
    DcmDataset* dataset = file.getDataset();
    walk(file.getMetaInfo(), outcome);
    walkAllButPixelData(dataset, outcome);
    DcmElement* element = nullptr;
    OFCondition status = dataset->findAndGetElement(DCM_PixelData, element);
    if (status.bad()) return fail(status);
    DcmPixelData* pixels = static_cast<DcmPixelData*>(element);
    // An undefined length marks encapsulated pixel data, which is held as a sequence of fragments;
    // a native value states its length.
    if (element->getLengthField() != DCM_UndefinedLength) {
        Uint32 frameSize = 0;
        status = pixels->getUncompressedFrameSize(dataset, frameSize);
        if (status.bad()) return fail(status);
        // One slot per wanted frame. Widening frameSize first keeps the product out of 32-bit
        // arithmetic: three frames of 524,288 bytes need 1,572,864.
        std::unique_ptr<Uint8[]> buffer(new Uint8[std::size_t(frameSize) * c.frames.size()]);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            Uint32 startFragment = 0;
            OFString colorModel;
            // The case numbers its frames from 1 and DCMTK from 0, so frame 150 is asked for as
            // 149.
            status = pixels->getUncompressedFrame(dataset, static_cast<Uint32>(c.frames[i]) - 1, startFragment,
                                                  buffer.get() + i * frameSize, frameSize, colorModel);
            if (status.bad()) return fail(status);
            outcome.sink += buffer[i * frameSize];
        }
        return outcome;
    }
    DcmPixelSequence* sequence = nullptr;
    status = pixels->getEncapsulatedRepresentation(dataset->getOriginalXfer(), nullptr, sequence);
    if (status.bad() || !sequence) return fail(status);
    // Item 0 of the pixel sequence is the basic offset table, so with one fragment a frame, frame
    // k is item k. Frames 1, 250 and 500 fetch items 0, 1, 250 and 500; a frame split over several
    // fragments would break this mapping.
    std::vector<unsigned long> wanted{0};
    for (double frame : c.frames) wanted.push_back(static_cast<unsigned long>(frame));
    for (unsigned long index : wanted) {
        DcmPixelItem* item = nullptr;
        status = sequence->getItem(item, index);
        if (status.bad()) return fail(status);
        Uint8* bytes = nullptr;
        status = item->getUint8Array(bytes);
        if (status.bad()) return fail(status);
        if (bytes) outcome.sink += bytes[0];
    }
    return outcome;
}

class DcmtkReader : public Reader {
public:
    // The log configuration belongs to the whole process, so building one reader silences DCMTK
    // everywhere, before a timed run could spend time on messages.
    DcmtkReader() { OFLog::configure(OFLogger::OFF_LOG_LEVEL); }
    const char* name() const override { return "DCMTK"; }
    bool handles(const Case&) const override { return true; }

    Outcome run(const Case& c) override {
        if (c.kind == Kind::lookup) return lookup(c);
        DcmFileFormat file;
        OFCondition status;
        if (c.kind == Kind::header) {
            status = file.loadFileUntilTag(c.path.c_str(), EXS_Unknown, EGL_noChange, everything, ERM_autoDetect,
                                           DCM_PixelData);
        } else if (c.kind == Kind::pixelsWhole) {
            status = file.loadFile(c.path.c_str(), EXS_Unknown, EGL_noChange, everything);
        } else {
            // With the default read limit, a large pixel value stays in the file until readFrames
            // asks for parts of it. Passing `everything` here would read the whole value up front.
            status = file.loadFile(c.path.c_str());
        }
        if (status.bad()) return fail(status);
        if (c.kind == Kind::pixelsFrames) return readFrames(file, c);
        Outcome outcome;
        walk(file.getMetaInfo(), outcome);
        walk(file.getDataset(), outcome);
        return outcome;
    }

private:
    // Each lookup takes the dictionary's lock, as DCMTK's parser does for
    // every tag it meets.
    static Outcome lookup(const Case& c) {
        Outcome outcome;
        for (const Tag& t : c.tags) {
            const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
            const DcmDictEntry* entry = dictionary.findEntry(DcmTagKey(t.group, t.element), nullptr);
            // The entry belongs to the dictionary, so it is looked at while the read lock is still
            // held.
            outcome.sink += entry != nullptr;
            dcmDataDict.rdunlock();
        }
        outcome.visited = c.tags.size();
        return outcome;
    }
};

}  // namespace

std::unique_ptr<Reader> makeDcmtkReader() { return std::make_unique<DcmtkReader>(); }

// Measures the loading of the dictionary only if nothing in the process has used it before; a
// later call times little more than the lock. Returns seconds, or -1 if no dictionary was loaded.
double dcmtkFirstDictionaryAccess() {
    const auto start = std::chrono::steady_clock::now();
    const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
    const bool loaded = dictionary.isDictionaryLoaded();
    dcmDataDict.rdunlock();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return loaded ? seconds : -1;
}

double dcmtkFirstRead(const std::string& path) {
    // Built before the clock starts, so setting up the log is not timed. The run itself includes
    // the walk and the release of the file object, which is local to it.
    DcmtkReader reader;
    Case c;
    c.path = path;
    c.kind = Kind::header;
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome = reader.run(c);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome.ok ? seconds : -1;
}

}  // namespace bench
