// Bad input must not hurt: truncated and mutated files end without a
// crash, an endless loop or a leak; declared lengths do not drive memory;
// a million nested items parse, convert and release; every error leaves
// nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/base.h"
#include "support/fixture.h"
#include "support/harness.h"
#include "support/rows.h"

using namespace support;

namespace {

// AddressSanitizer writes one shadow byte for every 8 bytes of an
// allocation: a declared 4 GiB value costs it 512 MiB that the module itself
// never touches. The bound allows for that in sanitized builds only.
#if defined(__SANITIZE_ADDRESS__)
const long shadowAllowanceKb = 640L * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const long shadowAllowanceKb = 640L * 1024;
#else
const long shadowAllowanceKb = 0;
#endif
#else
const long shadowAllowanceKb = 0;
#endif
const long residentBoundKb = 512L * 1024 + shadowAllowanceKb;

// A file with preamble and marker in the given data set encoding, sequences of every
// kind of length, three levels deep, and plain values around them.
Bytes richFile(Order order, VRMode mode, const char* uid) {
    Bytes innerItem(order, mode);
    innerItem.element(0x0008, 0x1160, "IS", "12");
    Bytes inner(order, mode);
    inner.element(0x0008, 0x1155, "UI", "1.2.3.4")
        .header(0x0008, 0x1199, "SQ", undefined)
        .item(static_cast<std::uint32_t>(innerItem.size()))
        .raw(innerItem.bytes())
        .sequenceEnd();
    Bytes definedSequence(order, mode);
    definedSequence.item(static_cast<std::uint32_t>(inner.size())).raw(inner.bytes());

    Bytes f(order, mode);
    f.partTen()
        .metaGroup(uid)
        .element(0x0008, 0x0005, "CS", "ISO_IR 100")
        .element(0x0010, 0x0010, "PN", "DOE^JO")
        .header(0x0008, 0x1110, "SQ", undefined)
        .item()
        .element(0x0008, 0x1150, "UI", "1.2.840")
        .header(0x0008, 0x1115, "SQ", static_cast<std::uint32_t>(definedSequence.size()))
        .raw(definedSequence.bytes())
        .itemEnd()
        .item(0)
        .sequenceEnd()
        .element(0x0009, 0x0010, "OB", std::vector<std::uint8_t>{1, 2, 3, 4})
        .header(0x0009, 0x0011, "UN", undefined)
        .item()
        .element(0x0010, 0x0020, "LO", "ID")
        .itemEnd()
        .sequenceEnd()
        .element(0x0020, 0x000D, "UI", "1.2.9.");
    return f;
}

TempFile richDictionary() {
    return writeDictionary({{0xFFFE, 0xE000, "na", "Item", "1"},
                            {0xFFFE, 0xE00D, "na", "ItemDelimitationItem", "1"},
                            {0xFFFE, 0xE0DD, "na", "SequenceDelimitationItem", "1"},
                            {0x0008, 0x0005, "CS", "SpecificCharacterSet", "1-n"},
                            {0x0008, 0x1110, "SQ", "ReferencedStudySequence", "1"},
                            {0x0008, 0x1115, "SQ", "ReferencedSeriesSequence", "1"},
                            {0x0008, 0x1199, "SQ", "ReferencedSOPSequence", "1"},
                            {0x0008, 0x1150, "UI", "ReferencedSOPClassUID", "1"},
                            {0x0008, 0x1155, "UI", "ReferencedSOPInstanceUID", "1"},
                            {0x0008, 0x1160, "IS", "ReferencedFrameNumber", "1-n"},
                            {0x0010, 0x0010, "PN", "PatientName", "1"},
                            {0x0010, 0x0020, "LO", "PatientID", "1"},
                            {0x0020, 0x000D, "UI", "StudyInstanceUID", "1"}});
}

struct Encoding {
    const char* name;
    Order order;
    VRMode mode;
    const char* uid;
};
const Encoding encodings[] = {
    {"explicit little", Order::little, VRMode::explicitVR, explicitLittle},
    {"explicit big", Order::big, VRMode::explicitVR, explicitBig},
    {"implicit little", Order::little, VRMode::implicitVR, implicitLittle},
};

}  // namespace

