// tagwalk: the command-line host. Loads the module once and calls it once
// per file, so that the module's dictionary cache serves a whole batch.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/dicom_json.h"
#include "cli/files.h"
#include "cli/index_command.h"
#include "cli/json.h"
#include "cli/layout.h"
#include "cli/options.h"
#include "cli/out.h"
#include "cli/outfile.h"
#include "cli/picture.h"
#include "cli/report.h"
#include "cli/text.h"
#include "cli/tree.h"
#include "host/program/program.h"
#include "view/view.h"

#ifndef TAGWALK_VERSION
#define TAGWALK_VERSION "unknown"
#endif

namespace {

// The byte at the lowest address of a 16-bit 1 is 1 on a little-endian machine and 0 on a
// big-endian one.
char thisMachineOrder() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 'L' : 'B';
}

// A double, since the size goes to the module as a double argument. It is 0 when stat fails. For
// standard input, stat follows the /proc name to the unlinked copy and gives the size of that.
double fileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0;
}

// A terminal that reports 0 columns also gets 120, because a width of 0 would mean that lines are
// never cut.
std::size_t terminalWidth() {
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 120;
}

// Which outputs are terminals, and which get colour.
struct Terminals {
    bool stdoutTerminal = false, stderrTerminal = false;
    bool stdoutColor = false, stderrColor = false;
};

Terminals detectTerminals(const cli::Options& options) {
    Terminals t;
    t.stdoutTerminal = isatty(STDOUT_FILENO) == 1;
    t.stderrTerminal = isatty(STDERR_FILENO) == 1;
    bool colorAllowed = options.color == cli::Color::automatic && !std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    if (term && std::strcmp(term, "dumb") == 0) colorAllowed = false;
    bool always = options.color == cli::Color::always;
    t.stdoutColor = always || (colorAllowed && t.stdoutTerminal);
    t.stderrColor = always || (colorAllowed && t.stderrTerminal);
    return t;
}

// What a run settles once, before its first file.
struct Setup {
    std::string modulePath, dictionary;
    char machine = 'L';
    view::Keywords keywords;
    cli::TreeOptions tree;
    std::optional<view::FrameRequest> frames;
    cli::JsonOptions json;
    cli::DicomJsonOptions dicomJson;
    // With --out -, standard output carries the picture alone.
    bool outputToStdout = false;
    bool headers = false;  // "==> file <==" lines before each tree
    // --value in a batch: each line starts with the file's name.
    bool valuesNamed = false;
};

// The dictionary, the keywords and the tags asked for (numbers, and
// keywords resolved by the dictionary), and the writers' options. False
// after a usage message when a keyword names nothing.
bool prepare(const cli::Options& options, const Terminals& terminals, std::size_t files, Setup& setup) {
    setup.modulePath = cli::modulePath();
    setup.dictionary = options.dictionary ? *options.dictionary : cli::bundledDictionary();
    setup.machine = options.machineOrder ? *options.machineOrder : thisMachineOrder();
    if (options.format == cli::Format::tree || options.format == cli::Format::dicomJson ||
        !options.tagKeywords.empty()) {
        setup.keywords.load(setup.dictionary);
    }
    std::vector<std::uint32_t> tags = options.tags;
    for (const std::string& name : options.tagKeywords) {
        std::vector<std::uint32_t> named = setup.keywords.tagsNamed(name);
        if (named.empty()) {
            std::fprintf(stderr, "tagwalk: --tag: no element is named %s in the dictionary %s\n",
                         cli::safeText(name).c_str(), cli::safeText(setup.dictionary).c_str());
            return false;
        }
        tags.insert(tags.end(), named.begin(), named.end());
    }

    cli::TreeOptions& tree = setup.tree;
    tree.color = terminals.stdoutColor;
    tree.width = options.width ? *options.width : (terminals.stdoutTerminal ? terminalWidth() : 0);
    tree.values = !options.noValues;
    tree.maxDepth = options.depth;
    tree.tags.insert(tags.begin(), tags.end());
    if (options.frames) setup.frames = view::requestFrames(*options.frames);
    tree.machineLittle = thisMachineOrder() == 'L';
    setup.json.pretty = options.pretty;
    setup.json.maxValueBytes = options.maxValueBytes;
    setup.json.tags.insert(tags.begin(), tags.end());
    setup.dicomJson.tags = setup.json.tags;
    setup.dicomJson.keywords = &setup.keywords;
    setup.dicomJson.machineLittle = tree.machineLittle;
    setup.outputToStdout = options.outFile && *options.outFile == "-";
    setup.headers = options.format == cli::Format::tree && files > 1 && !options.valuesOnly;
    setup.valuesNamed = options.valuesOnly && files > 1;
    return true;
}

