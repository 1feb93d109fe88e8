// What a file came to: read, read with warnings, probably not DICOM, or
// an error; and the plain-word notes on paths the module takes by rule
// rather than by what it found in the file. docs/verdicts.md states the
// rules.
#pragma once

#include <string>
#include <vector>

#include "host/program/program.h"

namespace cli {

enum class Verdict { read, readWithWarnings, notDicom, error };

struct Assessment {
    Verdict verdict = Verdict::read;
    // Why a file is probably not DICOM; empty otherwise.
    std::string reason;
    // Notes on the encoding; `doubtful` counts the ones that say the
    // values shown are likely not the file's, which make the verdict
    // "read with warnings" like a module warning does.
    std::vector<std::string> notes;
    std::size_t doubtful = 0;
};

// `fileSize`: the size the call was given, to see a file that ends inside
// an element header (the module does not report those).
Assessment assess(const hst::CallResult& result, double fileSize);

const char* verdictText(Verdict verdict);

// The exit status --strict asks for, for the worst verdict of a run.
int strictStatus(Verdict worst);

}  // namespace cli
