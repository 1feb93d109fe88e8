/*
 * Turns the command line's arguments into an Options value, or throws UsageError with a message
 * that names the option or rule at fault. parseOptions walks the arguments once, hands list, count
 * and tag texts to the small parsers above it, and checks combinations of options only after the
 * walk, so the order of options on the line does not affect those checks. hexTag is the single
 * judge of what a hexadecimal tag looks like: isKeyword and parseTag both rely on it, so that a
 * --tag text is taken as one or the other. The help text at the end describes the same options to
 * the user.
 */
#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace cli {
namespace {

// Strips spaces and tabs only, from both ends; inner ones stay. Text "  a b " has begin 2 and end
// 4, so three characters, "a b", come back.
std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    // Blank or empty text has no first character to keep; without this return, substr would be
    // given npos as its start and throw.
    if (begin == std::string::npos) return "";
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Reads an unsigned decimal number from 0 to max inclusive. The option name serves only the error
// messages.
std::uint64_t parseCount(const std::string& option, const std::string& text, std::uint64_t max) {
    // Checking for digits first matters because strtoull itself would skip leading blanks, accept
    // a sign and stop quietly at trailing text: "-1" would wrap to a huge value and "12x" would
    // read as 12.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(option + " wants a whole number, not '" + text + "'");
    }
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would otherwise reject a good number.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // Both tests are needed. With max at UINT64_MAX, 18446744073709551616 comes back clamped to
    // the largest value, which is not above max, and only ERANGE reveals it.
    if (errno == ERANGE || value > max) throw UsageError(option + " " + text + " is too large");
    return value;
}

}  // namespace

// Splits at commas and keeps the order and any repeats: "3, 1,3" gives 3, 1, 3. Numbers are read
// as doubles, and neither their range nor their being whole is checked here.
std::vector<double> parseFrameList(const std::string& text) {
    std::vector<double> frames;
    // Wholly blank text is an empty list, not an error, whereas a blank item among others, as in
    // "1,,2" or "1,", throws below.
    if (trim(text).empty()) return frames;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        // The last item has no comma after it, so npos as the length takes the rest of the text.
        // After a trailing comma, start equals the text's size, which substr allows and answers
        // with an empty string.
        std::string item = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        char* end = nullptr;
        // For an empty item strtod is not called and end stays null; the next test must therefore
        // ask item.empty() before it dereferences end.
        double value = item.empty() ? 0 : std::strtod(item.c_str(), &end);
        // end has to reach the terminator, so that "2x" is refused instead of being read as 2.
        if (item.empty() || *end != '\0') {
            throw UsageError("--frames wants numbers separated by commas, not '" + text + "'");
        }
        frames.push_back(value);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return frames;
}

// Decides whether a --tag text is a keyword: a letter first, then letters and digits only. The
// text is not trimmed, so one with blanks around it is not a keyword.
bool isKeyword(const std::string& text) {
    // The cast is required because isalpha is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    // Eight hexadecimal digits can also start with a letter and pass the tests above. The tag
    // reading wins: "FFFEE000" is a tag, not a keyword.
    return !hexTag(text);
}

