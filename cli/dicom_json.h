// The DICOM JSON model of a call's elements: one object per file, keyed by
// "GGGGEEEE", with "vr" and "Value" (decoded values), "InlineBinary"
// (base64) for binary VRs, person names as Alphabetic/Ideographic/Phonetic
// groups, sequences as arrays of item objects. The file meta information
// (group 0002) is not part of the data set and is left out.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "cli/json.h"
#include "cli/out.h"
#include "host/program/program.h"
#include "view/view.h"

namespace cli {

struct DicomJsonOptions {
    // Top-level elements to write (group << 16 | element); empty: all.
    std::unordered_set<std::uint32_t> tags;
    // The dictionary, for the VR of a public element stored as UN; none:
    // such elements stay UN.
    const view::Keywords* keywords = nullptr;
    // The call with the pixel flag, whose pixel data is written, when the
    // attributes are those of a call without it (sequences kept).
    const hvArray* pixelSource = nullptr;
    // --frames: the pixel data holds the frames as asked (the call having
    // been given their distinct numbers in increasing order); left out when
    // the file lacks one of them.
    const view::FrameRequest* frames = nullptr;
    bool machineLittle = true;
};

// One object on one line, followed by a line feed. A value whose read came
// short (by `shortReads`, from the call's warnings) is written as the bytes
// the file holds, without the zeros the module filled in behind them.
void writeDicomJson(Out& out, const hvArray* attributes, const hvArray* description, const ShortReads& shortReads,
                    const DicomJsonOptions& options);

// A JSON string of UTF-8 text: valid UTF-8 as it is, any byte that is not
// UTF-8 as the Latin-1 character of that value, and whatever acts on a
// terminal (actsOnTerminal: controls, bidirectional controls, the line and
// paragraph separators) as a \u escape.
void writeUtf8JsonString(Out& out, std::string_view text);

}  // namespace cli
