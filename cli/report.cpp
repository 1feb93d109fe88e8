/*
 * Formats what a run says on standard error and keeps the counts behind it. Messages go through
 * Reporter::line, which wipes a progress line still showing and escapes file name and text.
 * Tally's count functions feed the progress line and the summary. The progress line ends without a
 * newline, so progressShown tells the next writer to clear it; showSummary clears nothing itself,
 * so call clearProgress before it.
 */
#include "cli/report.h"

#include <cstdio>
#include <string_view>

#include "cli/text.h"

namespace cli {

const char* const colorError = "\x1b[31m";
const char* const colorWarning = "\x1b[33m";
const char* const colorConsole = "\x1b[2m";

namespace {

// Units are decimal and switch at 100,000 bytes: 99,000 gives "99.0 kB", 300,000 gives "0.3 MB".
std::string megabytes(double bytes) {
    char text[32];
    if (bytes < 1e5) {
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    }
    return text;
}

std::string rate(double bytes, double seconds) {
    char text[32];
    // No time elapsed gives 0.0, not a division by zero.
    std::snprintf(text, sizeof text, "%.1f MB/s", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
    return text;
}

std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

void Reporter::clearProgress() {
    // The carriage return goes back to the first column; the escape then erases to the end of the
    // line.
    if (progressShown) std::fputs("\r\x1b[K", stderr);
    progressShown = false;
}

void Reporter::line(const char* kind, const char* colorCode, const std::string& file, const std::string& text) {
    clearProgress();
    std::string shownFile = safeText(file), shownText = safeText(text);
    if (color) {
        std::fprintf(stderr, "tagwalk: %s%s%s: %s: %s\n", colorCode, kind, "\x1b[0m", shownFile.c_str(),
                     shownText.c_str());
    } else {
        std::fprintf(stderr, "tagwalk: %s: %s: %s\n", kind, shownFile.c_str(), shownText.c_str());
    }
}

void Reporter::message(const char* kind, const char* colorCode, const std::string& file, const hst::Message& m) {
    line(kind, colorCode, file, m.identifier + ": " + m.text);
}

void Reporter::callMessages(const std::string& file, const hst::CallResult& result) {
    if (quiet) {
        if (!result.ok) message("error", colorError, file, result.error);
        return;
    }
    std::string_view console = result.console;
    while (!console.empty()) {
        std::size_t end = console.find('\n');
        line("console", colorConsole, file, std::string(console.substr(0, end)));
        // With no line feed left, npos + 1 would wrap to 0 and the loop would never end, so the
        // rest is removed whole. "a\nb\n" gives two lines, not a third empty one.
        console.remove_prefix(end == std::string_view::npos ? console.size() : end + 1);
    }
    for (const hst::Message& w : result.warnings) message("warning", colorWarning, file, w);
    if (!result.ok) message("error", colorError, file, result.error);
}

void Tally::countCall(const hst::CallResult& result, const view::Assessment& assessment, double size) {
    ++done;
    bytes += size;
    warnings += result.warnings.size();
    if (!result.warnings.empty()) ++filesWithWarnings;
    if (!result.ok) ++errors;
    // The verdict's number is the index, so it must stay below 4; showSummary prints 0, 1 and 2 by
    // position.
    ++verdicts[static_cast<int>(assessment.verdict)];
    // Relies on the enumerators running from best to worst.
    if (assessment.verdict > worst) worst = assessment.verdict;
}

void Tally::countSkipped(double size) {
    ++skipped;
    bytes += size;
}

// Adds no bytes or verdict, so the verdict counts can sum to less than done.
void Tally::countFailure() {
    ++done;
    ++errors;
}

void Tally::showProgress(Reporter& reporter) {
    Clock::time_point now = Clock::now();
    // The last file gets past the 100 ms limit, so the line ends on the full count.
    if (now - lastProgress <= std::chrono::milliseconds(100) && done + skipped != files) return;
    double seconds = std::chrono::duration<double>(now - start).count();
    reporter.clearProgress();
    std::fprintf(stderr, "[%zu/%zu] %s, %s, %s", done + skipped, files, rate(bytes, seconds).c_str(),
                 plural(warnings, "warning").c_str(), plural(errors, "error").c_str());
    std::fflush(stderr);
    reporter.progressShown = true;
    lastProgress = now;
}

void Tally::showSummary() const {
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::string skips = skipped ? ", " + std::to_string(skipped) + " skipped as probably not DICOM" : "";
    std::fprintf(stderr,
                 "tagwalk: %s, %s in %.2f s (%s): %zu read, %zu read with warnings, %zu probably not DICOM, %s%s; "
                 "%s in %s\n",
                 plural(done + skipped, "file").c_str(), megabytes(bytes).c_str(), seconds,
                 rate(bytes, seconds).c_str(), verdicts[0], verdicts[1], verdicts[2], plural(errors, "error").c_str(),
                 skips.c_str(), plural(warnings, "warning").c_str(), plural(filesWithWarnings, "file").c_str());
}

}  // namespace cli
