#include "support/cli_fixture.h"

#include <cstring>
#include <system_error>

#include "support/program.h"

namespace support {

namespace fs = std::filesystem;

const std::string dict = "--dict=test.dic";

// The keywords the fixtures use, as the module's dictionary format has them.
const char* const cliDictionaryText =
    "# tagwalk test dictionary\n"
    "(0002,0000)\tUL\tFileMetaInformationGroupLength\t1\n"
    "(0002,0010)\tUI\tTransferSyntaxUID\t1\n"
    "(0008,0008)\tCS\tImageType\t2-n\n"
    "(0008,0016)\tUI\tSOPClassUID\t1\n"
    "(0008,0070)\tLO\tManufacturer\t1\n"
    "(0008,1115)\tSQ\tReferencedSeriesSequence\t1\n"
    "(0008,114A)\tSQ\tReferencedInstanceSequence\t1\n"
    "(0008,1150)\tUI\tReferencedSOPClassUID\t1\n"
    "(0010,0010)\tPN\tPatientName\t1\n"
    "(0010,1030)\tDS\tPatientWeight\t1\n"
    "(0018,1310)\tUS\tAcquisitionMatrix\t4\n"
    "(0018,605A)\tFL\tTableOfParameterValues\t1-n\n"
    "(0018,9087)\tFD\tDiffusionBValue\t1\n"
    "(0018,9219)\tSS\tTagAngleSecondAxis\t1\n"
    "(0020,4000)\tLT\tImageComments\t1\n"
    "(0020,9165)\tAT\tDimensionIndexPointer\t1\n"
    "(0028,0002)\tUS\tSamplesPerPixel\t1\n"
    "(0028,0008)\tIS\tNumberOfFrames\t1\n"
    "(0028,0010)\tUS\tRows\t1\n"
    "(0028,0011)\tUS\tColumns\t1\n"
    "(0028,0100)\tUS\tBitsAllocated\t1\n"
    "(0028,0103)\tUS\tPixelRepresentation\t1\n"
    "(0028,0106)\tUS\tSmallestImagePixelValue\t1\n"
    "(0028,0107)\tUS\tLargestImagePixelValue\t1\n"
    "(0028,9145)\tSQ\tPixelValueTransformationSequence\t1\n"
    "(0054,0081)\tUL\tNumberOfSlices\t1\n"
    "(60xx,3000)\tOB\tOverlayData\t1\n"
    "(7FE0,0010)\tOB\tPixelData\t1\n"
    "(FFFE,E000)\tna\tItem\t1\n"
    "(FFFE,E00D)\tna\tItemDelimitationItem\t1\n"
    "(FFFE,E0DD)\tna\tSequenceDelimitationItem\t1\n";

// Explicit VR little endian with text, numbers, a private value, and a
// sequence of undefined length holding a nested one of defined length.
Bytes explicitFile() {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL ")
        .element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.2\0", 26))
        .element(0x0008, 0x0070, "LO", "A manufacturer whose name is far too long for one line of any terminal ")
        // Sequence of undefined length: item of undefined length, then one of defined length.
        .header(0x0008, 0x1115, "SQ", undefined)
        .item(undefined)
        .element(0x0008, 0x1150, "UI", std::string("1.2.3\0", 6))
        // Nested sequence of defined length: one item of 12 bytes in 20.
        .header(0x0008, 0x114A, "SQ", 20)
        .item(12)
        .element(0x0008, 0x1150, "UI", "1.22")
        .itemEnd()
        .item(14)
        .element(0x0008, 0x1150, "UI", std::string("1.2.4\0", 6))
        .sequenceEnd()
        .element(0x0010, 0x0010, "PN", "DOE^JANE")
        .element(0x0010, 0x1030, "DS", " 72.5 ")
        .element(0x0018, 0x1310, "US", u8({0, 0, 0, 2, 0, 2, 0, 0}))
        .element(0x0018, 0x605A, "FL", u8({0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x20, 0xC1}))
        .element(0x0018, 0x9087, "FD", u8({0, 0, 0, 0, 0, 0x40, 0x8F, 0x40}))
        .element(0x0018, 0x9219, "SS", u8({0xF6, 0xFF}))
        .element(0x0020, 0x4000, "LT", "first line\r\nsecond \\ line ")
        .element(0x0020, 0x9165, "AT", u8({0x28, 0x00, 0x10, 0x00}))
        .element(0x0029, 0x1010, "OB", std::vector<std::uint8_t>(300, 0xA5))
        .element(0x0054, 0x0081, "UL", u8({0x10, 0x00, 0x00, 0x00}))
        .element(0x6002, 0x3000, "OW", u8({0x01, 0x02, 0x03, 0x04}));
    return f;
}

// The same kind of content in a big-endian data set.
Bytes bigEndianFile() {
    Bytes f(Order::big, VRMode::explicitVR);
    f.partTen().metaGroup(explicitBig);
    f.element(0x0010, 0x0010, "PN", "ROE^RICHARD ")
        .element(0x0018, 0x1310, "US", u8({0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00}))
        .element(0x0018, 0x605A, "FL", u8({0x3F, 0xC0, 0x00, 0x00}))
        .element(0x0018, 0x9087, "FD", u8({0x40, 0x8F, 0x40, 0, 0, 0, 0, 0}))
        .element(0x0018, 0x9219, "SS", u8({0xFF, 0xF6}))
        .element(0x0020, 0x9165, "AT", u8({0x00, 0x28, 0x00, 0x10}))
        .element(0x0028, 0x0010, "US", u8({0x02, 0x00}))
        .element(0x0054, 0x0081, "UL", u8({0x00, 0x00, 0x00, 0x10}));
    return f;
}

// No preamble, implicit VR little endian: VRs come from the dictionary.
Bytes implicitFile(const std::string& name) {
    Bytes f(Order::little, VRMode::implicitVR);
    f.element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26))
        .element(0x0010, 0x0010, "PN", name)
        .element(0x0028, 0x0010, "US", u8({0x00, 0x01}));
    return f;
}

