// The files the command-line tests share, written once per suite into a
// scratch directory (CliTest::dir()), with the dictionary test.dic that
// names their elements.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fixture.h"

namespace support {

// The keywords the fixtures use, as the module's dictionary format has them.
extern const char* const cliDictionaryText;
// --dict=test.dic, the dictionary of the scratch directory.
extern const std::string dict;

// Explicit VR little endian with text, numbers, a private value, and a
// sequence of undefined length holding a nested one of defined length.
Bytes explicitFile();
// The same kind of content in a big-endian data set.
Bytes bigEndianFile();
// No preamble, implicit VR little endian: VRs come from the dictionary.
Bytes implicitFile(const std::string& name);
// Implicit VR, where the dictionary gives US for elements that may be US
// or SS: Pixel Representation (0028,0103) decides, also for an element in
// an item below it.
Bytes pixelRangeFile(int representation);
// Private blocks: one creator the private dictionary knows, one it does
// not; implicit VR, so the VRs come from the private dictionary.
Bytes privateFile();
// Public elements stored as UN, which read by the dictionary's VR (US or SS
// by Pixel Representation), a private one that stays UN, and UTF-8 text with
// a byte that does not decode beside a value separator.
Bytes storedAsUNFile();
// Three native frames of 2 x 2 bytes.
Bytes nativeFile();
// A defined-length top-level sequence before native pixel data.
Bytes sequenceAndPixelsFile();
// The sequence as the last element before the pixel data.
Bytes sequenceLastFile();
// Encapsulated: an empty offset table and fragments of 4, 6 and 2 bytes; one
// frame of them, or with `threeFrames` a Number of Frames of 3 (a fragment a
// frame).
Bytes encapsulatedFile(bool threeFrames);

// The scratch directory: test.dic, explicit.dcm, big.dcm, implicit.dcm,
// truncated.dcm (ends inside the private OB value), notdicom.txt,
// native.dcm, signed.dcm, unsigned.dcm, private.dcm, encapsulated.dcm,
// encapsulated_frames.dcm (three frames), stored_un.dcm, sequence_pixels.dcm, and
// batch/ (a.dcm, b.dcm, sub/c.dcm, sub/bad.dcm whose call raises,
// sub/zz.txt a text file).
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static std::filesystem::path dir() { return dir_->path(); }
    static TempDir* dir_;
};

}  // namespace support
