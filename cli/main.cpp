// tagwalk: the command-line host. Loads the module once and calls it once
// per file, so that the module's dictionary cache serves a whole batch.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/dicom_json.h"
#include "cli/files.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/outfile.h"
#include "cli/picture.h"
#include "cli/out.h"
#include "cli/text.h"
#include "cli/tree.h"
#include "host/program/program.h"
#include "view/view.h"

#ifndef TAGWALK_VERSION
#define TAGWALK_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string executableDirectory() {
    char path[PATH_MAX];
    ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) return ".";
    path[size] = '\0';
    std::string text(path);
    std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash == 0 ? 1 : slash);
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Beside the program in a build tree; under lib/ and share/ when installed.
std::string firstExisting(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        if (exists(c)) return c;
    }
    return candidates.front();
}

char thisMachineOrder() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 'L' : 'B';
}

double fileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0;
}

std::size_t terminalWidth() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 120;
}

// Messages on standard error, coloured on a terminal.
struct Reporter {
    bool color;
    bool progressShown = false;

    void clearProgress() {
        if (progressShown) std::fputs("\r\x1b[K", stderr);
        progressShown = false;
    }
    // Paths and texts may hold anything a file name or a file can: escaped.
    void line(const char* kind, const char* colorCode, const std::string& file, const std::string& text) {
        clearProgress();
        std::string shownFile = cli::safeText(file), shownText = cli::safeText(text);
        if (color) {
            std::fprintf(stderr, "tagwalk: %s%s%s: %s: %s\n", colorCode, kind, "\x1b[0m", shownFile.c_str(),
                         shownText.c_str());
        } else {
            std::fprintf(stderr, "tagwalk: %s: %s: %s\n", kind, shownFile.c_str(), shownText.c_str());
        }
    }
    void message(const char* kind, const char* colorCode, const std::string& file, const hst::Message& m) {
        line(kind, colorCode, file, m.identifier + ": " + m.text);
    }
};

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
    std::snprintf(text, sizeof text, "%.1f MB/s", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
    return text;
}

std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Standard input as a file the module can open: copied to a temporary
// file that is unlinked at once, so that nothing is left behind however the
// program ends, and named through /proc.
std::optional<std::string> copyStandardInput(std::string& problem) {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory && *directory ? directory : "/tmp") + "/tagwalk-stdin-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        problem = "cannot make a temporary file in " + path.substr(0, path.rfind('/')) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    unlink(path.c_str());
    std::vector<char> buffer(1 << 20);
    while (true) {
        ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem = std::string("cannot read standard input: ") + std::strerror(errno);
            close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            ssize_t put = write(fd, buffer.data() + at, static_cast<std::size_t>(got - at));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                problem = std::string("cannot copy standard input to a temporary file: ") + std::strerror(errno);
                close(fd);
                return std::nullopt;
            }
            at += put;
        }
    }
    // Left open for the rest of the run: the file lives as long as it is.
    return "/proc/self/fd/" + std::to_string(fd);
}

