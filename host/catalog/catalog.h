// The message catalog: the identifiers a module raises errors and warnings
// with, each with its inserts and an English text made from a template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace msgkit {

// Pairs a fixed identifier with a list of typed values and turns them into readable text only when
// text() is called. Each message is a class of its own whose constructor takes that message's
// values and passes them to BaseMsgID, which holds all the state, so code that reports a message
// needs only a BaseMsgID reference. An insert's place in the vector is its number in the template,
// so the order of inserts is part of each message's contract.
struct Insert {
    // Tells which member counts: text when true, number when false. BaseMsgID::text() reads only
    // that one.
    bool isText;
    std::string text;
    std::int64_t number;
};

// A message identifier with its inserts. The text is made from a template in
// which %1, %2, ... stand for the inserts in order.
class BaseMsgID {
public:
    // The list is taken by value so that it can be moved into the object. The template must not be
    // null, because text() reads it without a check.
    BaseMsgID(const char* identifier, const char* textTemplate, std::vector<Insert> inserts);
    // Virtual so that a message can be destroyed through a BaseMsgID pointer. Declaring it also
    // suppresses the implicit move operations, so moving a message copies its strings.
    virtual ~BaseMsgID();
    const std::string& identifier() const { return identifier_; }
    const std::vector<Insert>& inserts() const { return inserts_; }
    std::string text() const;

private:
    std::string identifier_;
    // Not owned and not copied, unlike identifier_: the characters must outlive the object and its
    // copies, as string literals do.
    const char* template_;
    std::vector<Insert> inserts_;
};

}  // namespace msgkit

namespace ravik {
namespace tagwalk {
class fileNotFound : public msgkit::BaseMsgID {
public:
    fileNotFound(const std::string& path, const std::string& reason);
};
class notRegularFile : public msgkit::BaseMsgID {
public:
    notRegularFile(const std::string& path, const std::string& kind);
};
class readFailed : public msgkit::BaseMsgID {
public:
    readFailed(std::int64_t position, const std::string& reason);
};
class memoryAllocation : public msgkit::BaseMsgID { public: explicit memoryAllocation(const std::string& operation); };
class memAllocateAttr : public msgkit::BaseMsgID { public: memAllocateAttr(); };
class memAllocateAttrName : public msgkit::BaseMsgID { public: memAllocateAttrName(); };
class memAllocateGrouping : public msgkit::BaseMsgID { public: memAllocateGrouping(); };
class shortImport : public msgkit::BaseMsgID {
public:
    shortImport(std::int64_t requested, std::int64_t position, std::int64_t obtained);
};
class freadError : public msgkit::BaseMsgID { public: freadError(); };
class suspiciousFile : public msgkit::BaseMsgID { public: suspiciousFile(); };
class oddLength : public msgkit::BaseMsgID {
public:
    oddLength(const std::string& group, const std::string& element, std::int64_t length);
};
class tooManyOddLengths : public msgkit::BaseMsgID { public: tooManyOddLengths(); };
class encapsulatedReadPastEOF : public msgkit::BaseMsgID { public: encapsulatedReadPastEOF(); };
class badEncapsulatedGroup : public msgkit::BaseMsgID {
public:
    badEncapsulatedGroup(const std::string& group, const std::string& element, std::int64_t location);
};
class fseekErrorItem : public msgkit::BaseMsgID { public: fseekErrorItem(); };
class addAttrsToItems : public msgkit::BaseMsgID { public: addAttrsToItems(); };
class missingRequiredAttr : public msgkit::BaseMsgID {
public:
    missingRequiredAttr(const std::string& group, const std::string& element);
};
class emptyElements : public msgkit::BaseMsgID {
public:
    // Position comes first here, although the text shows the count first.
    emptyElements(std::int64_t position, std::int64_t count);
};
}  // namespace tagwalk
namespace lexload {
class dictionaryOpen : public msgkit::BaseMsgID {
public:
    dictionaryOpen(const std::string& path, const std::string& reason);
};
class dictionaryRead : public msgkit::BaseMsgID {
public:
    dictionaryRead(const std::string& path, const std::string& reason);
};
class dictionaryTruncated : public msgkit::BaseMsgID {
public:
    dictionaryTruncated(const std::string& path, std::int64_t obtained, std::int64_t size);
};
class dictionaryTooLarge : public msgkit::BaseMsgID {
public:
    dictionaryTooLarge(const std::string& path, std::int64_t byteLimit, std::int64_t entryLimit);
};
}  // namespace lexload
namespace pixfetch {
class invalidFrameNumber : public msgkit::BaseMsgID { public: invalidFrameNumber(); };
}  // namespace pixfetch
}  // namespace ravik