// The whole file parses clean in each encoding; this is the reference the
// cut files are measured against.
TEST(BadInput, RichFileParsesInEveryEncoding) {
    TempFile dictionary = richDictionary();
    eachRow(encodings, [&](const Encoding& e) {
        SCOPED_TRACE(e.name);
        TempFile file(richFile(e.order, e.mode, e.uid));
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_TRUE(call.warnings.empty());
        EXPECT_EQ(outline(call.attrs),
                  "(0002,0000) (0002,0010) (0008,0005) (0010,0010) "
                  "(0008,1110){(FFFE,E000){(0008,1150) (0008,1115){(FFFE,E000){(0008,1155) "
                  "(0008,1199){(FFFE,E000){(0008,1160)} (FFFE,E0DD)}}}} (FFFE,E00D) (FFFE,E000) (FFFE,E0DD)} "
                  "(0009,0010) (0009,0011){(FFFE,E000){(0010,0020)} (FFFE,E00D) (FFFE,E0DD)} (0020,000D)");
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Every prefix of the file: the call returns, warns only of short reads
// (at most one, since the file has ended after it) or of a suspicious
// start, and leaves nothing behind.
TEST(BadInput, EveryTruncationEndsCleanly) {
    TempFile dictionary = richDictionary();
    for (const Encoding& e : encodings) {
        const Bytes whole = richFile(e.order, e.mode, e.uid);
        Harness h;
        for (std::size_t size = 0; size <= whole.size(); ++size) {
            SCOPED_TRACE(std::string(e.name) + ", first " + std::to_string(size) + " bytes");
            std::vector<std::uint8_t> prefix(whole.bytes().begin(), whole.bytes().begin() + size);
            TempFile file(prefix);
            Args args{file.path()};
            args.dictionary = dictionary.path();
            Call call = h.parse(args, false);
            ASSERT_TRUE(call.ok) << describe(call.error);
            int shortReads = 0;
            for (const hst::Message& w : call.warnings) {
                if (w.identifier == "ravik::tagwalk::shortImport") {
                    ++shortReads;
                } else {
                    EXPECT_EQ(w.identifier, "ravik::tagwalk::suspiciousFile");
                    EXPECT_LT(size, 132u);
                }
            }
            EXPECT_LE(shortReads, 1);
            ASSERT_TRUE(h.nothingLeft(call));
        }
    }
}

// Random bytes overwritten (fixed seeds, so a failure repeats): each call
// returns or raises one of the parse's errors, and leaves nothing behind.
// Declared lengths may become gigabytes; they must cost nothing.
TEST(BadInput, MutatedFilesEndCleanly) {
    TempFile dictionary = richDictionary();
    const std::set<std::string> errors = {"ravik::tagwalk::addAttrsToItems", "ravik::tagwalk::memoryAllocation"};
    const std::set<std::string> warnings = {"ravik::tagwalk::shortImport", "ravik::tagwalk::suspiciousFile"};
    for (const Encoding& e : encodings) {
        const Bytes whole = richFile(e.order, e.mode, e.uid);
        Harness h;
        std::mt19937 random(20240601u);
        const bool peakKnown = resetResidentPeak();
        const long rssBefore = residentKilobytes();
        for (int n = 0; n < 600; ++n) {
            SCOPED_TRACE(std::string(e.name) + ", mutant " + std::to_string(n));
            std::vector<std::uint8_t> bytes = whole.bytes();
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int k = 0; k < changes; ++k) {
                // Past the preamble, where the structure is.
                const std::size_t at = 128 + random() % (bytes.size() - 128);
                bytes[at] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random());
            }
            TempFile file(bytes);
            Args args{file.path()};
            args.dictionary = dictionary.path();
            Call call = h.parse(args, false);
            if (!call.ok) {
                EXPECT_TRUE(errors.count(call.error.identifier)) << describe(call.error);
            }
            for (const hst::Message& w : call.warnings) EXPECT_TRUE(warnings.count(w.identifier)) << describe(w);
            ASSERT_TRUE(h.nothingLeft(call));
        }
        // A generous bound: a mutated length of gigabytes that were touched
        // would show here, even if released again.
        const long grown = (peakKnown ? residentPeakKilobytes() : residentKilobytes()) - rssBefore;
        EXPECT_LT(grown, residentBoundKb) << "resident memory grew by that many kB";
    }
}

// A 1 KB file that declares a value of almost 4 GiB: the value keeps its
// declared length with a warning, holds the delivered bytes, and the
// process does not touch gigabytes for it.
TEST(BadInput, DeclaredGigabytesCostNothing) {
    Bytes f;
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100")
        .raw({0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});  // length 0xFFFFFFFE
    for (int i = 0; f.size() < 1024; ++i) f.u8(static_cast<std::uint8_t>(i));
    const std::size_t delivered = f.size() - 30;
    TempFile file(f);
    Harness h;
    const bool peakKnown = resetResidentPeak();
    const long rssBefore = residentKilobytes();
    Call call = h.parse(Args{file.path()}, false);
    const long rssAfter = peakKnown ? residentPeakKilobytes() : residentKilobytes();
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(describeAll(call.warnings),
              (std::vector<std::string>{"ravik::tagwalk::shortImport(4294967294, 30, " + std::to_string(delivered) +
                                        ")"}));
    const hvArray* attrs = call.outputs[0].get();
    ASSERT_EQ(hst::rowsOf(attrs), 2u);
    EXPECT_EQ(hvGetScalar(hst::fieldAt(attrs, 1, hst::fieldNumber(attrs, "Length"))), 4294967294.0);
    const hvArray* data = hst::fieldAt(attrs, 1, hst::fieldNumber(attrs, "Data"));
    ASSERT_EQ(hst::classOf(data), HV_CLASS_UINT8);
    EXPECT_EQ(hst::rowsOf(data), 1u);
    EXPECT_EQ(hst::colsOf(data), 4294967294u);
    const auto* bytes = static_cast<const std::uint8_t*>(hvGetData(data));
    ASSERT_NE(bytes, nullptr);
    for (std::size_t i = 0; i < delivered; ++i) ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i)) << i;
    EXPECT_EQ(bytes[delivered], 0);
    EXPECT_LT(rssAfter - rssBefore, residentBoundKb) << "resident memory grew by that many kB";
    EXPECT_TRUE(h.nothingLeft(call));
}

