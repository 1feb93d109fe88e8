// What a run says on standard error: message lines (coloured on a
// terminal), the progress line of a batch on a terminal, and its summary.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "host/program/program.h"
#include "view/view.h"

namespace cli {

struct Reporter {
    bool color = false;
    bool quiet = false;  // --quiet: no warning or console lines
    bool progressShown = false;

    // Clears the progress line, if one is shown, before other text.
    void clearProgress();
    // "tagwalk: KIND: FILE: TEXT"; the file and the text may hold anything
    // a file name or a file can, so both are escaped.
    void line(const char* kind, const char* colorCode, const std::string& file, const std::string& text);
    void message(const char* kind, const char* colorCode, const std::string& file, const hst::Message& m);
    // A call's console lines, its warnings and its error, in that order
    // (the error alone when quiet).
    void callMessages(const std::string& file, const hst::CallResult& result);
};

extern const char* const colorError;
extern const char* const colorWarning;
extern const char* const colorConsole;

// The counts of a batch, for its progress line and its summary.
struct Tally {
    using Clock = std::chrono::steady_clock;

    std::size_t files = 0;  // in the batch
    std::size_t done = 0, errors = 0, warnings = 0, filesWithWarnings = 0, skipped = 0;
    std::size_t verdicts[4] = {};
    view::Verdict worst = view::Verdict::read;
    double bytes = 0;
    Clock::time_point start = Clock::now(), lastProgress = start;

    void countCall(const hst::CallResult& result, const view::Assessment& assessment, double size);
    void countSkipped(double size);
    // A file whose call or output failed outside the call (out of memory,
    // a host error).
    void countFailure();
    // The progress line, at most every 100 ms and once at the end.
    void showProgress(Reporter& reporter);
    void showSummary() const;
};

}  // namespace cli