// The arguments every call shares; the path and the size are the file's.
struct CallArguments {
    hst::ArrayPtr machine, pixels, dictionary, frames;

    // Without the pixel flag: the structure of a file whose defined-length
    // top-level sequences the flag returns as raw bytes.
    hst::ArrayPtr noPixels;

    CallArguments(const cli::Options& options, const Setup& setup) {
        machine = hst::makeString(std::string(1, setup.machine));
        pixels = hst::makeLogical(options.pixels || options.outFile.has_value());
        noPixels = hst::makeLogical(false);
        dictionary = hst::makeString(setup.dictionary);
        // --json shows the call given the frames as asked; the other outputs
        // give it the distinct frames in increasing order and arrange them.
        if (options.frames) {
            bool exact = options.format != cli::Format::tree && options.format != cli::Format::dicomJson &&
                         !options.outFile;
            frames = hst::makeDoubleRow(exact ? *options.frames : setup.frames->called);
        }
    }

    hst::CallResult call(hst::Module& module, const std::string& path, double size, bool withPixels = true) const {
        hst::ArrayPtr pathArg = hst::makeString(path);
        hst::ArrayPtr sizeArg = hst::makeDouble(size);
        std::vector<const hvArray*> arguments{pathArg.get(), sizeArg.get(), machine.get(),
                                              withPixels ? pixels.get() : noPixels.get(), dictionary.get()};
        if (frames) arguments.push_back(frames.get());
        return module.call(arguments);
    }
};

// One file's output in the format asked for: its tree (with its header in
// a batch, notes and verdict), its DICOM JSON, or its call as JSON.
void writeOutput(cli::Out& out, const cli::Options& options, const Setup& setup, const std::string& file,
                 bool first, const hst::CallResult& result, const view::Assessment& assessment,
                 const hst::CallResult* structure) {
    // With the pixel flag, the tree and DICOM JSON show the sequences of a
    // call without it, and the pixel data of this one.
    const hvArray* attributes = result.ok ? result.outputs[0].get() : nullptr;
    cli::TreeOptions tree = setup.tree;
    cli::DicomJsonOptions dicomJson = setup.dicomJson;
    if (setup.frames && result.ok) {
        tree.frames = dicomJson.frames = &*setup.frames;
        tree.framesInFile = cli::numberOfFrames(result.outputs[0].get());
    }
    if (structure && structure->ok && result.ok) {
        tree.pixelSource = dicomJson.pixelSource = attributes;
        attributes = structure->outputs[0].get();
    }
    if (setup.outputToStdout) return;
    if (options.valuesOnly) {
        if (result.ok) {
            cli::writeValues(out, result.outputs[0].get(), result.outputs[1].get(), setup.keywords, setup.tree,
                             cli::shortReadsOf(result.warnings), setup.valuesNamed ? cli::safeText(file) + "\t" : "");
        }
    } else if (options.format == cli::Format::tree) {
        if (setup.headers) {
            if (!first) out.put('\n');
            out.put("==> " + cli::safeText(file) + " <==\n");
        }
        if (result.ok) {
            cli::writeTree(out, attributes, result.outputs[1].get(), setup.keywords, tree,
                           cli::shortReadsOf(result.warnings));
        }
        for (const std::string& note : assessment.notes) out.put("-- note: " + cli::safeText(note) + "\n");
        std::string verdict = std::string("-- verdict: ") + view::verdictText(assessment.verdict);
        if (!assessment.reason.empty()) verdict += " (" + cli::safeText(assessment.reason) + ")";
        out.put(verdict + "\n");
    } else if (options.format == cli::Format::dicomJson) {
        if (result.ok) {
            cli::writeDicomJson(out, attributes, result.outputs[1].get(), cli::shortReadsOf(result.warnings),
                                dicomJson);
        }
    } else {
        cli::writeCallJson(out, file, result, assessment, setup.json);
    }
}

