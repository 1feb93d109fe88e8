// The tagwalk program as a user runs it: fixture files in a scratch
// directory, whole outputs compared with the transcripts in expected/.
// TAGWALK_UPDATE_EXPECTED=1 rewrites the transcripts instead (read every
// changed one before committing it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <png.h>

#include "cli/sha256.h"
#include "support/fixture.h"

namespace {

namespace fs = std::filesystem;
using support::Bytes;
using support::Order;
using support::VRMode;
using support::undefined;

// Starts the built program in child processes and checks its two output streams, its exit status
// and the files it writes. Builder functions compose small DICOM files byte by byte; CliTest
// writes them into a scratch directory once per suite, and runIn starts the program there with
// pipes or pseudo-terminals and collects an Outcome. Transcripts compares whole outcomes with
// stored text, while the other tests look for single properties. The scratch directory is shared
// by the tests of a suite, so a test that adds files the others could notice works in its own
// subdirectory or removes them.
const char* const program = TAGWALK_BINARY_DIR "/tagwalk";
// This lies in the source tree, not the build tree, so rewritten transcripts land where they are
// kept under version control.
const fs::path expectedDir = fs::path(TAGWALK_SOURCE_DIR) / "tests/cli/expected";

// What the program finds at the other end of an output. The tests below expect colour, cutting to
// the window's width, progress and summary on a terminal, and none of these on a pipe unless an
// option asks for them.
enum class Channel { pipe, terminal };

// What one run left behind. The status stays -1 when the channels could not be made and no child
// was started; for a child killed by a signal it is 128 plus the signal's number, as a shell
// reports it.
struct Outcome {
    int status = -1;
    std::string out, err;
};

struct RunOptions {
    Channel out = Channel::pipe;
    Channel err = Channel::pipe;
    // This is the width given to the pseudo-terminals; it has no effect on an output that is a
    // pipe.
    unsigned short columns = 80;
    // By default runIn removes NO_COLOR from the child's environment, so that the setting of
    // whoever runs the tests cannot change the results. A test about the variable itself sets this
    // to true.
    bool keepNoColor = false;
    bool merged = false;  // standard error to the pipe of standard output, as 2>&1
    std::string input;    // written to standard input (else /dev/null)
};

// Runs tagwalk in `dir` with each output on a pipe or on a pseudo-terminal
// of its own.
Outcome runIn(const fs::path& dir, const std::vector<std::string>& args, RunOptions options = {}) {
    // In both pairs index 0 is the end the parent reads and index 1 the end the child writes. For
    // a terminal these are the master and the slave of openpty, which lets the code below treat
    // both kinds alike.
    int outFds[2], errFds[2];
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = options.columns;
    auto open = [&](Channel c, int fds[2]) {
        if (c == Channel::terminal) return openpty(&fds[0], &fds[1], nullptr, nullptr, &size) == 0;
        return pipe(fds) == 0;
    };
    // The value -1 marks that there is no input pipe; the later tests for inFds[0] >= 0, in the
    // child and in the parent, rely on it.
    int inFds[2] = {-1, -1};
    pid_t writer = -1;
    if (!options.input.empty() && pipe(inFds) != 0) {
        ADD_FAILURE() << "cannot make the input pipe";
        return {};
    }
    if (!open(options.out, outFds) || !open(options.err, errFds)) {
        ADD_FAILURE() << "cannot make the output channels";
        return {};
    }
    pid_t child = fork();
    // The child leaves through _exit on failure, never through a return or exit, because it is a
    // copy of the test process: otherwise it would run the rest of the tests or flush the buffers
    // it inherited a second time.
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(outFds[1], STDOUT_FILENO);
        // With merged set, nothing holds the writing end of the error pair after the child has
        // closed the originals. The parent then reads end of file on it and run.err stays empty.
        dup2(options.merged ? outFds[1] : errFds[1], STDERR_FILENO);
        for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1]}) close(fd);
        if (inFds[0] >= 0) {
            dup2(inFds[0], STDIN_FILENO);
            close(inFds[0]);
            // The child must close its copy of the writing end. As long as the program itself held
            // it, its standard input would never reach end of file.
            close(inFds[1]);
        } else {
            int devnull = ::open("/dev/null", O_RDONLY);
            dup2(devnull, STDIN_FILENO);
        }
        // Colour and terminal type are fixed here, in the child only, so the environment of the
        // test process is left as it was.
        if (!options.keepNoColor) unsetenv("NO_COLOR");
        setenv("TERM", "xterm", 1);
        // execv wants a mutable, null-terminated array with the program's name first. The pointers
        // refer to the strings in args, which live on until the new program replaces this process
        // image.
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        // This is reached only when execv fails; 127 is the status a shell gives for a command it
        // cannot run.
        _exit(127);
    }
    // The parent gives up its copies of the writing ends. If it kept them, the reads below would
    // never see the end of the output, even after the child has exited.
    close(outFds[1]);
    close(errFds[1]);
    if (inFds[0] >= 0) {
        // This comes before the second fork, so the writer inherits no reading end. When the
        // program stops reading early, the writer is ended by SIGPIPE or a failed write instead of
        // waiting on a full pipe.
        close(inFds[0]);
        // A writer of its own, so that a large input cannot stall the reads below.
        writer = fork();
        if (writer == 0) {
            std::size_t at = 0;
            // write may take only part of a large input, since a pipe holds a limited amount, so
            // the loop goes on from the position reached.
            while (at < options.input.size()) {
                ssize_t put = write(inFds[1], options.input.data() + at, options.input.size() - at);
                if (put <= 0) break;
                at += static_cast<std::size_t>(put);
            }
            _exit(0);
        }
        // Now the writer alone holds the writing end, and its exit is what tells the program that
        // the input is over.
        close(inFds[1]);
    }
    Outcome run;
    // Both streams are polled together. Reading one to its end before the other could stall for
    // good: the child would block on the full pipe nobody reads and never finish the first one.
    struct pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_ = 2;
    while (open_ > 0) {
        // The 20 seconds limit each wait for output, not the whole run. After the kill the code
        // still goes on to waitpid, so the status becomes 137, which is 128 + 9.
        if (poll(fds, 2, 20000) <= 0) {
            ADD_FAILURE() << "tagwalk produced nothing for 20 s";
            kill(child, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips entries with a negative descriptor, which is how a finished stream is
            // retired. POLLHUP has to count as readiness too, since a closed pipe without
            // remaining data may report nothing else and the loop would then spin.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {  // end of a pipe; EIO once a terminal's other side is gone
                close(fds[i].fd);
                fds[i].fd = -1;
                // The loop ends once both streams have ended, not when the child exits, so output
                // still waiting in a pipe is not lost.
                --open_;
            }
        }
    }
    int status = 0;
    // Waiting comes after the reading. A child that still had output to write could otherwise
    // block on a full pipe while the parent waits for its exit.
    waitpid(child, &status, 0);
    if (writer > 0) waitpid(writer, nullptr, 0);
    // A normal exit with status 3 gives 3; death by signal 11 gives 139. A crash can therefore not
    // be mistaken for one of the program's own small status numbers.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A file that cannot be opened reads as an empty string and raises no error. Callers that expect