// The transfer syntax is a value too: a (0002,0010) that declares almost
// 4 GiB in a 1 KB file keeps that length with a warning, is captured and
// applied, and costs no gigabytes on the way.
TEST(BadInput, DeclaredGigabytesInTheTransferSyntax) {
    Bytes f;
    f.partTen().explicitHeader(0x0002, 0x0010, "OB", 0xFFFFFFF0u).text(std::string(explicitBig) + '\0');
    f.zeros(1024 - f.size());
    TempFile file(f);
    Harness h;
    const bool peakKnown = resetResidentPeak();
    const long rssBefore = residentKilobytes();
    Call call = h.parse(Args{file.path()}, false);
    const long rssAfter = peakKnown ? residentPeakKilobytes() : residentKilobytes();
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_EQ(describeAll(call.warnings), (std::vector<std::string>{"ravik::tagwalk::shortImport(4294967280, 144, 880)"}));
    EXPECT_EQ(call.info.txfr, explicitBig);
    EXPECT_EQ(call.attrRows, 1u);
    EXPECT_LT(rssAfter - rssBefore, residentBoundKb) << "resident memory grew by that many kB";
    EXPECT_TRUE(h.nothingLeft(call));
}

// A million items, each inside the one before, in a sequence of undefined
// length that the file never closes: parsed, converted and released
// without recursion.
TEST(BadInput, MillionNestedItems) {
    const std::size_t depth = 1000000;
    Bytes f;
    f.element(0x0008, 0x0005, "CS", "ISO_IR 100").explicitHeader(0x0008, 0x1110, "SQ", undefined);
    for (std::size_t i = 0; i < depth; ++i) f.item();
    TempFile file(f);
    TempFile dictionary = writeDictionary(itemLines());
    Harness h;
    Args args{file.path()};
    args.dictionary = dictionary.path();
    Call call = h.parse(args, false);
    ASSERT_TRUE(call.ok) << describe(call.error);
    EXPECT_TRUE(call.warnings.empty());
    ASSERT_EQ(call.attrRows, 2u);
    // The sequence's Data holds item 1, whose Data holds item 2, ...; the
    // last item has no children.
    EXPECT_EQ(nestingDepth(call.outputs[0].get()), depth);
    EXPECT_EQ(layoutProblems(call.outputs[0].get()), "");
    EXPECT_TRUE(h.nothingLeft(call));
}