// Implicit VR, where the dictionary gives US for elements that may be US
// or SS: Pixel Representation (0028,0103) decides, also for an element in
// an item below it.
Bytes pixelRangeFile(int representation) {
    Bytes f(Order::little, VRMode::implicitVR);
    f.partTen().metaGroup(implicitLittle);
    f.element(0x0028, 0x0103, "US", u8({representation, 0}))
        .element(0x0028, 0x0106, "US", u8({0x18, 0xFC}))  // -1000 or 64536
        .element(0x0028, 0x0107, "US", u8({0xE8, 0x03}))  // 1000
        .header(0x0028, 0x9145, "SQ", undefined)
        .item(undefined)
        .element(0x0028, 0x0106, "US", u8({0xFF, 0xFF}))  // -1 or 65535
        .itemEnd()
        .sequenceEnd();
    return f;
}

// Private blocks: one creator the private dictionary knows, one it does
// not; implicit VR, so the VRs come from the private dictionary.
Bytes privateFile() {
    Bytes f(Order::little, VRMode::implicitVR);
    f.partTen().metaGroup(implicitLittle);
    f.element(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER")
        .element(0x0029, 0x0011, "LO", "NOBODY KNOWS ME ")
        .element(0x0029, 0x1008, "CS", "IMAGE NUM 4 ")
        .element(0x0029, 0x1009, "LO", "20100114")
        .element(0x0029, 0x1077, "LO", "not in the dictionary ")
        .element(0x0029, 0x1108, "LO", "same element, other creator ");
    return f;
}

// Public elements stored as UN, which read by the dictionary's VR (US or SS
// by Pixel Representation), a private one that stays UN, and UTF-8 text with
// a byte that does not decode beside a value separator.
Bytes storedAsUNFile() {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0008, 0x0005, "CS", "ISO_IR 192")
        .element(0x0008, 0x0070, "UN", "id11111 ")
        .element(0x0010, 0x0010, "PN", "AB\xff" "CD\\EF")
        .element(0x0020, 0x4000, "UN", "one\\text ")
        .element(0x0028, 0x0103, "US", u8({1, 0}))
        .element(0x0028, 0x0106, "UN", u8({0xFF, 0xFF}))
        .element(0x0029, 0x0010, "UN", u8({0xAB, 0xCD}));
    return f;
}