// content notice it through their comparison; those to whom absence matters ask fs::exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent directories are created and an existing file is replaced. The stream is a
// temporary, so it is flushed and closed at the end of the statement, before a program started
// next opens the file.
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Values are ints so that hexadecimal bytes, character literals and variables can share one list
// without narrowing errors. Only the low eight bits are kept: -1 becomes 255.
std::vector<std::uint8_t> u8(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

// The keywords the fixtures use, as the module's dictionary format has them.
const char* const dictionaryText =
    "# tagwalk test dictionary\n"
    "(0002,0000)\tUL\tFileMetaInformationGroupLength\t1\n"
    "(0002,0010)\tUI\tTransferSyntaxUID\t1\n"
    "(0008,0008)\tCS\tImageType\t2-n\n"
    "(0008,0016)\tUI\tSOPClassUID\t1\n"
    "(0008,0070)\tLO\tManufacturer\t1\n"
    "(0008,1115)\tSQ\tReferencedSeriesSequence\t1\n"
    "(0008,114A)\tSQ\tReferencedInstanceSequence\t1\n"
    "(0008,1150)\tUI\tReferencedSOPClassUID\t1\n"
    "(0010,0010)\tPN\tPatientName\t1\n"
    "(0010,1030)\tDS\tPatientWeight\t1\n"
    "(0018,1310)\tUS\tAcquisitionMatrix\t4\n"
    "(0018,605A)\tFL\tTableOfParameterValues\t1-n\n"
    "(0018,9087)\tFD\tDiffusionBValue\t1\n"
    "(0018,9219)\tSS\tTagAngleSecondAxis\t1\n"
    "(0020,4000)\tLT\tImageComments\t1\n"
    "(0020,9165)\tAT\tDimensionIndexPointer\t1\n"
    "(0028,0002)\tUS\tSamplesPerPixel\t1\n"
    "(0028,0008)\tIS\tNumberOfFrames\t1\n"
    "(0028,0010)\tUS\tRows\t1\n"
    "(0028,0011)\tUS\tColumns\t1\n"
    "(0028,0100)\tUS\tBitsAllocated\t1\n"
    "(0028,0103)\tUS\tPixelRepresentation\t1\n"
    "(0028,0106)\tUS\tSmallestImagePixelValue\t1\n"
    "(0028,0107)\tUS\tLargestImagePixelValue\t1\n"
    "(0028,9145)\tSQ\tPixelValueTransformationSequence\t1\n"
    "(0054,0081)\tUL\tNumberOfSlices\t1\n"
    "(60xx,3000)\tOB\tOverlayData\t1\n"
    "(7FE0,0010)\tOB\tPixelData\t1\n"
    "(FFFE,E000)\tna\tItem\t1\n"
    "(FFFE,E00D)\tna\tItemDelimitationItem\t1\n"
    "(FFFE,E0DD)\tna\tSequenceDelimitationItem\t1\n";

// Explicit VR little endian with text, numbers, a private value, and a
// sequence of undefined length holding a nested one of defined length.
Bytes explicitFile() {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    // Byte lists hold values as they lie in the file, low byte first: 00 00 C0 3F is the float
    // 1.5, 00 00 20 C1 is -10, F6 FF is the signed short -10, and 00 02 is 512. Text is padded to
    // even length by hand. UIDs that end in a zero byte need the length given to std::string,
    // since a plain literal would stop at that byte. The tail also matters: other fixtures cut
    // this file from its end and depend on the sizes of the last three elements.
    f.element(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL ")
        .element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.2\0", 26))
        .element(0x0008, 0x0070, "LO", "A manufacturer whose name is far too long for one line of any terminal ")
        // Sequence of undefined length: item of undefined length, then one of defined length.
        .header(0x0008, 0x1115, "SQ", undefined)
        .item(undefined)
        .element(0x0008, 0x1150, "UI", std::string("1.2.3\0", 6))
        // Nested sequence of defined length: one item of 12 bytes in 20.
        .header(0x0008, 0x114A, "SQ", 20)
        .item(12)
        .element(0x0008, 0x1150, "UI", "1.22")
        .itemEnd()
        .item(14)
        .element(0x0008, 0x1150, "UI", std::string("1.2.4\0", 6))
        .sequenceEnd()
        .element(0x0010, 0x0010, "PN", "DOE^JANE")
        .element(0x0010, 0x1030, "DS", " 72.5 ")
        .element(0x0018, 0x1310, "US", u8({0, 0, 0, 2, 0, 2, 0, 0}))
        .element(0x0018, 0x605A, "FL", u8({0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x20, 0xC1}))
        .element(0x0018, 0x9087, "FD", u8({0, 0, 0, 0, 0, 0x40, 0x8F, 0x40}))
        .element(0x0018, 0x9219, "SS", u8({0xF6, 0xFF}))
        .element(0x0020, 0x4000, "LT", "first line\r\nsecond \\ line ")
        .element(0x0020, 0x9165, "AT", u8({0x28, 0x00, 0x10, 0x00}))
        .element(0x0029, 0x1010, "OB", std::vector<std::uint8_t>(300, 0xA5))
        .element(0x0054, 0x0081, "UL", u8({0x10, 0x00, 0x00, 0x00}))
        .element(0x6002, 0x3000, "OW", u8({0x01, 0x02, 0x03, 0x04}));
    return f;
}

// The same kind of content in a big-endian data set.
Bytes bigEndianFile() {
    Bytes f(Order::big, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitBig);
    // The byte lists are mirrored by hand, high byte first: 02 00 is 512, 3F C0 00 00 is 1.5, 40
    // 8F 40 followed by zeros is 1000, and FF F6 is -10. A reader that took them in little-endian
    // order would show plainly different numbers.
    f.element(0x0010, 0x0010, "PN", "ROE^RICHARD ")
        .element(0x0018, 0x1310, "US", u8({0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00}))
        .element(0x0018, 0x605A, "FL", u8({0x3F, 0xC0, 0x00, 0x00}))
        .element(0x0018, 0x9087, "FD", u8({0x40, 0x8F, 0x40, 0, 0, 0, 0, 0}))
        .element(0x0018, 0x9219, "SS", u8({0xFF, 0xF6}))
        .element(0x0020, 0x9165, "AT", u8({0x00, 0x28, 0x00, 0x10}))
        .element(0x0028, 0x0010, "US", u8({0x02, 0x00}))
        .element(0x0054, 0x0081, "UL", u8({0x00, 0x00, 0x00, 0x10}));
    return f;
}

// No preamble, implicit VR little endian: VRs come from the dictionary.
Bytes implicitFile(const std::string& name) {
    // Neither partTen nor metaGroup is called, so the file starts directly with its first element.
    // The name goes in unpadded, which makes later offsets depend on its length; a test of
    // recursion below states such offsets.
    Bytes f(Order::little, VRMode::implicitVR);
    f.element(0x0008, 0x0016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26))
        .element(0x0010, 0x0010, "PN", name)
        .element(0x0028, 0x0010, "US", u8({0x00, 0x01}));
    return f;
}

// Implicit VR, where the dictionary gives US for elements that may be US
// or SS: Pixel Representation (0028,0103) decides, also for an element in
// an item below it.
Bytes pixelRangeFile(int representation) {
    Bytes f(Order::little, VRMode::implicitVR);
    f.partTen().metaGroup(support::implicitLittle);
    // The argument is stored as Pixel Representation, 0 for unsigned and 1 for two's complement.
    // The bytes 18 FC form FC18, which is 64536 unsigned and 64536 - 65536 = -1000 signed, so the
    // same bytes show which reading was taken.
    f.element(0x0028, 0x0103, "US", u8({representation, 0}))
        .element(0x0028, 0x0106, "US", u8({0x18, 0xFC}))  // -1000 or 64536
        .element(0x0028, 0x0107, "US", u8({0xE8, 0x03}))  // 1000
        .header(0x0028, 0x9145, "SQ", undefined)
        .item(undefined)
        .element(0x0028, 0x0106, "US", u8({0xFF, 0xFF}))  // -1 or 65535
        .itemEnd()
        .sequenceEnd();
    return f;
}

// Private blocks: one creator the private dictionary knows, one it does
// not; implicit VR, so the VRs come from the private dictionary.
Bytes privateFile() {
    Bytes f(Order::little, VRMode::implicitVR);
    f.partTen().metaGroup(support::implicitLittle);
    // A creator at (0029,00xx) reserves the elements xx00 to xxFF of its group. The one at 0010
    // therefore owns 1008, 1009 and 1077, the one at 0011 owns 1108. Elements 1008 and 1108 share
    // the low byte 08 and differ only in their creator, so a lookup that ignored the creator would
    // give the second the name of the first.
    f.element(0x0029, 0x0010, "LO", "SIEMENS CSA HEADER")
        .element(0x0029, 0x0011, "LO", "NOBODY KNOWS ME ")
        .element(0x0029, 0x1008, "CS", "IMAGE NUM 4 ")
        .element(0x0029, 0x1009, "LO", "20100114")
        .element(0x0029, 0x1077, "LO", "not in the dictionary ")
        .element(0x0029, 0x1108, "LO", "same element, other creator ");
    return f;
}

// Public elements stored as UN, which read by the dictionary's VR (US or SS
// by Pixel Representation), a private one that stays UN, and UTF-8 text with
// a byte that does not decode beside a value separator.
Bytes storedAsUNFile() {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    // The literal "AB\xff" is closed before "CD" because C and D are hexadecimal digits and would
    // otherwise be read as part of the escape. Pixel Representation is 1, so FF FF stored as UN
    // should read as -1, not 65535.
    f.element(0x0008, 0x0005, "CS", "ISO_IR 192")
        .element(0x0008, 0x0070, "UN", "id11111 ")
        .element(0x0010, 0x0010, "PN", "AB\xff" "CD\\EF")
        .element(0x0020, 0x4000, "UN", "one\\text ")
        .element(0x0028, 0x0103, "US", u8({1, 0}))
        .element(0x0028, 0x0106, "UN", u8({0xFF, 0xFF}))
        .element(0x0029, 0x0010, "UN", u8({0xAB, 0xCD}));
    return f;
}

// Three native frames of 2 x 2 bytes.
Bytes nativeFile() {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    // One sample of 8 bits for 2 x 2 pixels makes 4 bytes per frame and 12 for the value. The high
    // digit of each byte is its frame and the low digit its place, so 23 is the third byte of
    // frame 2 and a wrong selection shows at once.
    f.element(0x0028, 0x0002, "US", u8({1, 0}))
        .element(0x0028, 0x0008, "IS", "3 ")
        .element(0x0028, 0x0010, "US", u8({2, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({8, 0}))
        .element(0x7FE0, 0x0010, "OB", u8({0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34}));
    return f;
}

// Encapsulated: an empty offset table and fragments of 4, 6 and 2 bytes.
Bytes encapsulatedFile() {
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup("1.2.840.10008.1.2.5");
    // The first item of encapsulated pixel data is the offset table, here of length 0, and the
    // fragments follow as items of their own. The fragments differ in length and in their leading
    // digit, A, B or C, so tests can tell which one was delivered and whether it is whole.
    f.element(0x0028, 0x0010, "US", u8({2, 0}))
        .header(0x7FE0, 0x0010, "OB", undefined)
        .item(0)
        .item(4)
        .raw({0xA1, 0xA2, 0xA3, 0xA4})
        .item(6)
        .raw({0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6})
        .item(2)
        .raw({0xC1, 0xC2})
        .sequenceEnd();
    return f;
}

// The base of the tests here, holding one scratch directory of input files. It is built once per
// suite rather than once per test, which is why its members are static and why tests must leave
// the common files as they found them.
class CliTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new support::TempDir();
        fs::path d = dir_->path();
        writeFile(d / "test.dic", std::vector<std::uint8_t>(dictionaryText, dictionaryText + std::strlen(dictionaryText)));
        writeFile(d / "explicit.dcm", explicitFile().bytes());
        writeFile(d / "big.dcm", bigEndianFile().bytes());
        writeFile(d / "implicit.dcm", implicitFile("DOE^JOHN").bytes());
        Bytes truncated = explicitFile();
        // Behind the private value lie 12 bytes of one element and 16 of the last. Cutting 200
        // bytes removes these 28 and 172 of the value's 300, so 128 bytes remain of a value that
        // still declares 300.
        truncated.cut(200);  // ends inside the private OB value
        writeFile(d / "truncated.dcm", truncated.bytes());
        std::string text = "This is a text file, not a DICOM file.\n";
        // Read as implicit VR, "hello\n" declares a value of 2671 bytes.
        std::string hello = "hello\n";
        // The first four letters are taken as the tag and what follows as the length: 'o' is 6F
        // and the line feed 0A, so the length is 0A6F, which is 2671.
        writeFile(d / "notdicom.txt", std::vector<std::uint8_t>(hello.begin(), hello.end()));
        writeFile(d / "native.dcm", nativeFile().bytes());
        writeFile(d / "signed.dcm", pixelRangeFile(1).bytes());
        writeFile(d / "unsigned.dcm", pixelRangeFile(0).bytes());
        writeFile(d / "private.dcm", privateFile().bytes());
        writeFile(d / "encapsulated.dcm", encapsulatedFile().bytes());
        writeFile(d / "stored_un.dcm", storedAsUNFile().bytes());
        // A batch: two files at the top; below, one more, one whose call
        // raises, and a text file that declares a value of 544434464 bytes.
        writeFile(d / "batch/b.dcm", implicitFile("B^B").bytes());
        writeFile(d / "batch/a.dcm", implicitFile("A^A").bytes());
        writeFile(d / "batch/sub/c.dcm", implicitFile("C^C").bytes());
        // "This" stands where the tag would be, and the next four characters, " is ", are the
        // bytes 20 69 73 20. Read low byte first they give 20736920, which is 544434464.
        writeFile(d / "batch/sub/zz.txt", std::vector<std::uint8_t>(text.begin(), text.end()));
        // A plain element directly inside a sequence: the call raises.
        Bytes bad(Order::little, VRMode::explicitVR);
        bad.partTen().metaGroup(support::explicitLittle);
        bad.header(0x0008, 0x1115, "SQ", undefined).element(0x0008, 0x1150, "UI", "1.2").sequenceEnd();
        writeFile(d / "batch/sub/bad.dcm", bad.bytes());
    }
    // fs::remove deletes files and empty directories only, so the batch tree is taken down with
    // remove_all first. The error codes keep a file that cannot be removed from raising an
    // exception during teardown. The null pointer at the end leaves the static member clean for
    // the next suite's setup.
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(fs::path(dir_->path()) / "batch", ignored);
        for (const auto& entry : fs::directory_iterator(dir_->path())) fs::remove(entry.path(), ignored);
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path dir() { return dir_->path(); }
    static support::TempDir* dir_;
};

// CliTest and the Transcripts suite derived from it share this one pointer. That works because
// suites run one after another: each teardown deletes the directory before the next setup assigns
// a new one.
support::TempDir* CliTest::dir_ = nullptr;

// The stored format is the command line, standard output, standard error and the exit status,
// split by marker lines. Arguments are joined with single spaces and not quoted, so the first line
// is for reading and cannot always be pasted into a shell.
std::string transcript(const std::vector<std::string>& args, const Outcome& run) {
    std::string text = "$ tagwalk";
    for (const std::string& a : args) text += " " + a;
    text += "\n" + run.out + "--- stderr\n" + run.err + "--- exit status " + std::to_string(run.status) + "\n";
    return text;
}

// One stored transcript. The name serves both as the file name in the expected directory and as
// the last part of the test's name, so it must be unique and consist of letters, digits and
// underscores, as GoogleTest demands.
struct Golden {
    const char* name;
    std::vector<std::string> args;
    int status;
};

class Transcripts : public CliTest, public ::testing::WithParamInterface<Golden> {};

// The run is turned into text and compared as a whole, so any change in wording, spacing, order of
// streams or exit status makes the test fail.
TEST_P(Transcripts, MatchExpectedText) {
    const Golden& g = GetParam();
    Outcome run = runIn(dir(), g.args);
    std::string actual = transcript(g.args, run);
    fs::path expectedPath = expectedDir / (std::string(g.name) + ".txt");
    // Only a value that starts with 1 rewrites the transcript. The test then goes on and compares
    // the output with the file it has just written, so a text difference cannot fail in this mode.
    if (const char* update = std::getenv("TAGWALK_UPDATE_EXPECTED"); update && *update == '1') {
        std::ofstream(expectedPath, std::ios::binary) << actual;
    }
    ASSERT_TRUE(fs::exists(expectedPath)) << expectedPath << " is missing; this run gave:\n" << actual;
    EXPECT_EQ(actual, readFile(expectedPath));
    // The status is part of the text as well, but the number from the table is checked on its own
    // so that a transcript rewritten from a wrong run cannot hide it.
    EXPECT_EQ(run.status, g.status);
}

// The path is relative and resolves because runIn changes into the scratch directory. A small
// dictionary of the tests' own keeps names and VRs in the outputs independent of the one delivered
// with the program.
const std::string dict = "--dict=test.dic";

// A status of 1 marks rows in which some input fails: an absent file or dictionary, a frame number
// of -1, or the file in batch/sub whose call raises. That last one explains why "batch" gives 0
// without -r and 1 with it. The generator at the end uses the row's name, so a failing test points
// directly to its transcript.
INSTANTIATE_TEST_SUITE_P(
    Cli, Transcripts,
    ::testing::Values(
        Golden{"tree_explicit", {dict, "explicit.dcm"}, 0},
        Golden{"tree_big_endian", {dict, "big.dcm"}, 0},
        Golden{"tree_implicit", {dict, "implicit.dcm"}, 0},
        Golden{"tree_80_columns", {dict, "--width", "80", "explicit.dcm"}, 0},
        Golden{"values_pixel_representation_signed", {dict, "signed.dcm"}, 0},
        Golden{"values_pixel_representation_unsigned", {dict, "unsigned.dcm"}, 0},
        Golden{"values_private_names", {dict, "private.dcm"}, 0},
        Golden{"values_stored_as_un", {dict, "stored_un.dcm"}, 0},
        Golden{"dicom_json_explicit", {dict, "--format", "dicom-json", "explicit.dcm"}, 0},
        Golden{"dicom_json_stored_as_un", {dict, "--format", "dicom-json", "stored_un.dcm"}, 0},
        Golden{"dicom_json_batch_and_tag", {dict, "--format", "dicom-json", "--tag", "PatientName", "implicit.dcm", "missing.dcm", "big.dcm"}, 1},
        Golden{"json_explicit", {dict, "--json", "explicit.dcm"}, 0},
        Golden{"json_pretty_digests", {dict, "--json", "--pretty", "--max-value-bytes", "4", "big.dcm"}, 0},
        Golden{"jsonl_batch_with_bad_files", {dict, "--jsonl", "--max-value-bytes", "64", "implicit.dcm", "notdicom.txt", "missing.dcm", "truncated.dcm"}, 1},
        Golden{"batch_directory", {dict, "batch"}, 0},
        Golden{"batch_recursive", {dict, "-r", "batch", "implicit.dcm"}, 1},
        Golden{"filter_tags", {dict, "--tag", "0008,1115", "--tag", "0010,0010", "explicit.dcm"}, 0},
        Golden{"filter_nested_tag", {dict, "--tag", "0008,1150", "explicit.dcm"}, 0},
        Golden{"filter_depth_structure", {dict, "--depth", "1", "--no-values", "explicit.dcm"}, 0},
        Golden{"warning_short_read", {dict, "truncated.dcm"}, 0},
        Golden{"error_missing_file", {dict, "missing.dcm"}, 1},
        Golden{"error_dictionary", {"--dict", "nowhere.dic", "implicit.dcm"}, 1},
        Golden{"pixels_native_whole", {dict, "--pixels", "native.dcm"}, 0},
        Golden{"pixels_native_frames", {dict, "--pixels", "--frames", "3,1", "native.dcm"}, 0},
        Golden{"pixels_native_bad_frame", {dict, "--pixels", "--frames", "-1", "native.dcm"}, 1},
        Golden{"pixels_encapsulated_whole", {dict, "--pixels", "encapsulated.dcm"}, 0},
        Golden{"pixels_encapsulated_frames", {dict, "--pixels", "--frames", "3,1,2.7", "encapsulated.dcm"}, 0},
        Golden{"pixels_encapsulated_frames_json", {dict, "--jsonl", "--pixels", "--frames", "1,3", "encapsulated.dcm"}, 0},
        Golden{"pixels_machine_order_big", {dict, "--pixels", "--frames", "2", "--machine-order", "B", "encapsulated.dcm"}, 0}),
    [](const ::testing::TestParamInfo<Golden>& param) { return std::string(param.param.name); });

// Mistakes in the arguments give status 2, distinct from the 1 of an input that fails.
TEST_F(CliTest, UsageErrorsAreOneLineAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "tagwalk: no input files (see tagwalk --help)\n"},
        {{"--frames", "1;2", "a.dcm"}, "tagwalk: --frames wants numbers separated by commas, not '1;2' (see tagwalk --help)\n"},
        {{"--bogus", "a.dcm"}, "tagwalk: unknown option --bogus (see tagwalk --help)\n"},
        {{"--json", "--depth", "1", "a.dcm"},
         "tagwalk: --depth, --no-values and --width shape the tree only, not JSON (see tagwalk --help)\n"},
        {{"--out", "x.raw", "native.dcm", "encapsulated.dcm"}, "tagwalk: --out wants exactly one input file, not 2\n"},
    };
    // Standard error is compared for equality, so a second line or a usage text would fail. No
    // a.dcm exists at the top of the scratch directory, and the messages do not complain about it:
    // the arguments are judged before the inputs are opened.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome run = runIn(dir(), c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message);
    }
}

