// What the benchmark's readers share: the cases, one reader's outcome of a
// run, and the readers the peers' files add when their libraries are
// installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Range {
    std::uint64_t offset;
    std::uint64_t length;
};

struct Tag {
    std::uint16_t group;
    std::uint16_t element;
};

enum class Kind {
    header,        // walk up to the pixel data (pixel flag off)
    pixelsWhole,   // every element, the pixel data value whole
    pixelsFrames,  // every element, a few frames of the pixel data
    lookup,        // dictionary lookups of `tags`, once each
};

struct Case {
    std::string name;
    std::string group;  // what the table summarises over: "real-header", "header", ...
    std::string path;
    Kind kind = Kind::header;
    std::vector<double> frames;  // 1-based
    std::vector<Range> ranges;   // the bytes of those frames, for the floor
    std::uint64_t fileBytes = 0;
    std::uint64_t elements = 0;  // data elements in the file (sequences included), when known
    std::uint64_t headers = 0;   // element headers (items and delimiters too), when known
    std::vector<Tag> tags;
};

struct Outcome {
    bool ok = true;
    std::string note;          // why not ok, or what is worth knowing
    std::uint64_t sink = 0;    // keeps the compiler from dropping the work
    std::uint64_t visited = 0;  // what the reader visited, in its own count
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual const char* name() const = 0;
    virtual bool handles(const Case& c) const = 0;
    virtual Outcome run(const Case& c) = 0;
};

// The peers, present when their libraries were found at configure time.
std::unique_ptr<Reader> makeDcmtkReader();
std::unique_ptr<Reader> makeGdcmReader();
// Seconds of DCMTK's first dictionary access in this process; negative when
// DCMTK is not built in.
double dcmtkFirstDictionaryAccess();
// Seconds of DCMTK's first loadFile (and walk) of `path` in this process.
double dcmtkFirstRead(const std::string& path);

}  // namespace bench