// Zeros where elements should be read as empty elements (0000,0000), one
// per 8 bytes (12 in explicit VR): a run of 4096 of them ends the walk with
// emptyElements, so a 256 MB file of zeros costs no more than 32 KiB of
// them. Below the limit every one is kept; a real element ends a run.
TEST(BadInput, ARunOfEmptyElementsEndsTheWalk) {
    const std::size_t limit = 4096;
    struct Case {
        const char* name;
        Bytes file;
        std::size_t runStart;
        std::size_t topLevel;      // records at top level
        std::size_t itemChildren;  // of the first item, where there is one
        std::vector<std::string> warnings;
    };
    auto implicitRun = [](std::size_t count, bool thenName) {
        Bytes f(Order::little, VRMode::implicitVR);
        f.element(0x0008, 0x0005, "CS", "ISO_IR 100").zeros(8 * count);
        if (thenName) f.element(0x0010, 0x0010, "PN", "DOE^JO");
        return f;
    };
    auto twoRuns = [&] {
        Bytes f(Order::little, VRMode::implicitVR);
        f.element(0x0008, 0x0005, "CS", "ISO_IR 100").zeros(8 * (limit - 1));
        f.element(0x0010, 0x0010, "PN", "DOE^JO").zeros(8 * (limit - 1));
        return f;
    };
    Bytes explicitRun;
    explicitRun.partTen().metaGroup(explicitLittle).element(0x0010, 0x0010, "PN", "DOE^JO").zeros(12 * limit + 12);
    Bytes inItem(Order::little, VRMode::implicitVR);
    inItem.element(0x0008, 0x0005, "CS", "ISO_IR 100").header(0x0008, 0x1115, "SQ", undefined).item();
    inItem.zeros(8 * limit).itemEnd().sequenceEnd().element(0x0010, 0x0010, "PN", "DOE^JO");
    const std::string at12 = "ravik::tagwalk::emptyElements(18, 4096)";
    std::vector<Case> cases = {
        {"one below the limit: all kept", implicitRun(limit - 1, true), 18, 1 + (limit - 1) + 1, 0, {}},
        {"at the limit: the rest unread", implicitRun(limit, true), 18, 1 + limit, 0, {at12}},
        {"two runs below the limit", twoRuns(), 18, 1 + 2 * (limit - 1) + 1, 0, {}},
        {"explicit VR, 12 bytes each", explicitRun, 0, 0, 0, {}},
        {"inside an item", inItem, 0, 2, limit, {"ravik::tagwalk::emptyElements(34, 4096)"}},
    };
    const std::size_t explicitStart = explicitRun.size() - (12 * limit + 12);
    cases[3].topLevel = 3 + limit;
    cases[3].warnings = {"ravik::tagwalk::emptyElements(" + std::to_string(explicitStart) + ", 4096)"};
    TempFile dictionary = writeDictionary(itemLines());
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(describeAll(call.warnings), c.warnings);
        ASSERT_EQ(call.attrs.size(), c.topLevel);
        if (c.itemChildren) {
            ASSERT_EQ(call.attrs[1].children.size(), 1u);
            EXPECT_EQ(call.attrs[1].children[0].children.size(), c.itemChildren);
        }
        EXPECT_TRUE(h.nothingLeft(call));
    });
}

