// Calls the module through the host exactly as the command-line host does,
// reads both outputs into plain C++ values, and checks that a call left
// nothing behind.
//
//   Harness h;
//   Call c = h.parse({file.path()});
//   ASSERT_TRUE(c.ok) << describe(c.error);
//   EXPECT_EQ(outline(c.attrs), "(0010,0010) (0008,1110){(FFFE,E000){(0008,1150)}}");
//   EXPECT_TRUE(h.nothingLeft(c));
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/program/program.h"
#include "support/checks.h"

struct Attr;
struct DICOM;

namespace support {


// Appends `child` behind the last child of `parent`, for records built by
// hand (the readers keep the tail of each level instead).
void appendChild(Attr* parent, Attr* child);

// The dictionary that the build puts beside the programs.
std::string bundledDictionary();

// The arguments of one call, as the command-line host builds them.
struct Args {
    Args() = default;
    Args(std::string file) : path(std::move(file)) {}
    std::string path;
    std::optional<double> fileSize;  // default: the file's true size
    std::string machineOrder = "L";
    bool pixels = false;
    std::string dictionary = bundledDictionary();
    std::optional<std::vector<double>> frames;  // the sixth argument when set
};

// One element of an attribute struct array.
struct Attribute {
    unsigned group = 0;
    unsigned element = 0;
    std::string vr;
    double length = 0;
    std::string vm;
    std::string name;
    double location = 0;
    double isLittleEndian = 0;
    // Data: a struct array of children, or a uint8 array of value bytes.
    bool hasChildren = false;
    std::vector<Attribute> children;
    hvClassID dataClass = HV_CLASS_UNKNOWN;
    std::size_t dataRows = 0;
    std::size_t dataCols = 0;
    std::vector<std::uint8_t> data;

    std::string tag() const;  // "(gggg,eeee)"
    std::string dataText() const { return std::string(data.begin(), data.end()); }
};

// The file description struct.
struct FileInfo {
    std::string txfr;
    std::string endian;
    std::string vr;
    std::string machineOrder;
};

struct Call {
    bool ok = false;
    hst::Message error;
    std::vector<hst::Message> warnings;
    std::string console;
    // Read from the outputs when the call returned and the tree is shallow
    // enough to hold as nested vectors.
    bool converted = false;
    std::vector<Attribute> attrs;
    std::size_t attrRows = 0;
    std::size_t attrCols = 0;
    FileInfo info;
    hst::ArrayPtr outputs[2];
};

// "ravik::tagwalk::oddLength(\"FFFE\", \"E000\", 3)": texts quoted, numbers
// bare, so a test states an identifier and its typed inserts in one string.
std::string describe(const hst::Message& message);
std::vector<std::string> describeAll(const std::vector<hst::Message>& messages);
// Tags with children in braces: "(0008,1110){(FFFE,E000){(0010,0010)}}".
std::string outline(const std::vector<Attribute>& attrs);
// Depth of the deepest Data struct array (0 for a flat list), without
// recursion.
std::size_t nestingDepth(const hvArray* attrs);
// Reads an attribute struct array; fails the test for trees deeper than
// `maxDepth`.
std::vector<Attribute> readAttributeArray(const hvArray* attrs, std::size_t maxDepth = 200);

// Resident set size of this process, in kB, from /proc/self/status: now,
// and the peak since the last resetResidentPeak (false when the system
// cannot reset it).
long residentKilobytes();
long residentPeakKilobytes();
bool resetResidentPeak();

// For tests of internals, inside Harness::run: a DICOM record over `path`
// as the entry point makes one (file open for reading, true size, machine
// order "L"), named in registry.dicom so that an error releases it. Position it
// with streamSeek, the module's own. closeRecord releases it and clears the
// slot.
DICOM* openRecord(const std::string& path);
void closeRecord(DICOM* dicom);

class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // One call with arguments built like the command-line host's; the
    // outputs are read when the call returns (convert = false keeps them
    // raw, for trees too deep for nested vectors).
    Call parse(const Args& args, bool convert = true);
    // The arguments as parse builds them, for tests that change one.
    std::vector<hst::ArrayPtr> buildArguments(const Args& args) const;
    // A call with arguments the test built.
    Call parseWith(const std::vector<const hvArray*>& arguments, bool convert = true);
    // Module functions called directly, inside the host's call boundary.
    hst::CallResult run(const std::function<void()>& body);
    hst::Module& module() { return module_; }

    // After a call: destroys its outputs, then checks that no call-scoped
    // host block and no host array is alive, that the only persistent host
    // blocks and C-heap blocks are those of the cached dictionary, that the
    // per-call registry slots are clear and that the call left no file
    // descriptor open.
    ::testing::AssertionResult nothingLeft(Call& call);
    ::testing::AssertionResult nothingLeft(hst::CallResult& result);

private:
    DictionaryHolds dictionaryFootprint();
    void beginCall();
    ::testing::AssertionResult checkLeft();

    hst::Module module_;
    Before before_;
};

}  // namespace support