TEST_F(CliTest, HelpExplainsEveryOptionAndVersionPrintsOneLine) {
    Outcome help = runIn(dir(), {"--help"});
    EXPECT_EQ(help.status, 0);
    // The last two entries are headings of the help text, not options. The search is for plain
    // substrings, so "--color" would also be satisfied by a longer word that begins with it.
    for (const char* option : {"--pixels", "--frames", "--dict", "--machine-order", "--json", "--pretty", "--jsonl",
                               "--max-value-bytes", "--out", "--recursive", "--tag", "--depth", "--no-values",
                               "--width", "--no-color", "--color", "--strict", "--all-files", "--help",
                               "--version", "Examples:", "Exit status"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    Outcome version = runIn(dir(), {"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match covers the entire output, so anything before the name or after the line feed
    // fails, not just a malformed version number.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("tagwalk [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

// No --dict is given and the working directory is the scratch directory, so the dictionary cannot
// be found relative to where the user stands. The file is implicit VR and carries no VRs; both
// "PN" and the name in the expected line must come from a dictionary.
TEST_F(CliTest, BundledDictionaryIsFoundBesideTheProgram) {
    Outcome run = runIn(dir(), {"implicit.dcm"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("(0010,0010) PN PatientName"), std::string::npos) << run.out;
}

// The expected bytes follow the order asked for, not the order in the file: "3,2" yields frame 3
// (31 to 34) before frame 2 (21 to 24).
TEST_F(CliTest, OutWritesThePixelValueOfTheCall) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"native frames 3 and 2", {"--frames", "3,2", "native.dcm"}, u8({0x31, 0x32, 0x33, 0x34, 0x21, 0x22, 0x23, 0x24})},
        {"native whole", {"native.dcm"}, u8({0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34})},
        // Offset table entry, then fragment 2 behind a little-endian entry header.
        {"encapsulated frame 2", {"--frames", "2", "--machine-order", "L", "encapsulated.dcm"},
         u8({0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0x00, 0xE0, 6, 0, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir() / "out.raw";
        // The target is removed before each run so that bytes left by an earlier case cannot pass
        // for the result of this one.
        fs::remove(target);
        std::vector<std::string> args{dict, "--out", "out.raw"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome run = runIn(dir(), args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string written = readFile(target);
        EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), c.bytes);
        fs::remove(target);
    }
    // The loop has removed the target, so if it exists after this run, the failing call has made
    // it. An absent input must leave no empty output file behind.
    Outcome missing = runIn(dir(), {dict, "--out", "out.raw", "missing.dcm"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(fs::exists(dir() / "out.raw"));
    Outcome noPixels = runIn(dir(), {dict, "--out", "out.raw", "implicit.dcm"});
    EXPECT_EQ(noPixels.status, 1);
    EXPECT_EQ(noPixels.err, "tagwalk: error: implicit.dcm: --out: no pixel data (7FE0,0010) among the elements\n");
    // The directory batch/none does not exist. The program reports that and is not expected to
    // create it.
    Outcome unwritable = runIn(dir(), {dict, "--out", "batch/none/out.raw", "native.dcm"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("batch/none/out.raw: No such file or directory"), std::string::npos) << unwritable.err;
}

namespace {

// The file type bits of a path itself (a link is not followed); 0 when absent.
mode_t typeOf(const fs::path& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// Names of a directory's entries that --out's temporary files would have.
std::string temporariesIn(const fs::path& dir) {
    // The names are returned rather than a flag, so a failing comparison with "" shows which files
    // were left. Subdirectories are not searched; a caller with several places adds up the
    // results.
    std::string found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().find("tagwalk-out") != std::string::npos) found += entry.path().string() + " ";
    }
    return found;
}

// These are the twelve bytes of native.dcm's pixel value. None of them is zero, so the string
// built from the literal holds them completely.
const std::string nativePixels = "\x11\x12\x13\x14\x21\x22\x23\x24\x31\x32\x33\x34";

}  // namespace

// Writing through a link must change the file at its end and leave the link itself in place.
// Replacing by renaming a temporary file onto the given name would turn the link into a regular
// file.
TEST_F(CliTest, OutFollowsLinksAndReplacesOnlyTheFileTheyLeadTo) {
    fs::path d = dir() / "links";
    fs::create_directories(d / "real");
    std::ofstream(d / "real/old.raw") << "old content";
    // The target of a symbolic link is resolved from the directory that holds the link, so these
    // relative paths work wherever the program is started.
    fs::create_symlink("real/old.raw", d / "to_old.raw");
    fs::create_symlink("real/new.raw", d / "dangling.raw");  // names a file to make
    fs::create_symlink("to_old.raw", d / "chain.raw");       // a link to a link
    fs::create_symlink("loop_b", d / "loop_a");
    fs::create_symlink("loop_a", d / "loop_b");
    struct Case {
        const char* link;
        const char* file;  // where the bytes must land
    } cases[] = {{"to_old.raw", "real/old.raw"}, {"dangling.raw", "real/new.raw"}, {"chain.raw", "real/old.raw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // The first and the third case lead to the same file. Resetting it each time makes sure
        // that the bytes found there were written in this round.
        std::ofstream(d / "real/old.raw") << "old content";
        Outcome run = runIn(d, {"--dict=../test.dic", "--out", c.link, "../native.dcm"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(typeOf(d / c.link), S_IFLNK);
        EXPECT_EQ(typeOf(d / c.file), S_IFREG);
        EXPECT_EQ(readFile(d / c.file), nativePixels);
        // Both directories are searched, since a temporary file could have been made beside the
        // link or beside the file it leads to.
        EXPECT_EQ(temporariesIn(d) + temporariesIn(d / "real"), "");
    }
    Outcome loop = runIn(d, {"--dict=../test.dic", "--out", "loop_a", "../native.dcm"});
    EXPECT_EQ(loop.status, 1);
    // Two links that name each other have no file at their end. The run must end with the system's
    // message for that and must not follow them forever; the check below shows that the link
    // survives.
    EXPECT_NE(loop.err.find("loop_a: Too many levels of symbolic links"), std::string::npos) << loop.err;
    EXPECT_EQ(typeOf(d / "loop_a"), S_IFLNK);
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

TEST_F(CliTest, OutWritesDevicesAndFifosInPlaceAndRefusesWhatItCannotWrite) {
    fs::path d = dir() / "nodes";
    fs::create_directories(d / "adir");
    // Nodes of this test's own: a sink device, a device that is always full,
    // an unused block device number, a FIFO, a socket. (A terminal is a
    // character device like the sink.)
    bool devices = mknod((d / "sink").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                   mknod((d / "full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0 &&
                   mknod((d / "disk").c_str(), S_IFBLK | 0600, makedev(240, 0)) == 0;
    // Unlike device nodes, a FIFO can be made without special rights, so failing here is a real
    // failure and not a reason to skip.
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = (d / "socket").string();
    // The strict comparison keeps room for a terminating zero, which is already there because the
    // structure was zeroed. A longer scratch path would not fit the fixed array of a socket
    // address.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    // bind is what creates the socket's node in the directory; nothing ever listens or connects,
    // since only the type of the node matters.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto out = [&](const char* target) { return runIn(d, {"--dict=../test.dic", "--out", target, "../native.dcm"}); };
    // Bytes through a FIFO reach its reader, whose end is open before the
    // program opens its own.
    int reader = ::open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    // Opened without blocking, the reading end is ready at once although no writer exists yet.
    // Without a reader in place, a program that opens the FIFO for writing in the usual way would
    // wait until the 20 second limit of runIn.
    ASSERT_GE(reader, 0);
    Outcome fifo = out("fifo");
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    char buffer[256];
    // The program has ended by now and its twelve bytes wait in the FIFO's buffer, far below what
    // it can hold, so a single read gets them.
    ssize_t got = read(reader, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), nativePixels);
    EXPECT_EQ(typeOf(d / "fifo"), S_IFIFO);
    close(reader);

    // The type has two uses: it is what the node must still be after the run, and it decides which
    // rows can be checked where device nodes could not be made.
    struct Refusal {
        const char* target;
        mode_t type;
        const char* message;
    } refusals[] = {
        {"adir", S_IFDIR, "adir: is a directory; --out writes a regular file, a character device or a FIFO"},
        {"socket", S_IFSOCK, "socket: is a socket; --out writes a regular file, a character device or a FIFO"},
        {"disk", S_IFBLK, "disk: is a block device; --out writes a regular file, a character device or a FIFO"},
        {"full", S_IFCHR, "full: cannot write: No space left on device"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.target);
        // Only the directory and the socket exist for certain; the two device rows are passed over
        // when mknod was refused.
        if (!devices && r.type != S_IFDIR && r.type != S_IFSOCK) continue;
        Outcome run = out(r.target);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("tagwalk: error: ../native.dcm: --out: ") + r.message + "\n");
        // An unchanged type shows that the refusal came without removing the node or putting a
        // regular file in its place.
        EXPECT_EQ(typeOf(d / r.target), r.type);
    }
    EXPECT_EQ(temporariesIn(d), "");
    // The skip comes after the checks that need no device nodes, so a failure among those is still
    // reported on such a machine.
    if (!devices) {
        close(server);
        GTEST_SKIP() << "cannot make device nodes here (mknod needs CAP_MKNOD); FIFO, socket and directory checked";
    }
    Outcome sink = out("sink");
    EXPECT_EQ(sink.status, 0) << sink.err;
    // The sink swallows what is written, so the content cannot be checked. What can be seen is
    // that the run succeeds and the node is still a character device.
    EXPECT_EQ(typeOf(d / "sink"), S_IFCHR);
    EXPECT_EQ(temporariesIn(d), "");
    close(server);
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

// A terminal turns each line feed into a carriage return and a line feed, which a pipe does not,
// so outputs of both kinds can be compared only after this. Carriage returns that move back to the
// start of a line go as well, so texts once drawn over each other stand side by side in the
// result.
std::string withoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

TEST_F(CliTest, ColourOnATerminalOnly) {
    // The width is fixed at 200 for both runs. Otherwise the terminal's lines might be cut where
    // the pipe's are not, and the comparison would fail for reasons other than colour.
    std::vector<std::string> args{dict, "--width", "200", "explicit.dcm"};
    Outcome piped = runIn(dir(), args);
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);

    RunOptions terminal;
    terminal.out = Channel::terminal;
    terminal.columns = 200;
    Outcome coloured = runIn(dir(), args, terminal);
    EXPECT_EQ(coloured.status, 0);
    // The escapes colour the tag with 36, the VR with 33 and make the name bold with 1, each
    // closed by a reset before the space that follows, so no attribute runs on into the next
    // column.
    EXPECT_NE(coloured.out.find("\x1b[36m(0010,0010)\x1b[0m \x1b[33mPN\x1b[0m \x1b[1mPatientName\x1b[0m"),
              std::string::npos)
        << coloured.out;
    // Without the escapes, the terminal shows what the pipe got.
    std::string plain = std::regex_replace(withoutCarriageReturns(coloured.out), std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(plain, piped.out);

    Outcome off = runIn(dir(), {dict, "--no-color", "--width", "200", "explicit.dcm"}, terminal);
    EXPECT_EQ(withoutCarriageReturns(off.out), piped.out);
    // The variable is set in the test process and reaches the child through fork; keepNoColor
    // stops runIn from removing it again. It is unset directly after the run so that later tests
    // start without it.
    terminal.keepNoColor = true;
    setenv("NO_COLOR", "1", 1);
    Outcome noColorEnv = runIn(dir(), args, terminal);
    unsetenv("NO_COLOR");
    EXPECT_EQ(withoutCarriageReturns(noColorEnv.out), piped.out);
}

// No --width is given, so the 72 columns can come only from the size of the pseudo-terminal.
TEST_F(CliTest, TerminalWidthCutsLines) {
    RunOptions terminal;
    terminal.out = Channel::terminal;
    terminal.columns = 72;
    Outcome run = runIn(dir(), {dict, "--no-color", "explicit.dcm"}, terminal);
    ASSERT_EQ(run.status, 0);
    std::istringstream lines(withoutCarriageReturns(run.out));
    std::string line;
    bool cut = false;
    while (std::getline(lines, line)) {
        std::size_t columns = 0;
        // Columns are counted as UTF-8 characters: continuation bytes, whose top bits are 10, are
        // left out. The ellipsis E2 80 A6 has three bytes and counts as one.
        for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
        // Lines that start with "-- ", the notes and the verdict, are exempt from the limit.
        if (line.rfind("-- ", 0) != 0) {
            EXPECT_LE(columns, 72u) << line;
        }
        // At least one line must hold the ellipsis. If no line had been too long, the limit would
        // hold without anything having been cut.
        cut = cut || line.find("\xE2\x80\xA6") != std::string::npos;
    }
    EXPECT_TRUE(cut);
}

TEST_F(CliTest, ProgressAndSummaryOnATerminalOnly) {
    std::vector<std::string> args{dict, "-r", "batch"};
    Outcome piped = runIn(dir(), args);
    // The word "files" is part of the summary, so its absence shows that a pipe gets none.
    EXPECT_EQ(piped.err.find("files"), std::string::npos) << piped.err;

    RunOptions terminal;
    terminal.err = Channel::terminal;
    Outcome shown = runIn(dir(), args, terminal);
    EXPECT_EQ(shown.status, 1);
    // Whatever is drawn on standard error, standard output must be the same byte for byte, so
    // redirected results do not depend on who is watching.
    EXPECT_EQ(shown.out, piped.out);
    std::string err = withoutCarriageReturns(shown.err);
    EXPECT_TRUE(std::regex_search(err, std::regex("\\[5/5\\] [0-9.]+ MB/s, [0-9]+ warnings?, 1 error"))) << err;
    // The text file below batch/sub is probably not DICOM: left out.
    EXPECT_TRUE(std::regex_search(err, std::regex("tagwalk: 5 files, [0-9.]+ [kM]B in [0-9.]+ s \\([0-9.]+ MB/s\\): "
                                                  "3 read, 0 read with warnings, 0 probably not DICOM, 1 error, "
                                                  "1 skipped as probably not DICOM; 0 warnings in 0 files\n$")))
        << err;
}

// pydicom's test data, through whichever python3 on PATH has pydicom; empty
// when none has.
fs::path pydicomTestFiles() {
    // Each python3 on PATH is tried in turn instead of just the first, since the first may belong
    // to an environment without the package. An unset PATH gives an empty list and so an empty
    // result.
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        fs::path python = fs::path(directory) / "python3";
        if (directory.empty() || access(python.c_str(), X_OK) != 0) continue;
        // The interpreter prints the package's directory. Its error output is dropped because a
        // failed import is an expected answer here, not something to show.
        std::string command = "'" + python.string() +
                              "' -c 'import os, pydicom; print(os.path.dirname(pydicom.__file__))' 2>/dev/null";
        std::FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) continue;
        char line[4096] = {};
        bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        int status = pclose(pipe);
        // Both conditions are needed: an interpreter without the package ends with a non-zero
        // status, and one that printed nothing leaves the buffer empty.
        if (got && status == 0) {
            std::string found(line);
            while (!found.empty() && found.back() == '\n') found.pop_back();
            fs::path data = fs::path(found) / "data" / "test_files";
            // An installed package need not contain its test data; in that case the search goes on
            // with the next directory of PATH.
            if (fs::is_directory(data)) return data;
        }
    }
    // Callers take the empty path as the sign to skip their test.
    return {};
}

// The expected totals are gathered in three ways: file names and sizes from the directory itself,
// verdicts from standard output, and messages from standard error. The summary line must then
// agree with them.
TEST_F(CliTest, SummaryOfPydicomTestDataAddsUp) {
    fs::path data = pydicomTestFiles();
    if (data.empty()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    std::vector<std::string> files;
    double bytes = 0;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) {
            files.push_back(it->path().string());
            bytes += static_cast<double>(it->file_size());
        }
    }
    // The program's headers must match this list in order as well as in content, so the test also
    // fixes that a recursive run visits its files sorted by path.
    std::sort(files.begin(), files.end());

    RunOptions terminal;
    terminal.err = Channel::terminal;
    // --all-files is needed for the count: without it, files that are probably not DICOM would be
    // left out and would have no header. Depth 0 without values keeps the output of so many files
    // short.
    Outcome run = runIn(dir(), {"--no-color", "--depth", "0", "--no-values", "--all-files", "-r", data.string()},
                        terminal);

    // Every file has its header and, last, its verdict.
    std::vector<std::string> headers;
    std::map<std::string, std::size_t> verdicts;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("==> ", 0) == 0) headers.push_back(line.substr(4, line.size() - 8));
        // With "-- verdict: probably not DICOM (no data element)" the text from position 12 up to
        // " (" is the key. A verdict without a reason is taken to the end of the line, as substr
        // limits an oversized count.
        if (line.rfind("-- verdict: ", 0) == 0) ++verdicts[line.substr(12, line.find(" (") - 12)];
    }
    EXPECT_EQ(headers, files);

    // Where the program erases the progress line, a line break is put in. Messages and the summary
    // then start their own lines, as the prefix tests and regex_match below require.
    std::string err = std::regex_replace(withoutCarriageReturns(run.err), std::regex("\x1b\\[K"), "\n");
    std::size_t warnings = 0, errors = 0;
    std::vector<std::string> warned;
    std::smatch summary;
    bool summarised = false;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("tagwalk: warning: ", 0) == 0) {
            ++warnings;
            // Position 18 is just behind "tagwalk: warning: ". The name ends where the identifier
            // begins, at ": ravik::", so a colon within the path does not cut it short.
            std::string file = line.substr(18, line.find(": ravik::") - 18);
            if (std::find(warned.begin(), warned.end(), file) == warned.end()) warned.push_back(file);
        }
        if (line.rfind("tagwalk: error: ", 0) == 0) ++errors;
        // The pattern has no place for a "skipped" clause. With --all-files nothing is skipped, so
        // a summary that still had one would not match and the test would fail.
        std::regex form("tagwalk: ([0-9]+) files, ([0-9.]+ [kM]B) in [0-9.]+ s \\([0-9.]+ MB/s\\): ([0-9]+) read, "
                        "([0-9]+) read with warnings, ([0-9]+) probably not DICOM, ([0-9]+) errors?; "
                        "([0-9]+) warnings? in ([0-9]+) files?");
        // The match results refer to the characters of line, so they are used within this round,
        // before the next getline changes the string.
        if (std::regex_match(line, summary, form)) {
            summarised = true;
            char size[32];
            // The expected size repeats the program's rounding: below 100000 bytes one decimal of
            // kB, from there on one decimal of MB, both in powers of ten. 2500000 bytes give "2.5
            // MB".
            if (bytes < 1e5) {
                std::snprintf(size, sizeof size, "%.1f kB", bytes / 1e3);
            } else {
                std::snprintf(size, sizeof size, "%.1f MB", bytes / 1e6);
            }
            EXPECT_EQ(std::stoul(summary[1]), files.size());
            EXPECT_EQ(summary[2].str(), size);
            // Indexing the map with a verdict that did not occur inserts it with 0, so a class
            // without files compares as zero.
            EXPECT_EQ(std::stoul(summary[3]), verdicts["read"]);
            EXPECT_EQ(std::stoul(summary[4]), verdicts["read with warnings"]);
            EXPECT_EQ(std::stoul(summary[5]), verdicts["probably not DICOM"]);
            EXPECT_EQ(std::stoul(summary[6]), errors);
            EXPECT_EQ(verdicts["error"], errors);
            // The four classes must cover each file exactly once; a file counted twice or not at
            // all breaks the sum.
            EXPECT_EQ(std::stoul(summary[3]) + std::stoul(summary[4]) + std::stoul(summary[5]) + errors,
                      files.size());
            EXPECT_EQ(std::stoul(summary[7]), warnings);
            EXPECT_EQ(std::stoul(summary[8]), warned.size());
            // pydicom's data holds text, JSON and a gzip file among the DICOM.
            EXPECT_GE(verdicts["probably not DICOM"], 5u);
        }
    }
    // If no line had the summary's form, none of the comparisons inside the loop would have run,
    // so that case must fail here.
    EXPECT_TRUE(summarised) << err;
    EXPECT_EQ(run.status, errors ? 1 : 0);
}

TEST_F(CliTest, RecursionSkipsDirectoryLinksAndReportsEmptyDirectories) {
    fs::path tree = dir() / "linked";
    writeFile(tree / "x/one.dcm", implicitFile("X^X").bytes());
    // The link's target ".." is taken from x and so means linked/ itself. A walk that followed it
    // would go round in circles.
    fs::create_directory_symlink("..", tree / "x/up");  // a loop back to linked/
    fs::create_directories(tree / "nothing");
    // The empty directory is named a second time on its own, although it lies below the first
    // argument. The single "no files" message expected below therefore belongs to the named one.
    Outcome run = runIn(dir(), {dict, "-r", "--depth", "0", "--no-values", "linked", "linked/nothing"});
    EXPECT_EQ(run.status, 0);
    // One file, so no header: the link back up was not followed.
    EXPECT_EQ(run.out,
              "(0008,0016) UI SOPClassUID                                 26 @0\n"
              "(0010,0010) PN PatientName                                  3 @34\n"
              "(0028,0010) US Rows                                         2 @45\n"
              "-- Txfr \"\", Endian L, VR IMPLICIT, MachineOrder L\n"
              "-- verdict: read\n");
    EXPECT_EQ(run.err, "tagwalk: linked/nothing: no files\n");
    std::error_code ignored;
    fs::remove_all(tree, ignored);
}

TEST_F(CliTest, DeepNestingPrintsWithoutExhaustingTheStack) {
    // 20000 sequences, each holding one item that holds the next: 40000
    // levels below the top.
    const int levels = 20000;
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    // With undefined lengths each level is closed by its own delimiters, written by the second
    // loop, so the builder needs no length computed from the inside out.
    for (int i = 0; i < levels; ++i) f.header(0x0008, 0x1115, "SQ", undefined).item(undefined);
    f.element(0x0010, 0x0010, "PN", "DEEP");
    for (int i = 0; i < levels; ++i) f.itemEnd().sequenceEnd();
    writeFile(dir() / "deep.dcm", f.bytes());

    Outcome tree = runIn(dir(), {dict, "deep.dcm"});
    // The test stops here on failure and shows at most 500 characters, as the full output of such
    // a file has some 80000 lines.
    ASSERT_EQ(tree.status, 0) << tree.err.substr(0, 500);
    std::size_t lines = std::count(tree.out.begin(), tree.out.end(), '\n');
    // Meta group (2), per level SQ, item, item delimiter, sequence delimiter, the
    // name, the file description, the verdict.
    EXPECT_EQ(lines, 2u + 4u * levels + 1u + 1u + 1u);
    // The number in brackets is the depth. Each sequence adds one level and its item another, so
    // 20000 sequences put the name at level 40000.
    EXPECT_NE(tree.out.find("[40000] (0010,0010) PN PatientName"), std::string::npos);

    Outcome json = runIn(dir(), {dict, "--json", "deep.dcm"});
    ASSERT_EQ(json.status, 0);
    // A single line break shows that the JSON stays on one line, however deep the nesting.
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
    std::size_t opens = 0;
    // Advancing by one after a hit is enough to keep from finding the same place again. For 20000
    // levels the count must be 1 + 40000 + 1 = 40002.
    for (std::size_t at = 0; (at = json.out.find("\"class\":\"struct\"", at)) != std::string::npos; ++at) ++opens;
    EXPECT_EQ(opens, 1u + 2u * levels + 1u);  // attributes, per level SQ and item, description
    fs::remove(dir() / "deep.dcm");
}

}  // namespace

namespace {

// Gives the last line without its line feed, whether or not the text ends in one. For "a\nb\n" the
// end is 3, the line feed before it is at 1, and the result is the one character from 2, "b". For
// "b\n" no earlier line feed exists, so the result starts at 0.
std::string lastLine(const std::string& text) {
    std::size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    std::size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

}  // namespace

// One small file is made for each way in which the input can fall short. Each is run three times,
// plain, with --strict and as JSON, which shows that verdict, note and exit status agree.
TEST_F(CliTest, EveryFileEndsInAVerdictAndStrictSaysWhichByItsStatus) {
    fs::path d = dir() / "verdicts";
    writeFile(d / "text.txt", bytesOf("Patient list, not an image.\n"));
    // The first bytes of a PNG: signature and the start of its header chunk.
    writeFile(d / "image.png", u8({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R',
                                   0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0, 0x3A, 0x7E, 0x9B, 0x55}));
    writeFile(d / "empty.dcm", {});
    writeFile(d / "preamble.dcm", std::vector<std::uint8_t>(128, 0));
    // The preamble of 128 bytes and the marker are complete here, but nothing follows. The file
    // claims to be DICOM and is still judged by its lack of elements.
    std::vector<std::uint8_t> marker(128, 0);
    for (char c : std::string("DICM")) marker.push_back(static_cast<std::uint8_t>(c));
    writeFile(d / "marker.dcm", marker);
    Bytes cutMeta = explicitFile();
    cutMeta.cut(cutMeta.bytes().size() - 150);  // 150 bytes left: inside the transfer syntax UID
    writeFile(d / "cutmeta.dcm", cutMeta.bytes());
    Bytes cutHeader = explicitFile();
    cutHeader.cut(4 + 6);  // the value and 6 of the last element's 12 header bytes
    writeFile(d / "cutheader.dcm", cutHeader.bytes());
    Bytes unknownSequence(Order::little, VRMode::explicitVR);
    unknownSequence.partTen().metaGroup(support::explicitLittle);
    // The note expected for this element names offset 188: 128 bytes of preamble, 4 of marker, 12
    // of group length, 28 of transfer syntax and 16 of patient name come before it.
    unknownSequence.element(0x0010, 0x0010, "PN", "DOE^JANE")
        .header(0x0029, 0x1010, "UN", undefined)
        .item(undefined)
        .raw({0x10, 0x00, 0x20, 0x00, 0x04, 0x00, 0x00, 0x00, 'I', 'D', '4', '2'})  // implicit VR (0010,0020)
        .itemEnd()
        .sequenceEnd();
    writeFile(d / "unsequence.dcm", unknownSequence.bytes());
    Bytes deflated(Order::little, VRMode::explicitVR);
    deflated.partTen().metaGroup("1.2.840.10008.1.2.1.99");
    deflated.element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "deflated.dcm", deflated.bytes());
    Bytes noMetaLittle(Order::little, VRMode::explicitVR);
    noMetaLittle.element(0x0008, 0x0016, "UI", std::string("1.2.3\0", 6)).element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "nometa_little.dcm", noMetaLittle.bytes());
    Bytes noMetaBig(Order::big, VRMode::explicitVR);
    // Group 0008 is stored as 00 08 here. Taken low byte first it reads as 0800, the number that
    // the expected note mentions.
    noMetaBig.element(0x0008, 0x0016, "UI", std::string("1.2.3\0", 6)).element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "nometa_big.dcm", noMetaBig.bytes());
    Bytes prefixed(Order::little, VRMode::explicitVR);
    prefixed.partTen().metaGroup("1.2.840.10008.1.2.6.1");
    prefixed.element(0x0010, 0x0010, "PN", "DOE^JANE");
    writeFile(d / "prefixed.dcm", prefixed.bytes());

    const std::string notDicom = "-- verdict: probably not DICOM";
    const std::string byRule = "-- note: no DICM marker and explicit VR: taken as little endian by rule";
    // An empty note means that the tree is not searched for one; it does not claim that the tree
    // has none. The strict status is 0 for read, 1 for an error, 3 for read with warnings and 4
    // for probably not DICOM.
    struct Case {
        const char* file;
        std::string verdict;  // the last line of the tree, up to its reason
        const char* json;     // the verdict in the JSON
        int strict;           // the status with --strict
        std::string note;     // a note line the tree must hold, or ""
    } cases[] = {
        {"text.txt", notDicom + " (no DICM marker, and the first group 6150 is not one a data set starts with)",
         "probably not DICOM", 4, ""},
        {"image.png", notDicom, "probably not DICOM", 4, ""},
        {"empty.dcm", notDicom + " (no data element)", "probably not DICOM", 4, ""},
        {"preamble.dcm", notDicom, "probably not DICOM", 4, ""},
        {"marker.dcm", notDicom + " (no data element)", "probably not DICOM", 4, ""},
        {"cutmeta.dcm", "-- verdict: read with warnings", "read with warnings", 3, ""},
        {"cutheader.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: the file ends inside the header of its last element (6002,3000) at "},
        {"unsequence.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: element (0029,1010) at 188 is UN of undefined length: its content is implicit VR little endian, "
         "but it is read in explicit VR"},
        {"deflated.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: the data set is deflated (1.2.840.10008.1.2.1.99): read as stored, without inflating it"},
        {"nometa_little.dcm", "-- verdict: read", "read", 0, byRule},
        {"nometa_big.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: the first group reads as 0800: the file is likely big endian"},
        {"prefixed.dcm", "-- verdict: read with warnings", "read with warnings", 3,
         "-- note: transfer syntax 1.2.840.10008.1.2.6.1 is not one tagwalk knows: taken as implicit VR little "
         "endian by its prefix"},
        {"explicit.dcm", "-- verdict: read", "read", 0, ""},
        {"missing.dcm", "-- verdict: error", "error", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Two rows name no file of this directory: explicit.dcm lies one level up, and missing.dcm
        // nowhere. They are passed as bare names, which resolve from the scratch directory.
        std::string path = fs::exists(d / c.file) ? "verdicts/" + std::string(c.file) : c.file;
        Outcome tree = runIn(dir(), {dict, path});
        // Only as many characters as the row gives are compared, so a row may leave out the reason
        // in parentheses.
        EXPECT_EQ(lastLine(tree.out).substr(0, c.verdict.size()), c.verdict) << tree.out;
        // Without --strict only an error changes the status; warnings and doubtful files still
        // give 0.
        EXPECT_EQ(tree.status, c.strict == 1 ? 1 : 0);
        if (!std::string(c.note).empty()) {
            EXPECT_NE(tree.out.find(c.note), std::string::npos) << tree.out;
        }
        Outcome strict = runIn(dir(), {dict, "--strict", path});
        EXPECT_EQ(strict.status, c.strict);
        Outcome json = runIn(dir(), {dict, "--strict", "--jsonl", path});
        EXPECT_NE(json.out.find(std::string("\"verdict\":\"") + c.json + "\""), std::string::npos) << json.out;
        EXPECT_EQ(json.status, c.strict);
    }

    // In a directory, files that are probably not DICOM are left out unless
    // asked for; named ones never are.
    Outcome batch = runIn(dir(), {dict, "--jsonl", "verdicts"});
    // The directory holds 12 files, and five of them, text.txt, image.png, empty.dcm, preamble.dcm
    // and marker.dcm, are probably not DICOM. That leaves 7 lines of JSON, one for each remaining
    // file.
    EXPECT_EQ(std::count(batch.out.begin(), batch.out.end(), '\n'), 7);
    EXPECT_EQ(batch.out.find("text.txt"), std::string::npos);
    Outcome all = runIn(dir(), {dict, "--jsonl", "--all-files", "verdicts"});
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 12);
    Outcome named = runIn(dir(), {dict, "--strict", "--jsonl", "verdicts", "verdicts/text.txt"});
    // The 7 files found in the directory and the text file named directly make 8.
    EXPECT_EQ(std::count(named.out.begin(), named.out.end(), '\n'), 8);
    // This batch holds files that alone would give 3 and one that gives 4, so 4 takes precedence
    // over 3.
    EXPECT_EQ(named.status, 4);
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

TEST_F(CliTest, MessagesOfAFileFollowItsTreeOnOneStream) {
    RunOptions merged;
    // Both streams share one pipe, so the text arrives in the order of writing and positions in
    // run.out can be compared across the streams.
    merged.merged = true;
    Outcome run = runIn(dir(), {dict, "--depth", "0", "--no-values", "implicit.dcm", "truncated.dcm", "missing.dcm",
                                "implicit.dcm"},
                        merged);
    EXPECT_EQ(run.status, 1);
    std::size_t truncatedHeader = run.out.find("==> truncated.dcm <==");
    std::size_t warning = run.out.find("tagwalk: warning: truncated.dcm:");
    std::size_t truncatedVerdict = run.out.find("-- verdict: read with warnings");
    std::size_t missingHeader = run.out.find("==> missing.dcm <==");
    std::size_t error = run.out.find("tagwalk: error: missing.dcm:");
    // The same file is given first and last. Searching from the end finds its second header, which
    // must come after the messages of the files in between.
    std::size_t lastHeader = run.out.rfind("==> implicit.dcm <==");
    // A failed search returns npos, the largest value there is, so offsets are worth comparing
    // only once the warning is known to be there.
    ASSERT_NE(warning, std::string::npos) << run.out;
    EXPECT_LT(truncatedHeader, truncatedVerdict);
    EXPECT_LT(truncatedVerdict, warning);
    EXPECT_LT(warning, missingHeader);
    EXPECT_LT(missingHeader, error);
    EXPECT_LT(error, lastHeader);
}

TEST_F(CliTest, JsonWritesTheZerosBehindAShortReadAsTheirCount) {
    // A value that declares 2 GiB at the end of a file of a few hundred bytes.
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    f.element(0x0010, 0x0010, "PN", "DOE^JANE").header(0x0029, 0x1010, "OB", 0x80000000u).raw({0xA1, 0xA2, 0xA3});
    writeFile(dir() / "phantom.dcm", f.bytes());
    const std::size_t declared = 0x80000000u;
    Outcome run = runIn(dir(), {dict, "--jsonl", "phantom.dcm"});
    EXPECT_EQ(run.status, 0);
    // The small size is the point of the test: two digits for each of 2147483648 declared bytes
    // would make 4 GiB of text.
    EXPECT_LT(run.out.size(), 4096u);
    // The columns give the declared length, the hex only what was in the file. With 3 bytes
    // delivered the tail is 2147483648 - 3 = 2147483645, so the full value can be rebuilt from
    // both.
    std::string value = "{\"class\":\"uint8\",\"rows\":1,\"cols\":" + std::to_string(declared) +
                        ",\"hex\":\"a1a2a3\",\"zeroTail\":" + std::to_string(declared - 3) + "}";
    EXPECT_NE(run.out.find(value), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"verdict\":\"read with warnings\""), std::string::npos);

    // The digest covers the delivered bytes; the run length stands beside it.
    Outcome digest = runIn(dir(), {dict, "--jsonl", "--max-value-bytes", "2", "phantom.dcm"});
    // The limit of 2 lies below the 3 delivered bytes, so a digest takes the place of the hex. A
    // digest over the declared length would have to run through 2 GiB of zeros.
    std::string expected = "\"sha256\":\"" + cli::sha256Hex("\xA1\xA2\xA3", 3) + "\",\"zeroTail\":" +
                           std::to_string(declared - 3) + "}";
    EXPECT_NE(digest.out.find(expected), std::string::npos) << digest.out;

    // Inside a sequence too, and a value that was read whole keeps its hex.
    Bytes nested(Order::little, VRMode::explicitVR);
    nested.partTen().metaGroup(support::explicitLittle);
    nested.element(0x0010, 0x0010, "PN", "DOE^JANE")
        .header(0x0008, 0x1115, "SQ", undefined)
        .item(undefined)
        .element(0x0008, 0x1150, "UI", "1.22")
        .header(0x0029, 0x1010, "OB", 1000)
        .raw({0xB1});
    writeFile(dir() / "phantom_nested.dcm", nested.bytes());
    Outcome inner = runIn(dir(), {dict, "--jsonl", "phantom_nested.dcm"});
    // Of 1000 declared bytes one is there, which leaves 999.
    EXPECT_NE(inner.out.find("\"cols\":1000,\"hex\":\"b1\",\"zeroTail\":999}"), std::string::npos) << inner.out;
    // The closing brace directly behind the hex shows that a complete value gets no zeroTail. The
    // digits 31 2e 32 32 are the text "1.22".
    EXPECT_NE(inner.out.find("\"cols\":4,\"hex\":\"312e3232\"}"), std::string::npos) << inner.out;
    fs::remove(dir() / "phantom.dcm");
    fs::remove(dir() / "phantom_nested.dcm");
}

TEST_F(CliTest, TreeDescribesWhatTheFileNeverHeld) {
    // Each file ends 2 bytes into a value declared at nearly 4 GiB: the tree
    // shows those bytes and says how much was missing, without reading the
    // zeros behind them.
    const std::uint32_t declared = 0xFFFFFFF0u;
    // The declared length FFFFFFF0 is 4294967280 in decimal, one step of 16 below 2^32 and so
    // distinct from FFFFFFFF, which means undefined length.
    const std::string missing = " (2 of 4294967280 bytes in the file)";
    struct Case {
        const char* name;
        // Appends the unfinished element that ends the file. It must be the last thing written, as
        // further bytes would be taken as part of its value.
        std::function<void(Bytes&)> last;
        std::string line;  // the start of the value's line, from its tag
        std::string preview;
    } cases[] = {
        {"private creator", [&](Bytes& f) { f.header(0x0029, 0x0010, "UN", declared).raw({'A', 'B'}); },
         "(0029,0010) LO PrivateCreator", "VM 1  AB" + missing},
        {"character set", [&](Bytes& f) { f.header(0x0008, 0x0005, "UC", declared).raw({'I', 'S'}); },
         "(0008,0005) UC", "VM 1  IS" + missing},
        {"text in an item", [&](Bytes& f) {
             f.header(0x0008, 0x1115, "SQ", undefined).item(undefined).header(0x0008, 0x0119, "UC", declared).raw({'A', '\\'});
         }, "    (0008,0119) UC", "VM 2  A | \"\"" + missing},
        {"bytes", [&](Bytes& f) { f.header(0x0029, 0x1010, "OB", declared).raw({0x41, 0x42}); },
         "(0029,1010) OB", "VM 1  41 42" + missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f(Order::little, VRMode::explicitVR);
        f.partTen().metaGroup(support::explicitLittle);
        f.element(0x0010, 0x0010, "PN", "DOE^JANE");
        c.last(f);
        writeFile(dir() / "declared.dcm", f.bytes());
        Outcome run = runIn(dir(), {dict, "declared.dcm"});
        EXPECT_EQ(run.status, 0) << run.err;
        // The line feed in front ties the match to the start of a line, so for the nested case the
        // indentation is checked too.
        std::size_t at = run.out.find("\n" + c.line);
        ASSERT_NE(at, std::string::npos) << run.out;
        std::string line = run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
        // The preview stands at the end of the line. The minimum keeps substr within range when
        // the line is shorter than the preview; the comparison then fails with a message instead
        // of an exception.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.preview.size())), c.preview) << line;
    }
    fs::remove(dir() / "declared.dcm");
}

TEST_F(CliTest, JsonOfEveryPydicomTestFileStaysSmall) {
    fs::path data = pydicomTestFiles();
    if (data.empty()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
        files += it->is_regular_file();
    }
    Outcome run = runIn(dir(), {"--jsonl", "--all-files", "-r", data.string()});
    std::istringstream lines(run.out);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Their largest file has 0.5 MB, so 2 MB of JSON is lossless room.
        EXPECT_LT(line.size(), 2u << 20) << line.substr(0, 200);
    }
    // One line per regular file shows that none was dropped and none broke its JSON over several
    // lines.
    EXPECT_EQ(count, files);
}

// The truncated file is used because it writes to both streams, a tree to one and a warning to the
// other, so the option can be seen to act on each.
TEST_F(CliTest, ColorOptionOverridesTheTerminalTest) {
    std::vector<std::string> base{dict, "--width", "200", "truncated.dcm"};
    auto with = [&](const std::string& option) {
        std::vector<std::string> args = base;
        // The option goes in front of the others. The bare --color is thus followed by another
        // option, and nothing can be mistaken for its value.
        args.insert(args.begin(), option);
        return args;
    };
    Outcome plain = runIn(dir(), base);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    // On pipes: always colours both streams; auto and never do not.
    for (const char* option : {"--color=always", "--color"}) {
        SCOPED_TRACE(option);
        Outcome always = runIn(dir(), with(option));
        EXPECT_NE(always.out.find("\x1b[36m(0010,0010)\x1b[0m"), std::string::npos) << always.out;
        EXPECT_NE(always.err.find("tagwalk: \x1b[33mwarning\x1b[0m: truncated.dcm"), std::string::npos) << always.err;
        // With the escapes taken out the text must equal the plain run, so colour changes neither
        // the spacing nor the cutting of lines.
        EXPECT_EQ(std::regex_replace(always.out, std::regex("\x1b\\[[0-9;]*m"), ""), plain.out);
    }
    EXPECT_EQ(runIn(dir(), with("--color=auto")).out, plain.out);
    RunOptions terminal;
    terminal.out = Channel::terminal;
    terminal.err = Channel::terminal;
    terminal.columns = 200;
    Outcome never = runIn(dir(), with("--color=never"), terminal);
    EXPECT_EQ(withoutCarriageReturns(never.out), plain.out);
    // Both outputs are terminals here, where the default would colour them, so the absence of
    // escapes is due to the option.
    EXPECT_EQ(never.err.find('\x1b'), std::string::npos);
    Outcome bad = runIn(dir(), with("--color=sometimes"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "tagwalk: --color wants auto, always or never, not 'sometimes' (see tagwalk --help)\n");
}

TEST_F(CliTest, DashReadsStandardInputAndOutDashWritesStandardOutput) {
    std::string native = readFile(dir() / "native.dcm");
    RunOptions piped;
    piped.input = native;
    Outcome tree = runIn(dir(), {dict, "-"}, piped);
    EXPECT_EQ(tree.status, 0) << tree.err;
    // Apart from the way it came in, the data is the same, so the tree from standard input must
    // equal the one of the named file.
    EXPECT_EQ(tree.out, runIn(dir(), {dict, "native.dcm"}).out);
    Outcome json = runIn(dir(), {dict, "--jsonl", "-"}, piped);
    EXPECT_EQ(json.out.rfind("{\"file\":\"-\",\"ok\":true,\"verdict\":\"read\"", 0), 0u) << json.out;

    // The pixel value alone on standard output; messages stay on standard error.
    Outcome pixels = runIn(dir(), {dict, "--out", "-", "-"}, piped);
    EXPECT_EQ(pixels.status, 0) << pixels.err;
    // With the target "-" the bytes of the value must stand alone; a header or verdict among them
    // would spoil the data for the next program in a pipe.
    EXPECT_EQ(pixels.out, std::string("\x11\x12\x13\x14\x21\x22\x23\x24\x31\x32\x33\x34"));
    // This file ends before any pixel data, so the run has a warning and an error to report while
    // standard output stays empty.
    piped.input = readFile(dir() / "truncated.dcm");
    Outcome none = runIn(dir(), {dict, "--out", "-", "-"}, piped);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("tagwalk: warning: -: ravik::tagwalk::shortImport"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("tagwalk: error: -: --out: no pixel data"), std::string::npos) << none.err;

    // An empty input is a file with nothing in it; - twice is refused.
    Outcome empty = runIn(dir(), {dict, "--strict", "-"});
    EXPECT_EQ(empty.status, 4);
    EXPECT_EQ(empty.out, "-- Txfr \"\", Endian L, VR IMPLICIT, MachineOrder L\n"
                         "-- verdict: probably not DICOM (no data element)\n");
    Outcome twice = runIn(dir(), {dict, "-", "-"});
    EXPECT_EQ(twice.status, 2);
    EXPECT_EQ(twice.err, "tagwalk: standard input (-) can be read once only\n");
}

TEST_F(CliTest, TagTakesKeywordsAndFiltersTheJsonTopLevel) {
    // The same two elements are asked for once by keyword and once by number. One lies at the top
    // level and one only within sequences, so both kinds of place are covered.
    Outcome byName = runIn(dir(), {dict, "--tag", "PatientName", "--tag", "ReferencedSOPClassUID", "explicit.dcm"});
    Outcome byHex = runIn(dir(), {dict, "--tag", "0010,0010", "--tag", "0008,1150", "explicit.dcm"});
    EXPECT_EQ(byName.status, 0);
    EXPECT_EQ(byName.out, byHex.out);
    EXPECT_NE(byName.out.find("PatientName"), std::string::npos);

    // JSON: the top-level elements asked for, whole, in file order.
    Outcome json = runIn(dir(), {dict, "--jsonl", "--tag", "PatientName", "--tag", "0008,1115", "explicit.dcm"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"attributes\":{\"class\":\"struct\",\"rows\":2,\"cols\":1,"), std::string::npos);
    // The JSON gives tags in decimal: group 8 with element 4373 is (0008,1115), 4432 is 1150, and
    // 16 with 16 is (0010,0010). On the command line the name was asked for first, but it must
    // come last, as in the file.
    std::size_t sequence = json.out.find("\"Group\":8,\"Element\":4373,");
    std::size_t nested = json.out.find("\"Group\":8,\"Element\":4432,");  // inside the sequence
    std::size_t name = json.out.find("\"Group\":16,\"Element\":16,");
    EXPECT_LT(sequence, nested);
    EXPECT_LT(nested, name);
    // This check is needed beside the comparisons: npos is greater than any position, so a missing
    // name would pass them.
    EXPECT_NE(name, std::string::npos);
    EXPECT_EQ(json.out.find("\"Group\":2,"), std::string::npos);
    // A nested tag is not a top-level one: nothing is left.
    Outcome nestedOnly = runIn(dir(), {dict, "--json", "--tag", "0008,1150", "explicit.dcm"});
    EXPECT_NE(nestedOnly.out.find("\"attributes\":{\"class\":\"struct\",\"rows\":0,\"cols\":1,"), std::string::npos);

    // A range line of the dictionary names every tag it covers.
    Bytes overlay(Order::little, VRMode::explicitVR);
    overlay.partTen().metaGroup(support::explicitLittle);
    // The dictionary has one line for (60xx,3000). Groups 6002 and 6004 both fall under it, so the
    // keyword must select two rows.
    overlay.element(0x6002, 0x3000, "OW", u8({1, 2})).element(0x6004, 0x3000, "OW", u8({3, 4}));
    writeFile(dir() / "overlay.dcm", overlay.bytes());
    Outcome range = runIn(dir(), {dict, "--jsonl", "--tag", "OverlayData", "overlay.dcm"});
    EXPECT_NE(range.out.find("\"rows\":2,\"cols\":1,"), std::string::npos) << range.out;
    fs::remove(dir() / "overlay.dcm");

    Outcome unknown = runIn(dir(), {dict, "--tag", "PatientNaem", "explicit.dcm"});
    EXPECT_EQ(unknown.status, 2);
    // A misspelt keyword can be told from a known one only with the dictionary at hand, yet it
    // ends with status 2 like other mistakes in the arguments.
    EXPECT_EQ(unknown.err, "tagwalk: --tag: no element is named PatientNaem in the dictionary test.dic\n");
}

namespace {

// A PNG read back with libpng's simplified API, as 8-bit samples.
struct Decoded {
    unsigned width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> samples;
};

// The pixel format has to be set between the two libpng calls: the first fills in width and
// height, and PNG_IMAGE_SIZE computes the buffer from them and the format. On failure the result
// has width 0 and no samples, which no expected picture matches.
Decoded decodePng(const std::string& bytes, bool rgb) {
    Decoded d;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
    image.format = rgb ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    d.samples.resize(PNG_IMAGE_SIZE(image));
    // No colour-space conversion: the samples come back as stored.
    if (!png_image_finish_read(&image, nullptr, d.samples.data(), 0, nullptr)) return {};
    d.width = image.width;
    d.height = image.height;
    d.channels = rgb ? 3 : 1;
    return d;
}

}  // namespace

// The same --out option writes different formats according to the ending of the target. The test
// covers arrays (.npy), pictures (.png) and the compressed bytes themselves (.jpg, .j2k), then the
// combinations that must be refused.
TEST_F(CliTest, OutWritesPicturesByTheTargetsExtension) {
    fs::path d = dir() / "pictures";
    fs::create_directories(d);
    // Two RGB frames of 2 x 1 pixels, planes apart (Planar Configuration 1).
    Bytes rgb(Order::little, VRMode::explicitVR);
    rgb.partTen().metaGroup(support::explicitLittle);
    // In each frame the two red samples come first, then green, then blue: 10 11, 20 21, 30 31.
    // Interleaved by pixel this becomes 10 20 30, 11 21 31, which is what the outputs below must
    // hold.
    rgb.element(0x0028, 0x0002, "US", u8({3, 0}))
        .element(0x0028, 0x0004, "CS", "RGB ")
        .element(0x0028, 0x0006, "US", u8({1, 0}))
        .element(0x0028, 0x0008, "IS", "2 ")
        .element(0x0028, 0x0010, "US", u8({1, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({8, 0}))
        .element(0x7FE0, 0x0010, "OB", u8({10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61}));
    writeFile(d / "rgb.dcm", rgb.bytes());
    // 2 x 2 signed 12-bit values in 16 bits, windowed by center 0, width 101.
    Bytes ct(Order::little, VRMode::explicitVR);
    ct.partTen().metaGroup(support::explicitLittle);
    // Of 16 bits 12 are stored and the value is signed, so 0800 means -2048. Without extending the
    // sign from bit 11 it would come out as 2048.
    ct.element(0x0028, 0x0004, "CS", "MONOCHROME2 ")
        .element(0x0028, 0x0010, "US", u8({2, 0}))
        .element(0x0028, 0x0011, "US", u8({2, 0}))
        .element(0x0028, 0x0100, "US", u8({16, 0}))
        .element(0x0028, 0x0101, "US", u8({12, 0}))
        .element(0x0028, 0x0103, "US", u8({1, 0}))
        .element(0x0028, 0x1050, "DS", "0 ")
        .element(0x0028, 0x1051, "DS", "101 ")
        // -2048, -50 (with a stray bit above the stored ones), 0, 2047
        .element(0x7FE0, 0x0010, "OW", u8({0x00, 0x08, 0xCE, 0xFF, 0x00, 0x00, 0xFF, 0x07}));
    writeFile(d / "ct.dcm", ct.bytes());

    auto out = [&](const std::string& target, const std::string& file, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{dict, "--out", "pictures/" + target};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("pictures/" + file);
        return runIn(dir(), args);
    };

    // .npy: dtype and shape in the header, frames interleaved as NumPy
    // reads them.
    Outcome npy = out("rgb.npy", "rgb.dcm");
    ASSERT_EQ(npy.status, 0) << npy.err;
    std::string array = readFile(d / "rgb.npy");
    // The shape lists frames, rows, columns and samples, here 2, 1, 2 and 3. The type |u1 is an
    // unsigned byte, for which byte order has no meaning.
    std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (2, 1, 2, 3), }";
    // This guards the reads of bytes 8 and 9 below, which hold the header's length with the low
    // byte first.
    ASSERT_GT(array.size(), 10u);
    // Magic and version, the header's length, the header; the data starts
    // at a multiple of 64.
    std::size_t start = 10 + (static_cast<unsigned char>(array[8]) | static_cast<unsigned char>(array[9]) << 8);
    EXPECT_EQ(start % 64, 0u);
    // The length 8 is given because the version ends in a zero byte, where a plain literal would
    // stop.
    EXPECT_EQ(array.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    EXPECT_EQ(array.substr(10, header.size()), header);
    EXPECT_EQ(array[start - 1], '\n');
    EXPECT_EQ(array.substr(start), std::string({10, 20, 30, 11, 21, 31, 40, 50, 60, 41, 51, 61}));
    Outcome ctNpy = out("ct.npy", "ct.dcm");
    ASSERT_EQ(ctNpy.status, 0) << ctNpy.err;
    std::string values = readFile(d / "ct.npy");
    EXPECT_NE(values.find("'descr': '<i2'"), std::string::npos);
    // With a single frame and a single sample per pixel, those dimensions are left out of the
    // shape.
    EXPECT_NE(values.find("'shape': (2, 2)"), std::string::npos);
    // The four values take two bytes each, so they are the last 8 bytes. The first changes from 00
    // 08 to 00 F8 and is then -2048 in 16 bits as well.
    EXPECT_EQ(values.substr(values.size() - 8), std::string("\x00\xF8\xCE\xFF\x00\x00\xFF\x07", 8));  // sign-extended

    // PNG: the first frame, as RGB; the window maps -50.5 and below to 0,
    // 49.5 and above to 255, linearly between: -50 to 1.3, 0 to 128.8.
    Outcome png = out("rgb.png", "rgb.dcm");
    ASSERT_EQ(png.status, 0) << png.err;
    Decoded picture = decodePng(readFile(d / "rgb.png"), true);
    EXPECT_EQ(picture.width, 2u);
    EXPECT_EQ(picture.height, 1u);
    EXPECT_EQ(picture.samples, u8({10, 20, 30, 11, 21, 31}));
    ASSERT_EQ(out("ct.png", "ct.dcm").status, 0);
    // For a value x the grey level is ((x + 0.5) / 100 + 0.5) x 255. For -50 that is 1.275,
    // rounded to 1; for 0 it is 128.775, rounded to 129. The outer two values lie beyond the
    // window and are clamped to 0 and 255.
    EXPECT_EQ(decodePng(readFile(d / "ct.png"), false).samples, u8({0, 1, 129, 255}));
    ASSERT_EQ(out("second.png", "rgb.dcm", {"--frames", "2"}).status, 0);
    EXPECT_EQ(decodePng(readFile(d / "second.png"), true).samples, u8({40, 50, 60, 41, 51, 61}));

    // An encapsulated frame: its fragment bytes alone; the whole value: the
    // fragments of its one frame.
    ASSERT_EQ(runIn(dir(), {dict, "--out", "pictures/frame.jpg", "--frames", "2", "encapsulated.dcm"}).status, 0);
    // The file holds the six bytes of the second fragment only. The offset table and item headers
    // that the raw form of --out writes would make the picture unreadable for other programs.
    EXPECT_EQ(readFile(d / "frame.jpg"), "\xB1\xB2\xB3\xB4\xB5\xB6");
    ASSERT_EQ(runIn(dir(), {dict, "--out", "pictures/all.j2k", "encapsulated.dcm"}).status, 0);
    // Without --frames the fragments of 4, 6 and 2 bytes are joined in file order, again without
    // their item headers.
    EXPECT_EQ(readFile(d / "all.j2k"), "\xA1\xA2\xA3\xA4\xB1\xB2\xB3\xB4\xB5\xB6\xC1\xC2");

    // Refusals name the reason and leave no file, not even a temporary one.
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    } refusals[] = {
        {{"--out", "pictures/x.jpg", "pictures/rgb.dcm"}, "the pixel data is native, not encapsulated"},
        {{"--out", "pictures/x.png", "encapsulated.dcm"}, "the pixel data is encapsulated (compressed)"},
        {{"--out", "pictures/x.png", "explicit.dcm"}, "no pixel data (7FE0,0010) among the elements"},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::string> args{dict};
        args.insert(args.end(), r.args.begin(), r.args.end());
        Outcome run = runIn(dir(), args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
    }
    for (const auto& entry : fs::directory_iterator(d)) {
        std::string name = entry.path().filename().string();
        // The refused targets are named x with some ending, so any file that starts with "x." was
        // left by a call that should have written nothing.
        EXPECT_TRUE(name.rfind("x.", 0) != 0 && name.find("tagwalk-out") == std::string::npos) << name;
    }
    std::error_code ignored;
    fs::remove_all(d, ignored);
}

namespace {

// What the completion function offers for a command line whose last word
// is being typed.
std::string complete(const std::string& words, const fs::path& dir) {
    // Plays the part of the shell: it loads the completion script, fills COMP_WORDS, points
    // COMP_CWORD at the last word, calls the function and prints the replies one per line. For
    // "tagwalk -" that is two words and the index 1. The words are pasted into a script within
    // single quotes, so they must not contain one themselves.
    std::string script = (fs::path(TAGWALK_SOURCE_DIR) / "cli/completion.bash").string();
    std::string command = "cd '" + dir.string() + "' && bash -c 'source \"" + script + "\"; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tagwalk; printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out;
}

}  // namespace

TEST_F(CliTest, BashCompletionOffersEveryOptionOfTheHelp) {
    Outcome help = runIn(dir(), {"--help"});
    std::set<std::string> inHelp;
    // An option counts only at the start or after a blank or comma, so the hyphen inside a word is
    // not taken for one. The second group is the option without the character before it.
    std::regex option("(^|[ ,])(--?[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator();
         ++it) {
        inHelp.insert((*it)[2]);
    }
    std::string offered = complete("tagwalk -", dir());
    std::set<std::string> completed;
    std::istringstream lines(offered);
    for (std::string line; std::getline(lines, line);) completed.insert(line);
    inHelp.erase("-");
    // Comparing the sets works in both directions: an option missing from the completion fails,
    // and so does one that the help does not mention.
    EXPECT_EQ(completed, inHelp) << offered;
    // The word typed so far filters the values, so "never" is not offered. The next line passes an
    // empty word, for which both byte orders are listed.
    EXPECT_EQ(complete("tagwalk --color=a", dir()), "auto\nalways\n");
    EXPECT_EQ(complete("tagwalk --machine-order \"\"", dir()), "L\nB\n");
    EXPECT_NE(complete("tagwalk expl", dir()).find("explicit.dcm"), std::string::npos);
}

namespace {

// Whether the output holds a byte sequence that acts on a terminal: C0
// controls other than line feed, DEL, C1 controls as UTF-8 (C2 80..C2 9F),
// bidirectional overrides, isolates and marks, the line and paragraph
// separators.
std::string terminalActors(const std::string& text) {
    // Collects the offsets of the hits; an empty result means there are none. Tabs and carriage
    // returns count as hits too, since the line feed is the only control character let through.
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Positions behind the end read as 0, which lies in none of the ranges, so a sequence cut
        // off at the end is neither matched nor read past.
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        // The byte ranges stand for code points: E2 80 with 8E to 8F is U+200E to U+200F, with A8
        // to AE U+2028 to U+202E; E2 81 with A6 to A9 is U+2066 to U+2069; D8 9C is U+061C.
        bool actor = (c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
                     (c == 0xE2 && next == 0x80 && ((third >= 0x8E && third <= 0x8F) || (third >= 0xA8 && third <= 0xAE))) ||
                     (c == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xA9) || (c == 0xD8 && next == 0x9C);
        if (actor) found += "offset " + std::to_string(i) + "; ";
    }
    return found;
}

}  // namespace

TEST_F(CliTest, ControlAndBidiCharactersAreEscapedEverywhere) {
    // A file name, a dictionary name and values that would set the title,
    // colour the terminal, start a CSI or reverse the line.
    const std::string hostile = "\x1b]0;owned\x07\xe2\x80\xae\x7f";
    const std::string name = "x" + hostile + ".dcm";
    Bytes values(Order::little, VRMode::explicitVR);
    values.partTen().metaGroup(support::explicitLittle);
    // Literals such as "\x9b" "31m" are split because the digits that follow would otherwise
    // belong to the hexadecimal escape.
    values.element(0x0008, 0x0005, "CS", "ISO_IR 192")
        .element(0x0008, 0x0070, "LO", "a\xc2\x9b" "31m\xe2\x81\xa6z\xe2\x80\xa8\xd8\x9c\xe2\x80\xa9 ")
        .element(0x0010, 0x0010, "PN", "\x1b[2J^\xe2\x80\x8f ");
    writeFile(dir() / name, values.bytes());
    Bytes latin(Order::little, VRMode::explicitVR);
    latin.partTen().metaGroup(support::explicitLittle);
    // In this character set the byte 9B stands alone for the control character U+009B. It becomes
    // visible as such only after decoding, so the escaping has to work on the decoded text.
    latin.element(0x0008, 0x0005, "CS", "ISO_IR 100").element(0x0008, 0x0070, "LO", "C1 \x9b" "31m ");
    writeFile(dir() / "latin.dcm", latin.bytes());
    std::string dictionary = std::string(dictionaryText) + "(0010,0020)\tLO\tPatient\x1b[31mID\t1\n";
    writeFile(dir() / "hostile.dic", std::vector<std::uint8_t>(dictionary.begin(), dictionary.end()));
    Bytes id(Order::little, VRMode::explicitVR);
    id.partTen().metaGroup(support::explicitLittle);
    id.element(0x0010, 0x0020, "LO", "ID1 ");
    writeFile(dir() / "id.dcm", id.bytes());

    // The last argument names no file, so the status is 1 and the hostile characters also pass
    // through an error message.
    Outcome run = runIn(dir(), {"--dict=hostile.dic", name, "latin.dcm", "id.dcm", "missing" + hostile});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(terminalActors(run.out), "") << run.out;
    EXPECT_EQ(terminalActors(run.err), "") << run.err;
    const std::string shown = "x\\x1B]0;owned\\x07\\u202E\\x7F.dcm";
    EXPECT_NE(run.out.find("==> " + shown + " <=="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("a\\u009B31m\\u2066z"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\\x1B[2J^\\u200F"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("C1 \\u009B31m"), std::string::npos) << run.out;  // 0x9B in Latin-1 is U+009B
    EXPECT_NE(run.out.find("LO Patient\\x1B[31mID"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("tagwalk: error: missing\\x1B]0;owned\\x07\\u202E\\x7F: "), std::string::npos) << run.err;

    // The JSON formats escape the same characters, whatever the output is.
    for (const char* format : {"dicom-json", "jsonl"}) {
        SCOPED_TRACE(format);
        Outcome json = runIn(dir(), {"--dict=hostile.dic", "--format", format, name, "latin.dcm"});
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(terminalActors(json.out), "") << json.out;
        EXPECT_EQ(terminalActors(json.err), "") << json.err;
    }
    Outcome model = runIn(dir(), {"--format", "dicom-json", name, "latin.dcm"});
    EXPECT_NE(model.out.find("\"a\\u009B31m\\u2066z\\u2028\\u061C\\u2029\""), std::string::npos) << model.out;
    EXPECT_NE(model.out.find("\"Alphabetic\":\"\\u001B[2J^\\u200F\""), std::string::npos) << model.out;
    EXPECT_NE(model.out.find("\"C1 \\u009B31m\""), std::string::npos) << model.out;
    fs::remove(dir() / name);
}

TEST_F(CliTest, NamesAreCutByWidthAndNeverFillALine) {
    // A keyword of 100000 letters stands in for a dictionary entry that would fill many lines by
    // itself. The value behind it has just four characters, so what must be cut is the name.
    std::string dictionary = std::string(dictionaryText) + "(0010,0020)\tLO\t" + std::string(100000, 'N') + "\t1\n";
    writeFile(dir() / "long.dic", std::vector<std::uint8_t>(dictionary.begin(), dictionary.end()));
    Bytes id(Order::little, VRMode::explicitVR);
    id.partTen().metaGroup(support::explicitLittle);
    id.element(0x0010, 0x0020, "LO", "ID1 ");
    writeFile(dir() / "id.dcm", id.bytes());
    // The last row passes no width and expects at most 260 columns, although the output is a pipe:
    // names are bounded even where lines are not cut.
    struct Case {
        std::vector<std::string> args;
        std::size_t columns;
    } cases[] = {{{"--width", "80"}, 80}, {{"--width", "60"}, 60}, {{}, 260}};
    for (const Case& c : cases) {
        std::vector<std::string> args{"--dict=long.dic"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("id.dcm");
        SCOPED_TRACE(transcript(args, {}));
        Outcome run = runIn(dir(), args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        bool seen = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("(0010,0020)", 0) != 0) continue;
            seen = true;
            std::size_t columns = 0;
            // Continuation bytes are not counted, so the ellipsis takes one column.
            for (unsigned char ch : line) columns += (ch & 0xC0) != 0x80;
            EXPECT_LE(columns, c.columns) << line;
            // Without --width the dictionary reader's own bound may be the
            // shorter one.
            if (!c.args.empty()) {
                EXPECT_NE(line.find("NNNN\xE2\x80\xA6"), std::string::npos) << line;
            }
        }
        // Without a line for this element the checks in the loop would never have run.
        EXPECT_TRUE(seen) << run.out;
    }
}

TEST_F(CliTest, LinesOnAPipeAreWhole) {
    // 600 characters of a UID list and a text of 1000: nothing cut without
    // --width when the output is not a terminal.
    std::string uids;
    // Each UID has 24 characters and its number, so with 19 separators the 20 of them make 480 +
    // 30 + 19 = 529 characters. That is odd, so one zero byte is added below, as DICOM wants
    // values of even length.
    for (int i = 0; i < 20; ++i) uids += (i ? "\\" : "") + std::string("1.2.840.10008.5.1.4.1.1.") + std::to_string(i);
    std::string text(1000, 'T');
    Bytes f(Order::little, VRMode::explicitVR);
    f.partTen().metaGroup(support::explicitLittle);
    f.element(0x0008, 0x0016, "UI", uids.size() % 2 ? uids + std::string(1, '\0') : uids)
        .element(0x0020, 0x4000, "LT", text);
    writeFile(dir() / "wide.dcm", f.bytes());
    Outcome run = runIn(dir(), {dict, "wide.dcm"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("\xE2\x80\xA6"), std::string::npos) << run.out;
    // The second UID is one the program can name and gets its name in parentheses; the first has
    // none.
    EXPECT_NE(run.out.find("1.2.840.10008.5.1.4.1.1.0 | 1.2.840.10008.5.1.4.1.1.1 (Computed Radiography Image Storage)"),
              std::string::npos)
        << run.out;
    // The line feed directly behind the last UID shows that the list is complete and that the
    // padding byte is not printed.
    EXPECT_NE(run.out.find("1.2.840.10008.5.1.4.1.1.19\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(std::string(1000, 'T')), std::string::npos);
}

// The same rules as for the handmade files, applied to files from another source. The groups in
// two of the reasons are simply first bytes read low byte first: 54 65, the start of "Te", gives
// 6554, and 1F 8B, the start of a gzip file, gives 8B1F.
TEST_F(CliTest, VerdictsAndNotesOnPydicomTestFiles) {
    fs::path data = pydicomTestFiles();
    if (data.empty()) GTEST_SKIP() << "no python3 on PATH has pydicom (Debian's python3-pydicom)";
    struct Case {
        const char* file;
        const char* verdict;  // the start of the last line
        const char* note;     // a line the tree must hold, or ""
        int strict;
    } cases[] = {
        {"image_dfl.dcm", "-- verdict: read with warnings",
         "-- note: the data set is deflated (1.2.840.10008.1.2.1.99): read as stored, without inflating it", 3},
        {"ExplVR_BigEndNoMeta.dcm", "-- verdict: read with warnings",
         "-- note: the first group reads as 0800: the file is likely big endian", 3},
        {"ExplVR_LitEndNoMeta.dcm", "-- verdict: read",
         "-- note: no DICM marker and explicit VR: taken as little endian by rule, without a byte-order probe", 0},
        {"meta_missing_tsyntax.dcm", "-- verdict: read with warnings",
         "-- note: the file meta group names no transfer syntax", 3},
        {"README.txt", "-- verdict: probably not DICOM (no DICM marker, and the first group 6554", "", 4},
        {"zipMR.gz", "-- verdict: probably not DICOM (no DICM marker, and the first group 8B1F", "", 4},
        {"test1.json", "-- verdict: probably not DICOM", "", 4},
        {"UN_sequence.dcm", "-- verdict: read with warnings",
         "-- note: element (4453,100C) at 358 is UN of undefined length", 3},
        {"rtstruct.dcm", "-- verdict: read", "", 0},
        {"CT_small.dcm", "-- verdict: read", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = (data / c.file).string();
        // Depth 0 without values shortens the tree but must not suppress notes and verdict. The
        // sequence note about (4453,100C) shows that the whole file is still examined.
        Outcome run = runIn(dir(), {"--strict", "--depth", "0", "--no-values", path});
        EXPECT_EQ(lastLine(run.out).substr(0, std::strlen(c.verdict)), c.verdict) << run.out;
        if (*c.note) {
            EXPECT_NE(run.out.find(c.note), std::string::npos) << run.out;
        }
        EXPECT_EQ(run.status, c.strict);
    }
}