// Three native frames of 2 x 2 bytes.
Bytes nativeFile() {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0028, 0x0002, "US", u8({1, 0}))
        .element(0x0028, 0x0008, "IS", "3 ")
        .element(0x0028, 0x0010, "US", u8({2, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({8, 0}))
        .element(0x7FE0, 0x0010, "OB", u8({0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34}));
    return f;
}

// A defined-length top-level sequence of one item before native pixel data:
// with the pixel flag the module returns the sequence as raw bytes.
Bytes sequenceAndPixelsFile() {
    Bytes item(Order::little, VRMode::explicitVR);
    item.element(0x0010, 0x0020, "LO", "ABCD1234");
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(explicitLittle);
    f.header(0x0010, 0x1002, "SQ", static_cast<std::uint32_t>(8 + item.bytes().size()))
        .item(static_cast<std::uint32_t>(item.bytes().size()))
        .raw(item.bytes())
        .element(0x0028, 0x0010, "US", u8({1, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({8, 0}))
        .element(0x7FE0, 0x0010, "OB", u8({0x11, 0x12}));
    return f;
}

// The same sequence as the last element before the pixel data, so that its
// item's end is where the call without the pixel flag ends.
Bytes sequenceLastFile() {
    Bytes item(Order::little, VRMode::explicitVR);
    item.element(0x0010, 0x0020, "LO", "ABCD1234");
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(explicitLittle);
    f.element(0x0028, 0x0010, "US", u8({1, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({8, 0}))
        .header(0x0040, 0x0275, "SQ", static_cast<std::uint32_t>(8 + item.bytes().size()))
        .item(static_cast<std::uint32_t>(item.bytes().size()))
        .raw(item.bytes())
        .element(0x7FE0, 0x0010, "OB", u8({0x11, 0x12}));
    return f;
}

Bytes encapsulatedFile(bool threeFrames) {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup("1.2.840.10008.1.2.5");
    if (threeFrames) f.element(0x0028, 0x0008, "IS", u8({'3', ' '}));
    f.element(0x0028, 0x0010, "US", u8({2, 0}))
        .header(0x7FE0, 0x0010, "OB", undefined)
        .item(0)
        .item(4)
        .raw({0xA1, 0xA2, 0xA3, 0xA4})
        .item(6)
        .raw({0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6})
        .item(2)
        .raw({0xC1, 0xC2})
        .sequenceEnd();
    return f;
}


TempDir* CliTest::dir_ = nullptr;

void CliTest::SetUpTestSuite() {
    dir_ = new TempDir();
    fs::path d = dir_->path();
    writeFile(d / "test.dic", std::vector<std::uint8_t>(cliDictionaryText, cliDictionaryText + std::strlen(cliDictionaryText)));
    writeFile(d / "explicit.dcm", explicitFile().bytes());
    writeFile(d / "big.dcm", bigEndianFile().bytes());
    writeFile(d / "implicit.dcm", implicitFile("DOE^JOHN").bytes());
    Bytes truncated = explicitFile();
    truncated.cut(200);  // ends inside the private OB value
    writeFile(d / "truncated.dcm", truncated.bytes());
    std::string text = "This is a text file, not a DICOM file.\n";
    // Read as implicit VR, "hello\n" declares a value of 2671 bytes.
    std::string hello = "hello\n";
    writeFile(d / "notdicom.txt", std::vector<std::uint8_t>(hello.begin(), hello.end()));
    writeFile(d / "native.dcm", nativeFile().bytes());
    writeFile(d / "signed.dcm", pixelRangeFile(1).bytes());
    writeFile(d / "unsigned.dcm", pixelRangeFile(0).bytes());
    writeFile(d / "private.dcm", privateFile().bytes());
    writeFile(d / "encapsulated.dcm", encapsulatedFile(false).bytes());
    writeFile(d / "encapsulated_frames.dcm", encapsulatedFile(true).bytes());
    writeFile(d / "stored_un.dcm", storedAsUNFile().bytes());
    writeFile(d / "sequence_pixels.dcm", sequenceAndPixelsFile().bytes());
    writeFile(d / "sequence_last.dcm", sequenceLastFile().bytes());
    // A batch: two files at the top; below, one more, one whose call
    // raises, and a text file that declares a value of 544434464 bytes.
    writeFile(d / "batch/b.dcm", implicitFile("B^B").bytes());
    writeFile(d / "batch/a.dcm", implicitFile("A^A").bytes());
    writeFile(d / "batch/sub/c.dcm", implicitFile("C^C").bytes());
    writeFile(d / "batch/sub/zz.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
    // A plain element directly inside a sequence: the call raises.
    Bytes bad(Order::little, VRMode::explicitVR);
    bad.partTen().metaGroup(explicitLittle);
    bad.header(0x0008, 0x1115, "SQ", undefined).element(0x0008, 0x1150, "UI", "1.2").sequenceEnd();
    writeFile(d / "batch/sub/bad.dcm", bad.bytes());
}

void CliTest::TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(fs::path(dir_->path()) / "batch", ignored);
    for (const auto& entry : fs::directory_iterator(dir_->path())) fs::remove(entry.path(), ignored);
    delete dir_;
    dir_ = nullptr;
}

}  // namespace support