// --out: the pixels of the call in the form the target's name asks for.
bool writePicture(cli::Reporter& reporter, const std::string& target, const Setup& setup, const std::string& file,
                  const hst::CallResult& result) {
    std::string problem;
    cli::Picture picture;
    if (cli::makePicture(result.outputs[0].get(), cli::pictureKindFor(target), setup.frames ? &*setup.frames : nullptr,
                         setup.tree.machineLittle, picture, problem) &&
        cli::writeWhole(target, {{picture.owned.data(), picture.owned.size()}, {picture.view, picture.size}},
                        problem)) {
        return true;
    }
    reporter.line("error", cli::colorError, file, "--out: " + problem);
    return false;
}

// Reads one file and writes what it gave. False when something besides the
// call failed (--out).
bool readOneFile(hst::Module& module, const CallArguments& arguments, const cli::Options& options, const Setup& setup,
                 const std::string& file, const std::string& source, bool inDirectory, cli::Out& out,
                 cli::Reporter& reporter, cli::Tally& tally) {
    double size = fileSize(source);
    hst::CallResult result = arguments.call(module, source, size);
    view::Assessment assessment = view::assess(result, size);
    // Files of a directory that are probably not DICOM (a README, an image)
    // are left out unless asked for.
    if (assessment.verdict == view::Verdict::notDicom && inDirectory && !options.allFiles) {
        tally.countSkipped(size);
        return true;
    }
    // A second call, without the pixel flag, where the flag turned sequences into bytes.
    std::optional<hst::CallResult> structure;
    bool friendly = (options.format == cli::Format::tree || options.format == cli::Format::dicomJson) &&
                    !options.valuesOnly && !setup.outputToStdout;
    if (friendly && options.pixels && result.ok && view::hasRawSequences(result.outputs[0].get())) {
        structure = arguments.call(module, source, size, false);
    }
    writeOutput(out, options, setup, file, tally.done == 0, result, assessment, structure ? &*structure : nullptr);
    // A frame asked that the file does not have is named, never shown as
    // an empty fragment.
    std::string missingFrame;
    if (setup.frames && result.ok && friendly && !options.outFile) {
        missingFrame = view::missingFrame(*setup.frames, cli::numberOfFrames(result.outputs[0].get()));
    }
    // The file's messages follow its output also when both streams go to
    // one place.
    out.flush();
    std::fflush(stdout);
    if (setup.outputToStdout || options.format == cli::Format::tree || options.format == cli::Format::dicomJson) {
        reporter.callMessages(file, result);
    }
    if (!missingFrame.empty()) reporter.line("error", cli::colorError, file, "--frames: " + missingFrame);
    bool ok = missingFrame.empty() &&
              (!(result.ok && options.outFile) || writePicture(reporter, *options.outFile, setup, file, result));
    tally.countCall(result, assessment, size);
    return ok;
}

// The files to read, and standard input copied where it is one of them.
// A status to end with when the arguments cannot be read so; `failed` when
// a directory could not be read.
std::optional<int> gatherInputs(const cli::Options& options, cli::Reporter& reporter, cli::Inputs& inputs,
                                std::string& standardInput, bool& failed) {
    inputs = cli::expandInputs(options.paths, options.recursive);
    for (const cli::Inputs::Problem& problem : inputs.problems) {
        reporter.line("error", cli::colorError, problem.path, problem.text);
        failed = true;
    }
    for (const std::string& directory : inputs.empty) {
        std::fprintf(stderr, "tagwalk: %s: no files\n", cli::safeText(directory).c_str());
    }
    std::ptrdiff_t dashes = std::count(options.paths.begin(), options.paths.end(), "-");
    if (dashes > 1) {
        std::fprintf(stderr, "tagwalk: standard input (-) can be read once only\n");
        return 2;
    }
    if (dashes == 1) {
        std::string problem;
        std::optional<std::string> copy = cli::copyStandardInput(problem);
        if (!copy) {
            reporter.line("error", cli::colorError, "-", problem);
            return 1;
        }
        standardInput = *copy;
    }
    if (options.outFile && inputs.files.size() != 1) {
        std::fprintf(stderr, "tagwalk: --out wants exactly one input file, not %zu\n", inputs.files.size());
        return 2;
    }
    return std::nullopt;
}