int run(const cli::Options& options) {
    bool stdoutTerminal = isatty(STDOUT_FILENO) == 1;
    bool stderrTerminal = isatty(STDERR_FILENO) == 1;
    bool colorAllowed = options.color == cli::Color::automatic && !std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0) colorAllowed = false;
    bool always = options.color == cli::Color::always;
    Reporter reporter{always || (colorAllowed && stderrTerminal)};

    cli::Inputs inputs = cli::expandInputs(options.paths, options.recursive);
    bool failed = false;
    for (const cli::Inputs::Problem& problem : inputs.problems) {
        reporter.line("error", "\x1b[31m", problem.path, problem.text);
        failed = true;
    }
    for (const std::string& directory : inputs.empty) {
        std::fprintf(stderr, "tagwalk: %s: no files\n", cli::safeText(directory).c_str());
    }
    if (std::count(options.paths.begin(), options.paths.end(), "-") > 1) {
        std::fprintf(stderr, "tagwalk: standard input (-) can be read once only\n");
        return 2;
    }
    std::string standardInput;
    if (std::count(options.paths.begin(), options.paths.end(), "-") == 1) {
        std::string problem;
        std::optional<std::string> copy = copyStandardInput(problem);
        if (!copy) {
            reporter.line("error", "\x1b[31m", "-", problem);
            return 1;
        }
        standardInput = *copy;
    }
    // With --out -, standard output carries the picture alone.
    bool quiet = options.outFile && *options.outFile == "-";
    if (options.outFile && inputs.files.size() != 1) {
        std::fprintf(stderr, "tagwalk: --out wants exactly one input file, not %zu\n", inputs.files.size());
        return 2;
    }

    std::string directory = executableDirectory();
    std::string modulePath = firstExisting({directory + "/tagwalk.so", directory + "/../lib/tagwalk/tagwalk.so"});
    std::string dictionary = options.dictionary
                                 ? *options.dictionary
                                 : firstExisting({directory + "/share/tagwalk/dicom.dic",
                                                  directory + "/../share/tagwalk/dicom.dic"});
    char machine = options.machineOrder ? *options.machineOrder : thisMachineOrder();

    view::Keywords keywords;
    if (options.format == cli::Format::tree || options.format == cli::Format::dicomJson || !options.tagKeywords.empty()) {
        keywords.load(dictionary);
    }
    std::vector<std::uint32_t> tags = options.tags;
    for (const std::string& name : options.tagKeywords) {
        std::vector<std::uint32_t> named = keywords.tagsNamed(name);
        if (named.empty()) {
            std::fprintf(stderr, "tagwalk: --tag: no element is named %s in the dictionary %s\n",
                         cli::safeText(name).c_str(), cli::safeText(dictionary).c_str());
            return 2;
        }
        tags.insert(tags.end(), named.begin(), named.end());
    }

    cli::TreeOptions tree;
    tree.color = always || (colorAllowed && stdoutTerminal);
    tree.width = options.width ? *options.width : (stdoutTerminal ? terminalWidth() : 0);
    tree.values = !options.noValues;
    tree.maxDepth = options.depth;
    tree.tags.insert(tags.begin(), tags.end());
    tree.frameCount = options.frames ? options.frames->size() : 0;
    tree.machineLittle = thisMachineOrder() == 'L';
    cli::JsonOptions json;
    json.pretty = options.pretty;
    json.maxValueBytes = options.maxValueBytes;
    json.tags.insert(tags.begin(), tags.end());
    cli::DicomJsonOptions dicomJson;
    dicomJson.tags = json.tags;
    dicomJson.keywords = &keywords;

    std::optional<hst::Module> module;
    try {
        module.emplace(hst::Module::load(modulePath));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tagwalk: cannot load the module %s: %s\n", cli::safeText(modulePath).c_str(),
                     cli::safeText(error.what()).c_str());
        return 2;
    }

    bool pixels = options.pixels || options.outFile.has_value();
    hst::ArrayPtr machineArg = hst::makeString(std::string(1, machine));
    hst::ArrayPtr pixelArg = hst::makeLogical(pixels);
    hst::ArrayPtr dictionaryArg = hst::makeString(dictionary);
    hst::ArrayPtr framesArg;
    if (options.frames) framesArg = hst::makeDoubleRow(*options.frames);

    bool progress = stderrTerminal && inputs.files.size() > 1;
    bool headers = options.format == cli::Format::tree && inputs.files.size() > 1;
    std::size_t done = 0, errors = 0, warnings = 0, filesWithWarnings = 0, skipped = 0;
    std::size_t verdicts[4] = {};
    view::Verdict worst = view::Verdict::read;
    double bytes = 0;
    Clock::time_point start = Clock::now(), lastProgress = start;
    cli::Out out(stdout);

    for (std::size_t n = 0; n < inputs.files.size(); ++n) {
        const std::string& file = inputs.files[n];
        const std::string& source = file == "-" && !inputs.inDirectory[n] ? standardInput : file;
        double size = fileSize(source);
        // A file that runs out of memory (in the call, which reports it
        // as its error, or here, in the arguments or the writers) is
        // reported and counted, and the batch goes on with the next file.
        try {
            hst::ArrayPtr pathArg = hst::makeString(source);
            hst::ArrayPtr sizeArg = hst::makeDouble(size);
            std::vector<const hvArray*> arguments{pathArg.get(), sizeArg.get(), machineArg.get(), pixelArg.get(),
                                                  dictionaryArg.get()};
            if (framesArg) arguments.push_back(framesArg.get());
            {
                hst::CallResult result = module->call(arguments);
                view::Assessment assessment = view::assess(result, size);
                // Files of a directory that are probably not DICOM (a README,
                // an image) are left out unless asked for.
                bool skip = assessment.verdict == view::Verdict::notDicom && inputs.inDirectory[n] && !options.allFiles;
                if (skip) {
                    ++skipped;
                    bytes += size;
                } else {
                    if (quiet) {
                    } else if (options.format == cli::Format::tree) {
                        if (headers) {
                            if (done) out.put('\n');
                            out.put("==> " + cli::safeText(file) + " <==\n");
                        }
                        if (result.ok) {
                            cli::writeTree(out, result.outputs[0].get(), result.outputs[1].get(), keywords, tree,
                                           cli::shortReadsOf(result.warnings));
                        }
                        for (const std::string& note : assessment.notes) out.put("-- note: " + cli::safeText(note) + "\n");
                        std::string verdict = std::string("-- verdict: ") + view::verdictText(assessment.verdict);
                        if (!assessment.reason.empty()) verdict += " (" + cli::safeText(assessment.reason) + ")";
                        out.put(verdict + "\n");
                    } else if (options.format == cli::Format::dicomJson) {
                        if (result.ok) cli::writeDicomJson(out, result.outputs[0].get(), result.outputs[1].get(),
                                                       cli::shortReadsOf(result.warnings), dicomJson);
                    } else {
                        cli::writeCallJson(out, file, result, assessment, json);
                    }
                    // The file's messages follow its output also when both
                    // streams go to one place.
                    out.flush();
                    std::fflush(stdout);
                    if (quiet || options.format == cli::Format::tree || options.format == cli::Format::dicomJson) {
                        std::string_view console = result.console;
                        while (!console.empty()) {
                            std::size_t end = console.find('\n');
                            reporter.line("console", "\x1b[2m", file, std::string(console.substr(0, end)));
                            console.remove_prefix(end == std::string_view::npos ? console.size() : end + 1);
                        }
                        for (const hst::Message& w : result.warnings) reporter.message("warning", "\x1b[33m", file, w);
                        if (!result.ok) reporter.message("error", "\x1b[31m", file, result.error);
                    }
                    if (result.ok && options.outFile) {
                        std::string problem;
                        cli::Picture picture;
                        if (!cli::makePicture(result.outputs[0].get(), cli::pictureKindFor(*options.outFile),
                                              tree.frameCount, tree.machineLittle, picture, problem) ||
                            !cli::writeWhole(
                                *options.outFile,
                                {{picture.owned.data(), picture.owned.size()}, {picture.view, picture.size}}, problem)) {
                            reporter.line("error", "\x1b[31m", file, "--out: " + problem);
                            failed = true;
                        }
                    }
                    ++done;
                    bytes += size;
                    warnings += result.warnings.size();
                    if (!result.warnings.empty()) ++filesWithWarnings;
                    if (!result.ok) ++errors;
                    ++verdicts[static_cast<int>(assessment.verdict)];
                    if (assessment.verdict > worst) worst = assessment.verdict;
                }
            }
        } catch (const std::bad_alloc&) {
            out.flush();
            reporter.clearProgress();
            // Without allocating: memory is what ran out.
            std::fputs("tagwalk: error: ", stderr);
            std::fputs(file.c_str(), stderr);
            std::fputs(": out of memory\n", stderr);
            ++done;
            ++errors;
        } catch (const hst::HostError& error) {
            out.flush();
            reporter.clearProgress();
            std::fprintf(stderr, "tagwalk: error: %s: %s: %s\n", cli::safeText(file).c_str(),
                         error.message.identifier.c_str(), cli::safeText(error.message.text).c_str());
            ++done;
            ++errors;
        }
        Clock::time_point now = Clock::now();
        if (progress && (now - lastProgress > std::chrono::milliseconds(100) || done + skipped == inputs.files.size())) {
            double seconds = std::chrono::duration<double>(now - start).count();
            reporter.clearProgress();
            std::fprintf(stderr, "[%zu/%zu] %s, %s, %s", done + skipped, inputs.files.size(), rate(bytes, seconds).c_str(),
                         plural(warnings, "warning").c_str(), plural(errors, "error").c_str());
            std::fflush(stderr);
            reporter.progressShown = true;
            lastProgress = now;
        }
    }
    reporter.clearProgress();
    if (progress) {
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::string skips = skipped ? ", " + std::to_string(skipped) + " skipped as probably not DICOM" : "";
        std::fprintf(stderr,
                     "tagwalk: %s, %s in %.2f s (%s): %zu read, %zu read with warnings, %zu probably not DICOM, %s%s; "
                     "%s in %s\n",
                     plural(done + skipped, "file").c_str(), megabytes(bytes).c_str(), seconds,
                     rate(bytes, seconds).c_str(), verdicts[0], verdicts[1], verdicts[2],
                     plural(errors, "error").c_str(), skips.c_str(), plural(warnings, "warning").c_str(),
                     plural(filesWithWarnings, "file").c_str());
    }
    out.flush();
    bool outputFailed = out.failed() || std::fflush(stdout) != 0;
    if (outputFailed) std::fprintf(stderr, "tagwalk: cannot write the output\n");

    // The module's exit functions run here, after every output is gone.
    framesArg.reset();
    module->unload();
    if (errors || failed || outputFailed) return 1;
    return options.strict ? view::strictStatus(worst) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Output to a closed pipe ends the program at once (killed by SIGPIPE,
    // status 141 in the shell), also when the parent ignored the signal.
    std::signal(SIGPIPE, SIG_DFL);
    cli::Options options;
    try {
        options = cli::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const cli::UsageError& error) {
        std::fprintf(stderr, "tagwalk: %s (see tagwalk --help)\n", cli::safeText(error.what()).c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(cli::helpText, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tagwalk %s\n", TAGWALK_VERSION);
        return 0;
    }
    try {
        return run(options);
    } catch (const std::bad_alloc&) {
        std::fputs("tagwalk: out of memory\n", stderr);
        return 1;
    }
}