// Every error path of a parse: the identifier with its inserts, nothing
// left behind, and the next call unharmed.
TEST(BadInput, EveryErrorLeavesNothingBehind) {
    TempFile dictionary = richDictionary();
    TempDir dir;
    Bytes plainInSequence;
    plainInSequence.partTen()
        .metaGroup(explicitLittle)
        .element(0x0010, 0x0010, "PN", "DOE^JO")
        .header(0x0008, 0x1110, "SQ", undefined)
        .item()
        .header(0x0008, 0x1115, "SQ", undefined)
        .item()
        .header(0x0008, 0x1199, "SQ", undefined)
        .element(0x0008, 0x1155, "UI", "1.2.3.4");
    TempFile plainFile(plainInSequence);
    Bytes implicitFile(Order::little, VRMode::implicitVR);
    implicitFile.element(0x0008, 0x0005, "CS", "ISO_IR 100");
    TempFile implicit(implicitFile);
    Bytes itemFile;
    itemFile.element(0x0008, 0x0005, "CS", "ISO_IR 100").explicitHeader(0x0008, 0x1110, "SQ", 8).item(0);
    TempFile explicitWithItem(itemFile);
    TempFile good(richFile(Order::little, VRMode::explicitVR, explicitLittle));
    const std::string missingDictionary = dir.path() + "/none.dic";
    struct Case {
        const char* name;
        std::string path;
        std::string dictionary;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing file", dir.path() + "/none.dcm", dictionary.path(),
         "ravik::tagwalk::fileNotFound(\"" + dir.path() + "/none.dcm\", \"No such file or directory\")"},
        {"directory", dir.path(), dictionary.path(),
         "ravik::tagwalk::notRegularFile(\"" + dir.path() + "\", \"a directory\")"},
        {"element directly in a sequence, three levels deep", plainFile.path(), dictionary.path(),
         "ravik::tagwalk::addAttrsToItems()"},
        {"implicit file, dictionary missing", implicit.path(), missingDictionary,
         "ravik::lexload::dictionaryOpen(\"" + missingDictionary + "\", \"No such file or directory\")"},
        {"explicit file with an item, dictionary missing", explicitWithItem.path(), missingDictionary,
         "ravik::lexload::dictionaryOpen(\"" + missingDictionary + "\", \"No such file or directory\")"},
        {"dictionary path is a directory", implicit.path(), dir.path(),
         "ravik::lexload::dictionaryOpen(\"" + dir.path() + "\", \"it is a directory, not a regular file\")"},
    };
    Harness h;
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        Args args{c.path};
        args.dictionary = c.dictionary;
        Call call = h.parse(args);
        ASSERT_FALSE(call.ok);
        EXPECT_EQ(describe(call.error), c.error);
        EXPECT_TRUE(h.nothingLeft(call));

        Args next{good.path()};
        next.dictionary = dictionary.path();
        Call after = h.parse(next);
        ASSERT_TRUE(after.ok) << describe(after.error);
        EXPECT_EQ(after.attrs.size(), 8u);
        EXPECT_TRUE(h.nothingLeft(after));
    });
}

// A (0002,0010) that is a sequence or of undefined length has no value
// buffer: the captured transfer syntax is "", and nothing is read beyond.
TEST(BadInput, TransferSyntaxWithoutValueBuffer) {
    TempFile dictionary = richDictionary();
    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    {
        Bytes b;
        b.partTen().explicitHeader(0x0002, 0x0010, "SQ", undefined).item(0).sequenceEnd();
        b.element(0x0010, 0x0010, "PN", "DOE^JO");
        cases.push_back({"undefined-length SQ", b});
    }
    {
        Bytes b;
        b.partTen().explicitHeader(0x0002, 0x0010, "SQ", 8).item(0);
        b.element(0x0010, 0x0010, "PN", "DOE^JO");
        cases.push_back({"defined-length SQ", b});
    }
    {
        Bytes b;
        b.partTen().explicitHeader(0x0002, 0x0010, "UN", undefined).item(0).sequenceEnd();
        b.element(0x0010, 0x0010, "PN", "DOE^JO");
        cases.push_back({"undefined-length UN", b});
    }
    eachRow(cases, [&](const Case& c) {
        SCOPED_TRACE(c.name);
        TempFile file(c.file);
        Harness h;
        Args args{file.path()};
        args.dictionary = dictionary.path();
        Call call = h.parse(args);
        ASSERT_TRUE(call.ok) << describe(call.error);
        EXPECT_EQ(call.info.txfr, "");
        EXPECT_EQ(call.info.vr, "EXPLICIT");
        EXPECT_EQ(outline(call.attrs).substr(0, 22), "(0002,0010){(FFFE,E000");
        EXPECT_EQ(call.attrs.back().dataText(), "DOE^JO");
        EXPECT_TRUE(h.nothingLeft(call));
    });
}