// Every file in turn. A file that runs out of memory (in the call, which
// reports it as its error, or here, in the arguments or the writers) is
// reported and counted, and the batch goes on with the next file. False
// when something besides a call failed.
bool readAll(hst::Module& module, const cli::Options& options, const Setup& setup, const cli::Inputs& inputs,
             const std::string& standardInput, bool progress, cli::Out& out, cli::Reporter& reporter,
             cli::Tally& tally) {
    CallArguments arguments(options, setup);
    bool ok = true;
    for (std::size_t n = 0; n < inputs.files.size(); ++n) {
        const std::string& file = inputs.files[n];
        const std::string& source = file == "-" && !inputs.inDirectory[n] ? standardInput : file;
        try {
            if (!readOneFile(module, arguments, options, setup, file, source, inputs.inDirectory[n], out, reporter,
                             tally)) {
                ok = false;
            }
        } catch (const std::bad_alloc&) {
            out.flush();
            reporter.clearProgress();
            // Without allocating: memory is what ran out.
            std::fputs("tagwalk: error: ", stderr);
            std::fputs(file.c_str(), stderr);
            std::fputs(": out of memory\n", stderr);
            tally.countFailure();
        } catch (const hst::HostError& error) {
            out.flush();
            reporter.clearProgress();
            std::fprintf(stderr, "tagwalk: error: %s: %s: %s\n", cli::safeText(file).c_str(),
                         error.message.identifier.c_str(), cli::safeText(error.message.text).c_str());
            tally.countFailure();
        }
        if (progress) tally.showProgress(reporter);
    }
    return ok;
}

int run(const cli::Options& options) {
    Terminals terminals = detectTerminals(options);
    cli::Reporter reporter{terminals.stderrColor, options.quiet};
    cli::Inputs inputs;
    std::string standardInput;
    bool failed = false;
    if (std::optional<int> status = gatherInputs(options, reporter, inputs, standardInput, failed)) return *status;
    Setup setup;
    if (!prepare(options, terminals, inputs.files.size(), setup)) return 2;

    std::optional<hst::Module> module;
    try {
        module.emplace(hst::Module::load(setup.modulePath));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tagwalk: cannot load the module %s: %s\n", cli::safeText(setup.modulePath).c_str(),
                     cli::safeText(error.what()).c_str());
        return 2;
    }
    bool progress = terminals.stderrTerminal && inputs.files.size() > 1;
    cli::Tally tally;
    tally.files = inputs.files.size();
    cli::Out out(stdout);
    if (!readAll(*module, options, setup, inputs, standardInput, progress, out, reporter, tally)) failed = true;
    reporter.clearProgress();
    if (progress) tally.showSummary();
    out.flush();
    bool outputFailed = out.failed() || std::fflush(stdout) != 0;
    if (outputFailed) std::fprintf(stderr, "tagwalk: cannot write the output\n");

    // The module's exit functions run here, after every output is gone.
    module->unload();
    if (tally.errors || failed || outputFailed) return 1;
    return options.strict ? view::strictStatus(tally.worst) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Output to a closed pipe ends the program at once (killed by SIGPIPE,
    // status 141 in the shell), also when the parent ignored the signal.
    std::signal(SIGPIPE, SIG_DFL);
    // The index of an archive is the Python package's command.
    if (argc > 1 && std::strcmp(argv[1], "index") == 0) {
        return cli::runIndexCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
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