// Reads GGGG,EEEE, the same in parentheses, or GGGGEEEE, with blanks allowed around the parts.
// Returns nullopt instead of throwing, so that isKeyword can use it as a plain test.
std::optional<std::uint32_t> hexTag(const std::string& text) {
    std::string t = trim(text);
    // The size test comes first because front and back are undefined on an empty string. One pair
    // of parentheses is removed, and the inside is trimmed again for text such as "( 0010,0010 )".
    if (t.size() >= 2 && t.front() == '(' && t.back() == ')') t = trim(t.substr(1, t.size() - 2));
    auto hex4 = [](const std::string& part, std::uint32_t& value) {
        // Exactly four hexadecimal digits are demanded before strtoul runs, since it would also
        // take a sign or an 0x prefix. Four digits also keep each part within 16 bits, which the
        // final shift depends on.
        if (part.size() != 4 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        value = static_cast<std::uint32_t>(std::strtoul(part.c_str(), nullptr, 16));
        return true;
    };
    std::uint32_t group = 0, element = 0;
    std::size_t comma = t.find(',');
    // Without a comma the size is tested first, so substr(4) is never reached with a shorter text,
    // where it could throw. With a comma, a second one ends up in the element part and makes hex4
    // fail.
    bool ok = comma == std::string::npos
                  ? t.size() == 8 && hex4(t.substr(0, 4), group) && hex4(t.substr(4), element)
                  : hex4(trim(t.substr(0, comma)), group) && hex4(trim(t.substr(comma + 1)), element);
    if (!ok) return std::nullopt;
    // The group fills the upper 16 bits and the element the lower: 7FE0,0010 becomes 0x7FE00010.
    return group << 16 | element;
}

// The throwing form of hexTag, for a --tag text that isKeyword has refused. Its message mentions
// keywords because text that is neither kind ends here too.
std::uint32_t parseTag(const std::string& text) {
    if (std::optional<std::uint32_t> tag = hexTag(text)) return *tag;
    throw UsageError("--tag wants GGGG,EEEE, (GGGG,EEEE) or GGGGEEEE in hexadecimal, or a keyword, not '" + text + "'");
}

// Where a single-valued option is repeated the later one wins, as with --json followed by --jsonl,
// while paths and --tag entries accumulate in the order given.
Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool onlyPaths = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" counts as a path, which the help text defines as standard input. Testing
        // onlyPaths first means that after "--" everything is a path, even "-r" or another "--".
        if (onlyPaths || argument.empty() || argument[0] != '-' || argument == "-") {
            options.paths.push_back(argument);
            continue;
        }
        if (argument == "--") {
            onlyPaths = true;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> attached;
        // Only long options are split, and at the first equals sign: "--out=a=b" gives the name
        // "--out" and the value "a=b". "-r=x" stays whole and ends as an unknown option.
        if (std::size_t equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            attached = argument.substr(equals + 1);
        }
        // Yields the attached value, or else consumes the next argument by advancing the loop's
        // own i. Call it at most once per option, or a second argument is swallowed. The next
        // argument is taken even if it starts with a dash, which lets "--out -" work.
        auto value = [&]() -> std::string {
            if (attached) return *attached;
            if (i + 1 >= arguments.size()) throw UsageError(name + " wants a value");
            return arguments[++i];
        };
        // Sets a switch and refuses an attached value, so "--pixels=no" is an error and does not
        // turn the switch on.
        auto flag = [&](bool& target) {
            if (attached) throw UsageError(name + " takes no value");
            target = true;
        };
        if (name == "--pixels") {
            flag(options.pixels);
        } else if (name == "--frames") {
            options.frames = parseFrameList(value());
        } else if (name == "--dict") {
            options.dictionary = value();
        } else if (name == "--machine-order") {
            std::string order = value();
            if (order != "L" && order != "B") throw UsageError("--machine-order wants L or B, not '" + order + "'");
            // The check above leaves only the one-letter texts "L" and "B", so the first character
            // is the whole value.
            options.machineOrder = order[0];
        } else if (name == "--json") {
            // The local on is thrown away; flag is called for its refusal of an attached value, as
            // in "--json=x". The --jsonl and --no-color branches do the same.
            bool on = false;
            flag(on);
            options.format = Format::json;
        } else if (name == "--jsonl") {
            bool on = false;
            flag(on);
            options.format = Format::jsonl;
        } else if (name == "--format") {
            std::string format = value();
            if (format == "tree") {
                options.format = Format::tree;
            } else if (format == "json") {
                options.format = Format::json;
            } else if (format == "jsonl") {
                options.format = Format::jsonl;
            } else if (format == "dicom-json") {
                options.format = Format::dicomJson;
            } else {
                throw UsageError("--format wants tree, json, jsonl or dicom-json, not '" + format + "'");
            }
        } else if (name == "--pretty") {
            flag(options.pretty);
        } else if (name == "--max-value-bytes") {
            options.maxValueBytes = parseCount(name, value(), UINT64_MAX);
        } else if (name == "--out") {
            options.outFile = value();
            // An empty name can come from "--out=" or from an empty argument, and is refused here
            // before any other work is done.
            if (options.outFile->empty()) throw UsageError("--out wants a file name");
        } else if (name == "-r" || name == "--recursive") {
            flag(options.recursive);
        } else if (name == "--tag") {
            std::string tag = value();
            // Keywords and numeric tags go to separate lists; a keyword is kept as text and is not
            // looked up here, so a misspelt one passes this step.
            if (isKeyword(tag)) {
                options.tagKeywords.push_back(tag);
            } else {
                options.tags.push_back(parseTag(tag));
            }
        } else if (name == "--depth") {
            // The limit of 2^30, 1073741824, keeps the number within a 32-bit int, so the cast
            // cannot change it.
            options.depth = static_cast<int>(parseCount(name, value(), 1u << 30));
        } else if (name == "--no-values") {
            flag(options.noValues);
        } else if (name == "--value") {
            flag(options.valuesOnly);
        } else if (name == "-q" || name == "--quiet") {
            flag(options.quiet);
        } else if (name == "--no-color") {
            bool on = false;
            flag(on);
            options.color = Color::never;
        } else if (name == "--color") {
            // Unlike the other options with a value, this one reads only an attached value.
            // Calling value() here would make "--color scan.dcm" consume the file name as its
            // setting.
            std::string when = attached ? *attached : "always";
            if (when == "auto") {
                options.color = Color::automatic;
            } else if (when == "always") {
                options.color = Color::always;
            } else if (when == "never") {
                options.color = Color::never;
            } else {
                throw UsageError("--color wants auto, always or never, not '" + when + "'");
            }
        } else if (name == "--strict") {
            flag(options.strict);
        } else if (name == "--all-files") {
            flag(options.allFiles);
        } else if (name == "--width") {
            options.width = static_cast<std::size_t>(parseCount(name, value(), 1u << 20));
        } else if (name == "-h" || name == "--help") {
            flag(options.help);
        } else if (name == "--version") {
            flag(options.version);
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    // Help and version skip the checks below, so they work without input files. An unknown option
    // or bad value anywhere on the line still throws, because the loop has already run to its end.
    if (options.help || options.version) return options;
    // True for every format except tree, dicomJson included; the checks that treat dicomJson
    // differently compare the format itself.
    bool json = options.format != Format::tree;
    // This looks at the final format, so "--format json --pretty" passes, and "--pretty --json
    // --jsonl" fails because the last format is jsonl.
    if (options.pretty && options.format != Format::json) throw UsageError("--pretty goes with --json only");
    if (options.maxValueBytes && (!json || options.format == Format::dicomJson)) {
        throw UsageError("--max-value-bytes goes with --json or --jsonl only");
    }
    if (json && (options.depth || options.noValues || options.width)) {
        throw UsageError("--depth, --no-values and --width shape the tree only, not JSON");
    }
    if (options.valuesOnly && (json || options.noValues || options.outFile)) {
        throw UsageError("--value prints values in place of the tree: not with JSON, --no-values or --out");
    }
    // A --tag of either kind is enough, so both lists must be empty for this to fail.
    if (options.valuesOnly && options.tags.empty() && options.tagKeywords.empty()) {
        throw UsageError("--value prints the values of the --tag elements: it wants --tag");
    }
    // Tested last, so a line with both a bad combination and no files reports the combination.
    if (options.paths.empty()) throw UsageError("no input files");
    return options;
}

// A raw string, so line breaks and columns appear just as typed, and a closing parenthesis
// directly followed by a double quote would end it early. Option names, accepted values and
// defaults are repeated here by hand: a change in parseOptions, such as what a bare --color means,
// needs the same change in this text.
const char* const helpText =
    R"(Usage: tagwalk [OPTION]... FILE|DIRECTORY...
  or:  tagwalk index SOURCE... [INDEX OPTION]...

Reads DICOM files through the tagwalk module, one call per file in one
process, and prints each file's elements and file description. A FILE of -
is standard input (copied to a temporary file first).

tagwalk index runs the Python package's index command (python3 -m tagwalk
index): one table row per file of an archive, as CSV, JSON lines or SQLite;
tagwalk index --help lists its options. (A file named index is read as
./index.)

Output (a readable tree by default):
  --json                one JSON object per file, on one line: both outputs of
                        the call, its warnings and console lines, or its error
  --pretty              with --json: indent the JSON over several lines
  --jsonl               like --json, never indented: one line per file
  --format FORMAT       dicom-json: the DICOM JSON model of each file's data
                        set instead, one object per line (keys GGGGEEEE,
                        decoded values, binary values as base64); tree, json
                        and jsonl: the tree, --json and --jsonl
  --max-value-bytes N   with --json/--jsonl: write a byte value longer than N
                        bytes as its SHA-256 digest instead of its hex
  --tag TAG             print only these elements and what they hold; TAG is
                        a keyword such as PatientName or the tag in
                        hexadecimal: GGGG,EEEE, (GGGG,EEEE) or GGGGEEEE
                        (repeatable; any nesting level in the tree, top-level
                        elements in the JSON)
  --value               with --tag: print only the values of those elements,
                        one value a line (a multi-valued element gives a line
                        per value, an empty one an empty line, a sequence
                        none); with several files each line starts with the
                        file's name and a tab
  --depth N             print nesting down to level N (0: top level only)
  --no-values           print structure only, without value previews
  --width N             cut lines to N columns (default: the terminal's
                        width on a terminal, else whole lines; 0: never cut)
  --color[=WHEN]        colour: auto (the default: on a terminal, unless
                        NO_COLOR is set or TERM is dumb), always, never;
                        --color alone is always
  --no-color            the same as --color=never
  -q, --quiet           no warning or console lines on standard error (errors,
                        the progress line and the summary stay)

What the module is asked:
  --pixels              read pixel data (7FE0,0010) too, as the last element;
                        top-level sequences of defined length stay raw bytes
  --frames LIST         pass these frame numbers, e.g. 1,3,5 (with --pixels,
                        only these frames are read); the tree, DICOM JSON and
                        --out show the frames as asked, in that order, repeats
                        included; --json the module's own selection
  --dict PATH           the data dictionary (default: the bundled one)
  --machine-order L|B   the machine byte order to pass (default: this
                        machine's)

Files:
  -r, --recursive       descend into subdirectories of DIRECTORY arguments
                        (without -r, only the files directly inside)
  --all-files           in DIRECTORY arguments, also report files that are
                        probably not DICOM (left out by default)
  --strict              exit non-zero unless every file is read without
                        warnings (see Exit status)
  --out FILE            write the pixels of the one input file to FILE
                        (implies --pixels), by FILE's extension: .png one
                        native frame as a picture (windowed where the file
                        has a window), .npy the native frames as a NumPy
                        array, .jpg .jpeg .j2k .jp2 .jpx .jls an encapsulated
                        frame's fragment bytes; any other name the pixel data
                        value as the call returned it. --frames picks the
                        frame. - is standard output, which then carries the
                        value alone. A regular FILE appears whole or not at
                        all; a symbolic link is followed, not replaced; a
                        character device or FIFO (a terminal) is written in
                        place; a directory, block device or socket is refused

  -h, --help            this text
  --version             the version

Every file ends in a verdict: read, read with warnings, probably not DICOM
(no DICM marker and a first group no data set starts with, or no element at
all), or error; the tree's last line and the JSON's "verdict" carry it.

Exit status: 0 when every call returned (warnings allowed), 1 when a call
raised an error (the other files are still read) or an output could not be
written, 2 for a usage error. With --strict also 3 when some file was read
with warnings, 4 when some file is probably not DICOM. Output to a closed
pipe ends the program at once (SIGPIPE, 141 in the shell).

Examples:
  tagwalk scan.dcm                     the tree of one file
  tagwalk --tag 0010,0010 scan.dcm     one element
  tagwalk --depth 0 --no-values scan.dcm
                                       top-level structure only
  tagwalk -r studies/                  every file below a directory
  tagwalk --format dicom-json scan.dcm
                                       the data set in the DICOM JSON model
  tagwalk --jsonl -r studies/ > all.jsonl
                                       one JSON line per file
  tagwalk --json --pretty --max-value-bytes 64 scan.dcm
                                       readable JSON, long values as digests
  tagwalk --pixels --frames 2,3 --out frames.raw multiframe.dcm
                                       frames 2 and 3 into a file
  tagwalk --frames 5 --out slice.png ct.dcm
                                       frame 5 as a picture
  tagwalk --strict --jsonl -r studies/ > all.jsonl || echo "not all clean"
                                       exit status 3 or 4 unless every file
                                       was read without warnings
  cat scan.dcm | tagwalk --tag PatientName -
                                       one element of standard input
  tagwalk --pixels --frames 1,3 multiframe.dcm
                                       the sizes of frames 1 and 3
  tagwalk --dict my.dic --machine-order B --width 0 --no-color scan.dcm
                                       another dictionary, the other byte
                                       order, whole lines, no colour
)";

}  // namespace cli
