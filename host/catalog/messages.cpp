// The message catalog: the identifier classes the module raises, each with
// its inserts in order and an English text that shows them.
#include "host/catalog/catalog.h"

#include <utility>

namespace msgkit {

// Fills in each message class by handing BaseMsgID an identifier, a template and a list of inserts
// built by textInsert and numberInsert. Nothing is formatted at construction; BaseMsgID::text()
// later walks the template and puts the inserts in. Identifiers repeat the qualified class name as
// a plain string, so renaming a class does not change what is reported. When a constructor's
// insert list changes order, the numbers in its template must change with it.
BaseMsgID::BaseMsgID(const char* identifier, const char* textTemplate, std::vector<Insert> inserts)
    : identifier_(identifier), template_(textTemplate), inserts_(std::move(inserts)) {}

BaseMsgID::~BaseMsgID() = default;

// %1 to %9 stand for the inserts in order; a number prints in decimal. A
// percent sign not followed by the number of an insert stands for itself.
std::string BaseMsgID::text() const {
    std::string out;
    // Only the template is scanned, never the inserted values, so a path that itself contains %1
    // is shown as it is.
    for (const char* p = template_; *p != '\0'; ++p) {
        // Reading p[1] stays in bounds: p[0] is not the terminator, so p[1] is at worst the
        // terminator, which fails the digit test. Only one digit is read, so %12 gives insert 1
        // followed by a 2, and %0 is left as text.
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            std::size_t index = static_cast<std::size_t>(p[1] - '1');
            // Inserts count from 1 in the template but from 0 in the vector. With two inserts, %2
            // gives index 1 and is replaced; %3 gives index 2, fails this test and falls through,
            // so the percent sign and then the 3 are copied as they stand.
            if (index < inserts_.size()) {
                const Insert& insert = inserts_[index];
                out += insert.isText ? insert.text : std::to_string(insert.number);
                // Steps onto the digit, and the loop's own increment then steps past it. Without
                // this the digit would be printed after the insert.
                ++p;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

}  // namespace msgkit

namespace {

// The unused number is set to 0, so code that looks at the inserts never meets an uninitialized
// value.
msgkit::Insert textInsert(const std::string& value) { return msgkit::Insert{true, value, 0}; }
msgkit::Insert numberInsert(std::int64_t value) { return msgkit::Insert{false, std::string(), value}; }

}  // namespace

namespace ravik {
namespace tagwalk {

// The template adds the final full stop, so a reason that ends in one would show two.
fileNotFound::fileNotFound(const std::string& path, const std::string& reason)
    : BaseMsgID("ravik::tagwalk::fileNotFound", "Unable to open file '%1': %2.",
                {textInsert(path), textInsert(reason)}) {}

// The kind stands in mid-sentence and needs its own article: "a directory" gives "is a directory,
// not a regular file".
notRegularFile::notRegularFile(const std::string& path, const std::string& kind)
    : BaseMsgID("ravik::tagwalk::notRegularFile", "'%1' is %2, not a regular file; only regular files are read.",
                {textInsert(path), textInsert(kind)}) {}

readFailed::readFailed(std::int64_t position, const std::string& reason)
    : BaseMsgID("ravik::tagwalk::readFailed", "Reading the file failed at file position %1: %2.",
                {numberInsert(position), textInsert(reason)}) {}

memoryAllocation::memoryAllocation(const std::string& operation)
    : BaseMsgID("ravik::tagwalk::memoryAllocation", "Out of memory in %1.", {textInsert(operation)}) {}

memAllocateAttr::memAllocateAttr()
    : BaseMsgID("ravik::tagwalk::memAllocateAttr", "Out of memory for an attribute record.", {}) {}

memAllocateAttrName::memAllocateAttrName()
    : BaseMsgID("ravik::tagwalk::memAllocateAttrName", "Out of memory for the name of an attribute.", {}) {}

memAllocateGrouping::memAllocateGrouping()
    : BaseMsgID("ravik::tagwalk::memAllocateGrouping", "Out of memory for a data dictionary.", {}) {}

// The template uses the inserts out of order: requested 8, position 100 and obtained 3 give "Read
// 3 of 8 requested bytes at file position 100."
shortImport::shortImport(std::int64_t requested, std::int64_t position, std::int64_t obtained)
    : BaseMsgID("ravik::tagwalk::shortImport", "Read %3 of %1 requested bytes at file position %2.",
                {numberInsert(requested), numberInsert(position), numberInsert(obtained)}) {}

freadError::freadError()
    : BaseMsgID("ravik::tagwalk::freadError",
                "Too many short reads: the file is truncated or cannot be read.", {}) {}

suspiciousFile::suspiciousFile()
    : BaseMsgID("ravik::tagwalk::suspiciousFile",
                "The file has no DICOM marker and does not start like a DICOM data set; reading it as "
                "little endian.",
                {}) {}

// Group and element are text, so the caller decides their digits and padding; only the length is
// formatted here, in decimal.
oddLength::oddLength(const std::string& group, const std::string& element, std::int64_t length)
    : BaseMsgID("ravik::tagwalk::oddLength", "Item (%1,%2) has the odd length %3.",
                {textInsert(group), textInsert(element), numberInsert(length)}) {}

tooManyOddLengths::tooManyOddLengths()
    : BaseMsgID("ravik::tagwalk::tooManyOddLengths",
                "Too many odd item lengths and short reads in encapsulated pixel data.", {}) {}

encapsulatedReadPastEOF::encapsulatedReadPastEOF()
    : BaseMsgID("ravik::tagwalk::encapsulatedReadPastEOF",
                "Encapsulated pixel data runs past the end of the file.", {}) {}

// The location is the third insert but appears first in the text, so readers of inserts() find it
// at index 2.
badEncapsulatedGroup::badEncapsulatedGroup(const std::string& group, const std::string& element,
                                           std::int64_t location)
    : BaseMsgID("ravik::tagwalk::badEncapsulatedGroup",
                "Expected an item of encapsulated pixel data at file position %3 but found (%1,%2).",
                {textInsert(group), textInsert(element), numberInsert(location)}) {}

fseekErrorItem::fseekErrorItem()
    : BaseMsgID("ravik::tagwalk::fseekErrorItem",
                "Unable to seek past an item of encapsulated pixel data.", {}) {}

addAttrsToItems::addAttrsToItems()
    : BaseMsgID("ravik::tagwalk::addAttrsToItems",
                "An attribute stands directly inside a sequence or undefined-length value instead of "
                "inside an item.",
                {}) {}

missingRequiredAttr::missingRequiredAttr(const std::string& group, const std::string& element)
    : BaseMsgID("ravik::tagwalk::missingRequiredAttr",
                "The attribute (%1,%2) needed to read the pixel data is missing.",
                {textInsert(group), textInsert(element)}) {}

// The numbers swap places in the text: position 4096 and count 16 read "16 empty elements
// (0000,0000) in a row from file position 4096".
emptyElements::emptyElements(std::int64_t position, std::int64_t count)
    : BaseMsgID("ravik::tagwalk::emptyElements",
                "%2 empty elements (0000,0000) in a row from file position %1: the rest of the file is not read.",
                {numberInsert(position), numberInsert(count)}) {}

}  // namespace tagwalk

namespace lexload {

dictionaryOpen::dictionaryOpen(const std::string& path, const std::string& reason)
    : BaseMsgID("ravik::lexload::dictionaryOpen", "Unable to open data dictionary '%1': %2.",
                {textInsert(path), textInsert(reason)}) {}

dictionaryRead::dictionaryRead(const std::string& path, const std::string& reason)
    : BaseMsgID("ravik::lexload::dictionaryRead", "Reading data dictionary '%1' failed: %2.",
                {textInsert(path), textInsert(reason)}) {}

// Obtained comes before size: 100 and 250 read "ended after 100 of the 250 bytes". Swapping the
// two would still compile, as both are 64-bit integers.
dictionaryTruncated::dictionaryTruncated(const std::string& path, std::int64_t obtained, std::int64_t size)
    : BaseMsgID("ravik::lexload::dictionaryTruncated",
                "Data dictionary '%1' ended after %2 of the %3 bytes it held when it was opened.",
                {textInsert(path), numberInsert(obtained), numberInsert(size)}) {}

// Both limits come from the caller, so the text follows the values passed in and holds no copy of
// them to keep in step.
dictionaryTooLarge::dictionaryTooLarge(const std::string& path, std::int64_t byteLimit, std::int64_t entryLimit)
    : BaseMsgID("ravik::lexload::dictionaryTooLarge",
                "Data dictionary '%1' is too large: a data dictionary may hold at most %2 bytes and make at most "
                "%3 entries.",
                {textInsert(path), numberInsert(byteLimit), numberInsert(entryLimit)}) {}

}  // namespace lexload

namespace pixfetch {

// With an empty insert list text() returns the template unchanged, so the message does not say
// which frame was requested.
invalidFrameNumber::invalidFrameNumber()
    : BaseMsgID("ravik::pixfetch::invalidFrameNumber",
                "A requested frame number is greater than the number of frames.", {}) {}

}  // namespace pixfetch
}  // namespace ravik
