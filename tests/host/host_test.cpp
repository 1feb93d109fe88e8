// The host runtime: host memory by call, fault injection, the call boundary
// (errors, warnings, console), host arrays and their release, module loading
// and unloading, and the message catalog.
#include "host/program/program.h"
#include "support/rows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using hst::CallResult;
using hst::MemoryCounts;
using hst::Module;

// Counts relative to the start of a test: other suites share the process.
struct CountsSince {
    // The snapshot is taken when the object is constructed, so a test declares its CountsSince
    // before the arrays and blocks it wants to measure. Whatever was live earlier in the process
    // then cancels out of the differences.
    MemoryCounts start = hst::memoryCounts();
    long callScoped() const { return diff(hst::memoryCounts().callScoped, start.callScoped); }
    long persistent() const { return diff(hst::memoryCounts().persistent, start.persistent); }
    long arrays() const { return diff(hst::memoryCounts().arrays, start.arrays); }
    // Both counts are converted to signed before the subtraction. A count that falls below its
    // start comes out negative, for example 3 now against 5 then gives -2, where subtracting the
    // unsigned values would wrap to a huge number and hide a double release.
    static long diff(std::size_t now, std::size_t then) {
        return static_cast<long>(now) - static_cast<long>(then);
    }
};

// Each insert is tagged with its kind, so a text "3" and a number 3 do not compare equal.
// oddLength("FFFE", "E000", 3) becomes text:FFFE, text:E000, number:3, in the order the message
// holds them.
std::vector<std::string> insertTexts(const hst::Message& message) {
    std::vector<std::string> out;
    for (const msgkit::Insert& insert : message.inserts) {
        out.push_back(insert.isText ? "text:" + insert.text : "number:" + std::to_string(insert.number));
    }
    return out;
}

bool aligned(const void* address, std::uintptr_t alignment) {
    return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

// Resident memory of this process in bytes.
long residentBytes() {
    // The second number in /proc/self/statm is the count of resident pages, hence the
    // multiplication by the page size at the end. A failure to open or to parse shows as a
    // negative result.
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

// The tests below address these fields by position as well as by name: 0 is Group, 2 VR, 3 Length,
// 5 Name, 6 Data, 7 Location. Reordering the list means changing those literals, and the count 9
// passed with it.
const char* kAttrFields[] = {"Group", "Element", "VR", "Length", "VM", "Name", "Data", "Location", "IsLittleEndian"};

// ---------------------------------------------------------------------------
// Host memory
// ---------------------------------------------------------------------------

TEST(HostMemory, CallScopedBlocksAreReleasedWhenTheCallReturns) {
    CountsSince counts;
    // A module without an entry function has nothing to call by arguments; run() executes the
    // given lambda as the body of a call instead. Most tests use this form to work inside a call
    // without writing an entry.
    Module module = Module::fromEntry(nullptr);
    long during = -1;
    CallResult result = module.run([&] {
        // Small, size-class boundary and large (malloc-backed) blocks.
        for (std::size_t size : {0ul, 1ul, 16ul, 17ul, 1024ul, 1025ul, 100000ul}) {
            // A request for zero bytes must also yield a real block that counts, so all seven
            // sizes contribute two blocks each. That makes the 14 expected after the call.
            ASSERT_NE(hvMalloc(size), nullptr) << size;
            ASSERT_NE(hvCalloc(size, 1), nullptr) << size;
        }
        // The count has to be read before the lambda returns, since the end of the call brings it
        // back to zero. A failed ASSERT leaves only the lambda, not the test; during then keeps
        // its -1 and the comparison below fails too.
        during = counts.callScoped();
    });
    ASSERT_TRUE(result.ok) << result.error.text;
    EXPECT_EQ(during, 14);
    EXPECT_EQ(counts.callScoped(), 0);
    EXPECT_EQ(counts.persistent(), 0);
}

TEST(HostMemory, CallScopedBlocksAreReleasedWhenTheCallRaises) {
    CountsSince counts;
    Module module = Module::fromEntry(nullptr);
    CallResult result = module.run([&] {
        // Three kinds of call-scoped block are left behind on purpose: a small one, a zeroed one
        // of 12,000 bytes and a text copy. The raise skips any cleanup the body could do, so only
        // the call boundary can release them.
        hvMalloc(40);
        hvCalloc(3, 4000);
        // The temporary array is destroyed at the end of this statement. The text is a block of
        // its own and stays with the call.
        char* text = hvArrayToString(hst::makeString("path").get());
        (void)text;
        hvErrMsgId(ravik::tagwalk::freadError());
    });
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.identifier, "ravik::tagwalk::freadError");
    EXPECT_EQ(counts.callScoped(), 0);
}

TEST(HostMemory, PersistentBlocksOutliveTheCallUntilFreed) {
    CountsSince counts;
    Module module = Module::fromEntry(nullptr);
    void* kept = nullptr;
    void* keptLarge = nullptr;
    CallResult first = module.run([&] {
        // The pointers live outside the lambda because the second call has to free what the first
        // one made.
        kept = hvMalloc(24);
        keptLarge = hvCalloc(1, 5000);
        hstMakeMemoryPersistent(kept);
        hstMakeMemoryPersistent(keptLarge);
        hstMakeMemoryPersistent(kept);  // a second time changes nothing
        // This block is never made persistent. With it, the counts after the call tell the two
        // fates apart: none call-scoped, two persistent. The latter also shows that marking kept
        // twice did not count it twice.
        hvMalloc(24);
        // The literal has 25 characters and the block 24 bytes, so the copy fills the block
        // exactly and leaves no terminator. That is why the check after the call uses memcmp and
        // not a string comparison.
        std::memcpy(kept, "still here after the call", 24);
    });
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(counts.callScoped(), 0);
    EXPECT_EQ(counts.persistent(), 2);
    EXPECT_EQ(std::memcmp(kept, "still here after the call", 24), 0);

    CallResult second = module.run([&] {
        // The blocks are released from a later call than the one that allocated them, and the null
        // pointer must be accepted without disturbing either count.
        hvFree(kept);
        hvFree(keptLarge);
        hvFree(nullptr);
    });
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(counts.persistent(), 0);
    EXPECT_EQ(counts.callScoped(), 0);
}

TEST(HostMemory, BlocksMadeOutsideACallBelongToTheNextCall) {
    CountsSince counts;
    hvMalloc(10);
    hvCalloc(2, 2);
    EXPECT_EQ(counts.callScoped(), 2);
    Module module = Module::fromEntry(nullptr);
    // An empty body is enough: the two blocks allocated beforehand are released when this call
    // returns, although it did not make them.
    ASSERT_TRUE(module.run([] {}).ok);
    EXPECT_EQ(counts.callScoped(), 0);
}

TEST(HostMemory, FreedBlocksLeaveTheCount) {
    CountsSince counts;
    Module module = Module::fromEntry(nullptr);
    long during = -1;
    ASSERT_TRUE(module.run([&] {
        // One small block and one beyond the 1024-byte size classes, because the two are backed
        // differently. The count is read inside the call; afterwards it would be zero even if
        // hvFree had done nothing.
        void* a = hvMalloc(8);
        void* b = hvMalloc(2000);
        hvFree(a);
        hvFree(b);
        during = counts.callScoped();
    }).ok);
    EXPECT_EQ(during, 0);
}

TEST(HostMemory, CallocZeroFillsEvenReusedBlocksAndBlocksAreAligned) {
    Module module = Module::fromEntry(nullptr);
    ASSERT_TRUE(module.run([] {
        for (std::size_t size : {1ul, 15ul, 16ul, 100ul, 1000ul, 1024ul, 3000ul}) {
            SCOPED_TRACE(size);
            // A block of this size class full of ones goes back to the free
            // list; the next calloc of the class must still be all zero.
            unsigned char* dirty = static_cast<unsigned char*>(hvMalloc(size));
            ASSERT_NE(dirty, nullptr);
            EXPECT_TRUE(aligned(dirty, 16));
            // Only the requested size is dirtied, as a caller may do no more. Freeing the block
            // and asking for the same size again invites the host to hand the same storage back.
            std::memset(dirty, 0xff, size);
            hvFree(dirty);
            unsigned char* clean = static_cast<unsigned char*>(hvCalloc(size, 1));
            ASSERT_NE(clean, nullptr);
            EXPECT_TRUE(aligned(clean, 16));
            for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(clean[i], 0) << i;
        }
    }).ok);
}

TEST(HostMemory, CallocWhoseSizeOverflowsGivesNone) {
    Module module = Module::fromEntry(nullptr);
    // The product is about one and a half times SIZE_MAX and fits no size_t. The expected answer
    // is a null pointer returned to the caller, not a raised error, so the surrounding call still
    // has to succeed.
    ASSERT_TRUE(module.run([] { EXPECT_EQ(hvCalloc(SIZE_MAX / 2, 3), nullptr); }).ok);
}

// ---------------------------------------------------------------------------
// Fault injection
// ---------------------------------------------------------------------------

TEST(FaultInjection, OnlyTheNthRequestFails) {
    Module module = Module::fromEntry(nullptr);
    ASSERT_TRUE(module.run([] {
        // hostAllocationCount runs on across requests, so only the difference from this value
        // means anything.
        const long before = hst::hostAllocationCount();
        // Counting for the failure starts at the arming: the third request from here fails,
        // whatever was requested earlier.
        hst::failHostAllocationAt(3);
        EXPECT_NE(hvMalloc(8), nullptr);
        EXPECT_NE(hvCalloc(1, 8), nullptr);
        EXPECT_EQ(hvMalloc(8), nullptr);    // the third
        EXPECT_NE(hvCalloc(1, 8), nullptr); // and only the third
        EXPECT_NE(hvMalloc(8), nullptr);
        // Five requests were made and one of them gave null, yet the difference is 5, so a failed
        // request counts like the others. A sweep over every n depends on that numbering.
        EXPECT_EQ(hst::hostAllocationCount() - before, 5);
    }).ok);
}

TEST(FaultInjection, FirstRequestAndTurningItOff) {
    Module module = Module::fromEntry(nullptr);
    ASSERT_TRUE(module.run([] {
        hst::failHostAllocationAt(1);
        // The armed failure is spent by the request it hits. The identical request right after it
        // succeeds without any disarming.
        EXPECT_EQ(hvCalloc(4, 4), nullptr);
        EXPECT_NE(hvCalloc(4, 4), nullptr);
        hst::failHostAllocationAt(2);
        // Zero cancels a pending failure. Two requests follow because the failure had been armed
        // for the second; one success alone would prove nothing.
        hst::failHostAllocationAt(0);
        EXPECT_NE(hvMalloc(4), nullptr);
        EXPECT_NE(hvMalloc(4), nullptr);
    }).ok);
}

TEST(FaultInjection, TextCopiesAreNeitherCountedNorFailed) {
    Module module = Module::fromEntry(nullptr);
    hst::ArrayPtr path = hst::makeString("/data/file.dcm");
    ASSERT_TRUE(module.run([&] {
        const long before = hst::hostAllocationCount();
        // Arming the very next request makes the copy below a real probe: if it counted as a
        // request, text would be null.
        hst::failHostAllocationAt(1);
        char* text = hvArrayToString(path.get());
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "/data/file.dcm");
        EXPECT_EQ(hst::hostAllocationCount(), before);
        // Besides proving that the failure is still pending, this request uses it up, so no armed
        // failure is carried into the tests that follow.
        EXPECT_EQ(hvMalloc(1), nullptr);  // the armed failure still waits for a real request
    }).ok);
}

// ---------------------------------------------------------------------------
// The call boundary
// ---------------------------------------------------------------------------

struct SetOnDestruction {
    // Points at a flag the object does not own, so the flag must outlive it. The flag turning true
    // is the evidence that the stack was unwound through destructors and not jumped over.
    bool* flag;
    ~SetOnDestruction() { *flag = true; }
};

// An entry function has a fixed signature and cannot capture, so what it observes goes through
// globals. The test resets both flags before its call.
bool guardDestroyed = false;
bool ranAfterRaise = false;

// Builds one of everything a call can leave behind, then raises: two outputs, the second a struct
// with a value in it, a matrix stored nowhere, a text copy and a local object with a destructor.
// Neither the assignment after the raise nor the final hvFree is meant to run.
void raisingEntry(int, hvArray* plhs[], int, const hvArray* prhs[]) {
    SetOnDestruction guard{&guardDestroyed};
    plhs[0] = hvCreateString("must not be stored");
    const char* fields[] = {"A"};
    plhs[1] = hvCreateStructMatrix(1, 1, 1, fields);
    // The struct takes over the scalar, so releasing the rejected output has to release this value
    // as well.
    hvSetField(plhs[1], 0, "A", hvCreateDoubleScalar(1));
    hvCreateNumericMatrix(1, 500, HV_CLASS_UINT8, HV_REAL);
    char* path = hvArrayToString(prhs[0]);
    // 4294967295 is the largest unsigned 32-bit value. The test looks for it in the inserts and in
    // the text, which would expose a passage through a signed 32-bit number, where it would turn
    // into -1.
    hvErrMsgId(ravik::tagwalk::badEncapsulatedGroup("FFFE", "E0DD", 4294967295));
    ranAfterRaise = true;
    hvFree(path);
}

TEST(CallBoundary, AnErrorUnwindsStoresNoOutputAndLeavesNothing) {
    CountsSince counts;
    guardDestroyed = false;
    ranAfterRaise = false;
    Module module = Module::fromEntry(raisingEntry);
    hst::ArrayPtr path = hst::makeString("x.dcm");
    CallResult result = module.call({path.get()});
    ASSERT_FALSE(result.ok);
    EXPECT_TRUE(guardDestroyed);
    EXPECT_FALSE(ranAfterRaise);
    // The outputs can be indexed even after a failed call; they are null, although the entry had
    // already written to plhs before it raised.
    EXPECT_EQ(result.outputs[0], nullptr);
    EXPECT_EQ(result.outputs[1], nullptr);
    EXPECT_EQ(result.error.identifier, "ravik::tagwalk::badEncapsulatedGroup");
    EXPECT_EQ(insertTexts(result.error),
              (std::vector<std::string>{"text:FFFE", "text:E0DD", "number:4294967295"}));
    EXPECT_NE(result.error.text.find("(FFFE,E0DD)"), std::string::npos) << result.error.text;
    EXPECT_NE(result.error.text.find("4294967295"), std::string::npos) << result.error.text;
    EXPECT_EQ(counts.callScoped(), 0);
    EXPECT_EQ(counts.arrays(), 1);  // only the argument
}

// The caller passes three arguments and no output count; the entry still sees room for two
// outputs. Both are checked here because the test itself only sees the results.
void returningEntry(int nlhs, hvArray* plhs[], int nrhs, const hvArray*[]) {
    EXPECT_EQ(nlhs, 2);
    EXPECT_EQ(nrhs, 3);
    const char* fields[] = {"Txfr", "Endian"};
    hvArray* info = hvCreateStructMatrix(1, 1, 2, fields);
    hvSetField(info, 0, "Txfr", hvCreateString("1.2.840.10008.1.2"));
    hvSetField(info, 0, "Endian", hvCreateString("L"));
    // These two arrays go neither into an output nor into the struct. The boundary has to release
    // them while it keeps info and the two texts info holds, which takes telling loose arrays from
    // owned ones.
    hvCreateString("dropped: in no struct and no output");
    hvCreateDoubleScalar(7);
    plhs[0] = hvCreateNumericMatrix(1, 3, HV_CLASS_UINT8, HV_REAL);
    plhs[1] = info;
}

TEST(CallBoundary, OutputsAreStoredAndLooseArraysReleased) {
    CountsSince counts;
    Module module = Module::fromEntry(returningEntry);
    hst::ArrayPtr a = hst::makeString("a"), b = hst::makeDouble(2), c = hst::makeLogical(true);
    CallResult result = module.call({a.get(), b.get(), c.get()});
    ASSERT_TRUE(result.ok) << result.error.text;
    ASSERT_NE(result.outputs[0], nullptr);
    ASSERT_NE(result.outputs[1], nullptr);
    EXPECT_EQ(hst::classOf(result.outputs[0].get()), HV_CLASS_UINT8);
    EXPECT_EQ(hst::colsOf(result.outputs[0].get()), 3u);
    const hvArray* info = result.outputs[1].get();
    EXPECT_EQ(hst::textOf(hst::fieldAt(info, 0, hst::fieldNumber(info, "Txfr"))), "1.2.840.10008.1.2");
    EXPECT_EQ(hst::textOf(hst::fieldAt(info, 0, hst::fieldNumber(info, "Endian"))), "L");
    // Three arguments, the uint8 output, the struct and its two texts.
    EXPECT_EQ(counts.arrays(), 7);
    // The uint8 output accounts for one array and the struct for three, itself and its two texts.
    // Releasing both takes the count from 7 back to the 3 arguments, which belong to the test.
    result.outputs[0].reset();
    result.outputs[1].reset();
    EXPECT_EQ(counts.arrays(), 3);
}

void foreignOutputEntry(int, hvArray* plhs[], int, const hvArray* prhs[]) {
    // The cast removes const so that the caller's own array can be offered as an output. If the
    // host accepted it, the argument's ArrayPtr and the output would both own the same array.
    plhs[0] = const_cast<hvArray*>(prhs[0]);
}

TEST(CallBoundary, AnArgumentReturnedAsOutputIsRefusedNotFreedTwice) {
    CountsSince counts;
    Module module = Module::fromEntry(foreignOutputEntry);
    hst::ArrayPtr argument = hst::makeString("mine");
    CallResult result = module.call({argument.get()});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.identifier, "hst::internalError");
    EXPECT_EQ(result.outputs[0], nullptr);
    // Refusing the output must not release it either: the argument still reads back, and the count
    // of 1 shows that it is still live.
    EXPECT_EQ(hst::textOf(argument.get()), "mine");
    EXPECT_EQ(counts.arrays(), 1);
}

TEST(CallBoundary, AStandardExceptionIsAnInternalError) {
    Module module = Module::fromEntry(nullptr);
    // The exception does not leave run(). It comes back as a failed result whose only insert is
    // the text of what().
    CallResult result = module.run([] { throw std::runtime_error("boom"); });
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error.identifier, "hst::internalError");
    EXPECT_EQ(insertTexts(result.error), (std::vector<std::string>{"text:boom"}));
    EXPECT_NE(result.error.text.find("boom"), std::string::npos);
}

TEST(CallBoundary, WarningsAreRecordedInOrderAndTheCallGoesOn) {
    Module module = Module::fromEntry(nullptr);
    bool finished = false;
    CallResult result = module.run([&] {
        // The arguments are the bytes requested, the position and the bytes obtained, and the
        // inserts keep that order. The message shows them in another order: 10, 132, 4 reads as
        // "Read 4 of 10 requested bytes at file position 132."
        hvWarningMsgId(ravik::tagwalk::shortImport(10, 132, 4));
        hvWarningMsgId(ravik::tagwalk::suspiciousFile());
        hvWarningMsgId(ravik::tagwalk::oddLength("FFFE", "E000", 3));
        // Reached only if hvWarningMsgId returns, unlike hvErrMsgId, which leaves the body at
        // once.
        finished = true;
    });
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(finished);
    ASSERT_EQ(result.warnings.size(), 3u);
    EXPECT_EQ(result.warnings[0].identifier, "ravik::tagwalk::shortImport");
    EXPECT_EQ(insertTexts(result.warnings[0]), (std::vector<std::string>{"number:10", "number:132", "number:4"}));
    EXPECT_EQ(result.warnings[0].text, "Read 4 of 10 requested bytes at file position 132.");
    EXPECT_EQ(result.warnings[1].identifier, "ravik::tagwalk::suspiciousFile");
    EXPECT_TRUE(result.warnings[1].inserts.empty());
    EXPECT_EQ(result.warnings[2].identifier, "ravik::tagwalk::oddLength");
    EXPECT_EQ(insertTexts(result.warnings[2]), (std::vector<std::string>{"text:FFFE", "text:E000", "number:3"}));
}

TEST(CallBoundary, WarningsBeforeAnErrorAreKept) {
    Module module = Module::fromEntry(nullptr);
    CallResult result = module.run([] {
        hvWarningMsgId(ravik::tagwalk::shortImport(2, 0, 0));
        hvErrMsgId(ravik::tagwalk::freadError());
    });
    ASSERT_FALSE(result.ok);
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_EQ(result.warnings[0].identifier, "ravik::tagwalk::shortImport");
    EXPECT_EQ(result.error.identifier, "ravik::tagwalk::freadError");
}

TEST(CallBoundary, ConsoleTextIsCapturedPerCall) {
    Module module = Module::fromEntry(nullptr);
    const std::string longLine(1000, 'x');
    CallResult result = module.run([&] {
        // The return value is the number of characters written, as with printf: "Group = 0200
        // (512)" has 18 and the newline makes 19.
        EXPECT_EQ(hstPrintf("Group = %04X (%d)\n", 0x0200, 0x0200), 19);
        // A thousand characters in one conversion would be cut by a small fixed formatting buffer;
        // the comparison below expects every one of them and the closing bar.
        hstPrintf("%s|", longLine.c_str());
        hstPrintf("%s", "");
    });
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.console, "Group = 0200 (512)\n" + longLine + "|");
    // The second call's text stands alone in its result, so captured output does not run on from
    // one call into the next.
    CallResult next = module.run([] { hstPrintf("second"); });
    EXPECT_EQ(next.console, "second");
}

TEST(CallBoundary, AnErrorOutsideACallIsAHostError) {
    // Written as try and catch, not EXPECT_THROW, because the message carried by the exception is
    // examined too. With no call to end, the error reaches the caller as a HostError holding the
    // same identifier and inserts.
    try {
        hvErrMsgId(ravik::lexload::dictionaryOpen("/no/such.dic", "No such file or directory"));
        FAIL() << "hvErrMsgId returned";
    } catch (const hst::HostError& error) {
        EXPECT_EQ(error.message.identifier, "ravik::lexload::dictionaryOpen");
        EXPECT_EQ(insertTexts(error.message), (std::vector<std::string>{"text:/no/such.dic", "text:No such file or directory"}));
    }
}

// ---------------------------------------------------------------------------
// Host arrays
// ---------------------------------------------------------------------------

TEST(HostArrays, ScalarsStringsAndTheirQueries) {
    hst::ArrayPtr number = hst::makeDouble(2.5);
    hst::ArrayPtr yes = hst::makeLogical(true), no = hst::makeLogical(false);
    hst::ArrayPtr text = hst::makeString("L");
    hst::ArrayPtr empty = hst::makeString("");
    hst::ArrayPtr row = hst::makeDoubleRow({3, 1, 2});
    hst::ArrayPtr none = hst::makeDoubleRow({});
    hst::ArrayPtr one = hst::makeDouble(1);

    EXPECT_EQ(hvGetScalar(number.get()), 2.5);
    EXPECT_EQ(hvGetScalar(yes.get()), 1.0);
    // hvGetScalar reads the first element of a longer row and gives 0 for an array without
    // elements, so a caller that must tell an absent number from a zero has to ask hvIsEmpty
    // first.
    EXPECT_EQ(hvGetScalar(row.get()), 3.0);
    EXPECT_EQ(hvGetScalar(none.get()), 0.0);

    EXPECT_TRUE(hvIsLogicalScalarTrue(yes.get()));
    EXPECT_FALSE(hvIsLogicalScalarTrue(no.get()));
    EXPECT_FALSE(hvIsLogicalScalarTrue(one.get()));  // a double 1 is not a logical

    EXPECT_TRUE(hvIsEmpty(none.get()));
    EXPECT_TRUE(hvIsEmpty(empty.get()));
    EXPECT_FALSE(hvIsEmpty(text.get()));
    EXPECT_EQ(hvGetNumberOfElements(row.get()), 3u);

    ASSERT_NE(hvGetPr(row.get()), nullptr);
    EXPECT_EQ(hvGetPr(row.get())[2], 2.0);
    // hvGetPr answers only for doubles and gives null for a text; the characters are reached
    // through hvGetData. Code that takes the pointer without checking the class would dereference
    // null.
    EXPECT_EQ(hvGetPr(text.get()), nullptr);
    EXPECT_EQ(static_cast<const char*>(hvGetData(text.get()))[0], 'L');

    EXPECT_EQ(hst::classOf(text.get()), HV_CLASS_CHAR);
    EXPECT_EQ(hst::rowsOf(text.get()), 1u);
    EXPECT_EQ(hst::colsOf(text.get()), 1u);
    EXPECT_EQ(hst::textOf(empty.get()), "");
    // textOf gives an empty string both for an empty text and for an array that is no text. Only
    // the class tells the two apart.
    EXPECT_EQ(hst::textOf(number.get()), "");
}

// Lengths around the storage boundaries: 7 characters and the NUL fill the
// node's own bytes, 63 one line behind it, 4095 the most carved with the
// node; longer texts live outside.
TEST(HostArrays, TextsOfEveryStorageSizeRoundTrip) {
    CountsSince counts;
    Module module = Module::fromEntry(nullptr);
    for (std::size_t length : {0ul, 1ul, 7ul, 8ul, 63ul, 64ul, 4095ul, 4096ul, 5000ul}) {
        SCOPED_TRACE(length);
        std::string text;
        // A repeating alphabet makes a lost or shifted character visible, which a run of one
        // letter would hide in the middle of the text.
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        hst::ArrayPtr array(hvCreateString(text.c_str()));
        EXPECT_EQ(hst::textOf(array.get()), text);
        EXPECT_EQ(hvGetNumberOfElements(array.get()), length);
        // The terminator lies one past the counted elements: it takes storage but is not part of
        // the length. This is what makes 7, 63 and 4095 the last lengths that fit 8, 64 and 4096
        // bytes.
        EXPECT_EQ(static_cast<const char*>(hvGetData(array.get()))[length], '\0');
        ASSERT_TRUE(module.run([&] {
            char* copy = hvArrayToString(array.get());
            EXPECT_EQ(std::string(copy), text);
        }).ok);
    }
    // Each array is released at the end of its loop pass and each copy at the end of its call, so
    // nothing may be left of either kind.
    EXPECT_EQ(counts.arrays(), 0);
    EXPECT_EQ(counts.callScoped(), 0);
}

TEST(HostArrays, DoubleRowsAndStructsOfEveryStorageSize) {
    CountsSince counts;
    // A double takes 8 bytes, so 8 and 9 values lie on either side of 64 bytes, and 512 and 513 on
    // either side of 4096. The last size, 1.6 MB, is far beyond what is carved together with a
    // node.
    for (std::size_t n : {1ul, 8ul, 9ul, 512ul, 513ul, 200000ul}) {
        SCOPED_TRACE(n);
        std::vector<double> values;
        for (std::size_t i = 0; i < n; ++i) values.push_back(0.5 * static_cast<double>(i));
        hst::ArrayPtr row = hst::makeDoubleRow(values);
        EXPECT_EQ(std::vector<double>(hvGetPr(row.get()), hvGetPr(row.get()) + n), values);

        // n elements of one field: n slots, in the node's own bytes for 1,
        // carved with it up to 512.
        const char* fields[] = {"Data"};
        hst::ArrayPtr s(hvCreateStructMatrix(n, 1, 1, fields));
        for (std::size_t i = 0; i < n; ++i) hvSetField(s.get(), i, "Data", hvCreateDoubleScalar(values[i]));
        // Every seventh element is enough to catch a misplaced slot in the large case, and the
        // last one is checked separately because the stride usually misses it.
        for (std::size_t i = 0; i < n; i += 7) ASSERT_EQ(hvGetScalar(hst::fieldAt(s.get(), i, 0)), values[i]);
        EXPECT_EQ(hvGetScalar(hst::fieldAt(s.get(), n - 1, 0)), values[n - 1]);
        // The row, the struct and one scalar for each of the n elements. Values held in slots
        // count as arrays like the rest.
        EXPECT_EQ(counts.arrays(), static_cast<long>(n + 2));
    }
    EXPECT_EQ(counts.arrays(), 0);
}

TEST(HostArrays, TextCopiesAreCallScopedHostMemory) {
    CountsSince counts;
    Module module = Module::fromEntry(nullptr);
    const std::string longPath(300, 'p');  // longer than the inline storage
    hst::ArrayPtr path = hst::makeString(longPath);
    hst::ArrayPtr number = hst::makeDouble(1);
    ASSERT_TRUE(module.run([&] {
        char* copy = hvArrayToString(path.get());
        EXPECT_EQ(std::string(copy), longPath);
        // Asked for the text of a number, the host gives an empty string in a block of its own,
        // not null. It therefore counts, making two, and may be freed by hand before the call
        // ends.
        char* nothing = hvArrayToString(number.get());
        EXPECT_STREQ(nothing, "");
        EXPECT_EQ(counts.callScoped(), 2);
        hvFree(nothing);
    }).ok);
    EXPECT_EQ(counts.callScoped(), 0);
}

TEST(HostArrays, StructFieldsKeepTheirOrderAndValues) {
    CountsSince counts;
    hst::ArrayPtr attrs(hvCreateStructMatrix(3, 1, 9, kAttrFields));
    ASSERT_EQ(hst::fieldCount(attrs.get()), 9);
    for (int f = 0; f < 9; ++f) EXPECT_STREQ(hst::fieldName(attrs.get(), f), kAttrFields[f]);
    // One past the last field gives null from fieldName, while an unknown name gives -1 from
    // fieldNumber. The lookup distinguishes upper and lower case.
    EXPECT_EQ(hst::fieldName(attrs.get(), 9), nullptr);
    EXPECT_EQ(hst::fieldNumber(attrs.get(), "Location"), 7);
    EXPECT_EQ(hst::fieldNumber(attrs.get(), "location"), -1);
    EXPECT_EQ(hst::rowsOf(attrs.get()), 3u);
    EXPECT_EQ(hst::colsOf(attrs.get()), 1u);
    EXPECT_EQ(hst::fieldAt(attrs.get(), 2, 0), nullptr);  // unset

    // A name in a buffer of its own, not the literal the struct was made with.
    char name[] = "Group";
    // The values are 8, 9 and 10 for elements 0 to 2, which is where the 10 expected for element 2
    // comes from.
    for (std::size_t i = 0; i < 3; ++i) hvSetField(attrs.get(), i, name, hvCreateDoubleScalar(8.0 + i));
    std::strcpy(name, "VR");  // the same buffer now names another field
    // The name must be matched by its characters at the time of the call. A lookup remembered by
    // address alone would still lead to Group and replace the 9 there, leaving VR unset.
    hvSetField(attrs.get(), 1, name, hvCreateString("UL"));
    EXPECT_EQ(hvGetScalar(hst::fieldAt(attrs.get(), 2, 0)), 10.0);
    EXPECT_EQ(hst::textOf(hst::fieldAt(attrs.get(), 1, 2)), "UL");
    EXPECT_EQ(hst::fieldAt(attrs.get(), 1, 0) != nullptr, true);
    // The struct, three Group values and one VR text.
    EXPECT_EQ(counts.arrays(), 5);
    attrs.reset();
    EXPECT_EQ(counts.arrays(), 0);
}

TEST(HostArrays, SettingAFieldAgainReplacesAndReleasesTheOldValue) {
    CountsSince counts;
    hst::ArrayPtr s(hvCreateStructMatrix(1, 1, 9, kAttrFields));
    hvSetField(s.get(), 0, "Data", hvCreateNumericMatrix(1, 10, HV_CLASS_UINT8, HV_REAL));
    hvSetField(s.get(), 0, "Data", hvCreateString("new"));
    EXPECT_EQ(hst::textOf(hst::fieldAt(s.get(), 0, 6)), "new");
    EXPECT_EQ(counts.arrays(), 2);
    // Setting null clears the field: the old value is released and the slot reads as unset,
    // leaving only the struct in the count.
    hvSetField(s.get(), 0, "Data", nullptr);
    EXPECT_EQ(hst::fieldAt(s.get(), 0, 6), nullptr);
    EXPECT_EQ(counts.arrays(), 1);
}

TEST(HostArrays, AnUnknownFieldOrIndexReleasesTheValueAndChangesNothing) {
    CountsSince counts;
    hst::ArrayPtr s(hvCreateStructMatrix(1, 2, 9, kAttrFields));
    hst::ArrayPtr number = hst::makeDouble(0);
    // hvSetField takes over the value even when it cannot store it. The caller gives up the scalar
    // in each of these four calls: an unknown name, an index past the two elements, a target that
    // is no struct, and no target.
    hvSetField(s.get(), 0, "NoSuchField", hvCreateDoubleScalar(1));
    hvSetField(s.get(), 2, "Group", hvCreateDoubleScalar(1));
    hvSetField(number.get(), 0, "Group", hvCreateDoubleScalar(1));
    hvSetField(nullptr, 0, "Group", hvCreateDoubleScalar(1));
    for (std::size_t i = 0; i < 2; ++i) {
        for (int f = 0; f < 9; ++f) EXPECT_EQ(hst::fieldAt(s.get(), i, f), nullptr);
    }
    // The struct and the number are left. A higher count would mean that one of the rejected
    // scalars had leaked.
    EXPECT_EQ(counts.arrays(), 2);
}

// Everything a reader can see of one field value, as text, for comparing
// two ways of making it.
std::string describeValue(const hvArray* value) {
    // Unset is kept distinct from any real value, including an empty text, so two structs match
    // only if they also agree on which slots were never set.
    if (value == nullptr) return "unset";
    const hst::ArrayView view = hst::viewOf(value);
    std::string out = std::to_string(view.classId) + " " + std::to_string(view.rows) + "x" + std::to_string(view.cols) +
                      " n=" + std::to_string(hvGetNumberOfElements(value)) +
                      " empty=" + std::to_string(hvIsEmpty(value)) + " scalar=" + std::to_string(hvGetScalar(value)) +
                      " text=[" + hst::textOf(value) + "]";
    if (view.classId == HV_CLASS_DOUBLE) {
        EXPECT_EQ(static_cast<const void*>(hvGetPr(value)), view.data);
        double number;
        // The stored bits are copied out, not read through hvGetScalar, so the data pointer of the
        // view is tested on its own. The sign of a negative zero survives in the printed form,
        // which matters for the -0.0 in the rows below.
        std::memcpy(&number, view.data, sizeof number);
        out += " double=" + std::to_string(number);
    }
    if (view.classId == HV_CLASS_UINT8) {
        const auto* bytes = static_cast<const unsigned char*>(view.data);
        std::uint64_t sum = 0;
        // The running sum depends on position, and the added 1 makes zero bytes count: one zero
        // byte gives 1, two give 32. Unsigned overflow merely wraps, the same way on both sides of
        // a comparison.
        for (std::size_t k = 0; k < view.rows * view.cols; ++k) sum = sum * 31 + bytes[k] + 1;
        out += " bytes=" + std::to_string(sum);
    }
    if (view.classId == HV_CLASS_CHAR) {
        // The text stays NUL-terminated where it is stored.
        EXPECT_EQ(static_cast<const char*>(view.data)[view.cols], '\0');
    }
    return out;
}

// The scalar fields written straight into their slots read back exactly as
// the same values made as arrays and set one by one, including texts at and
// beyond what a slot holds, and they are counted and released alike.
TEST(HostArrays, ScalarFieldsSetInPlaceMatchArraysSetOneByOne) {
    struct Row {
        const char* vr;
        const char* vm;
        const char* name;
        double group, length, location;
    };
    // The rows pair short, empty and overlong texts with numbers that are awkward to store:
    // negative zero, a fraction, the largest 32-bit value and 1e15.
    const Row rows[] = {
        {"OB", "1", "", 0x0002, 0, 132},
        {"", "", "1234567", 0xFFFE, 4294967295.0, 1e15},  // longest text a slot holds
        {"UN", "1-n", "12345678", 0x7FE0, 8, 0},          // one character too many
        {"SQ", "2-2n", "Referenced Image Sequence", -0.0, 0.5, 3},
    };
    const std::size_t n = sizeof rows / sizeof rows[0];
    // Name (5) comes before VM (4) on purpose: the fields of one call need not be in ascending
    // order. The texts and numbers below are parallel to this list, not to the field numbers, so
    // r.name stands at position 4 and r.vm at position 5.
    const int order[] = {0, 1, 2, 3, 5, 4, 7, 8};  // every field but Data
    CountsSince counts;
    hst::ArrayPtr byArrays(hvCreateStructMatrix(n, 1, 9, kAttrFields));
    hst::ArrayPtr inPlace(hvCreateStructMatrix(n, 1, 9, kAttrFields));
    for (std::size_t i = 0; i < n; ++i) {
        const Row& r = rows[i];
        // A null entry means that the number at the same position is used. Position 3 has no text
        // and so stores r.length in field 3, while position 2 stores r.vr and its number is
        // ignored.
        const char* texts[] = {nullptr, nullptr, r.vr, nullptr, r.name, r.vm, nullptr, nullptr};
        const double numbers[] = {r.group, 16.0 + static_cast<double>(i), 0, r.length, 0, 0, r.location, 1};
        for (int k = 0; k < 8; ++k) {
            hvSetFieldByNumber(byArrays.get(), i, order[k],
                               texts[k] != nullptr ? hvCreateString(texts[k]) : hvCreateDoubleScalar(numbers[k]));
        }
        hvSetScalarFields(inPlace.get(), i, 8, order, texts, numbers);
    }
    // The two structs and, for each, eight values in each of four elements: 2 + 2 * 8 * 4 = 66.
    // Values written in place are counted as if each were an array of its own.
    EXPECT_EQ(counts.arrays(), 2 + 2 * 8 * static_cast<long>(n));
    for (std::size_t i = 0; i < n; ++i) {
        hvArray* a[9];
        hvArray* b[9];
        ASSERT_EQ(hst::fieldsAt(byArrays.get(), i, a, 9), 9);
        ASSERT_EQ(hst::fieldsAt(inPlace.get(), i, b, 9), 9);
        for (int f = 0; f < 9; ++f) {
            EXPECT_EQ(describeValue(a[f]), describeValue(b[f])) << i << " " << kAttrFields[f];
            // Reading a slot by field and reading the whole element must give the same handle, so
            // callers may mix the two and compare pointers.
            EXPECT_EQ(b[f], hst::fieldAt(inPlace.get(), i, f));
        }
    }
    EXPECT_EQ(hst::textOf(hst::fieldAt(inPlace.get(), 3, 5)), "Referenced Image Sequence");
    // The empty VR was set, not skipped: it reads as a text of one row and no columns, where an
    // unset field would give null.
    EXPECT_EQ(hst::colsOf(hst::fieldAt(inPlace.get(), 1, 2)), 0u);
    EXPECT_EQ(hst::rowsOf(hst::fieldAt(inPlace.get(), 1, 2)), 1u);
    byArrays.reset();
    inPlace.reset();
    EXPECT_EQ(counts.arrays(), 0);
}

// Over what a slot held before (a struct array, a long text, a number) the
// old value is released; a field number or index out of range, or no
// struct array, sets nothing and makes nothing.
TEST(HostArrays, ScalarFieldsReplaceOldValuesAndIgnoreWhatIsOutOfRange) {
    CountsSince counts;
    hst::ArrayPtr s(hvCreateStructMatrix(2, 1, 9, kAttrFields));
    // The child holds a text of its own, so replacing Group later has to release a whole tree and
    // not just one array.
    hvArray* child = hvCreateStructMatrix(1, 1, 9, kAttrFields);
    hvSetField(child, 0, "Name", hvCreateString("a name too long for a slot"));
    hvSetField(s.get(), 1, "Group", child);
    hvSetField(s.get(), 1, "Name", hvCreateString("another long name"));
    hvSetField(s.get(), 1, "Length", hvCreateDoubleScalar(7));
    // The struct, the child, the child's Name, the long Name of element 1 and its Length.
    EXPECT_EQ(counts.arrays(), 5);
    const int fields[] = {0, 5, 3, -1, 9, 100};
    const char* texts[] = {"AE", nullptr, "a long text once more", "x", "y", "z"};
    const double numbers[] = {0, 42, 0, 1, 2, 3};
    // The first three entries replace what the slots held, with kinds changing both ways: a struct
    // gives way to a text, a text to a number and a number to a text. The fields -1, 9 and 100 do
    // not exist, and their texts must leave no array behind.
    hvSetScalarFields(s.get(), 1, 6, fields, texts, numbers);
    EXPECT_EQ(counts.arrays(), 4);  // the struct, "AE", 42 and the long text
    EXPECT_EQ(hst::textOf(hst::fieldAt(s.get(), 1, 0)), "AE");
    EXPECT_EQ(hvGetScalar(hst::fieldAt(s.get(), 1, 5)), 42.0);
    EXPECT_EQ(hst::textOf(hst::fieldAt(s.get(), 1, 3)), "a long text once more");
    for (int f : {1, 2, 4, 6, 7, 8}) EXPECT_EQ(hst::fieldAt(s.get(), 1, f), nullptr) << f;
    for (int f = 0; f < 9; ++f) EXPECT_EQ(hst::fieldAt(s.get(), 0, f), nullptr) << f;

    hvSetScalarFields(s.get(), 2, 1, fields, texts, numbers);
    hvSetScalarFields(nullptr, 0, 1, fields, texts, numbers);
    hst::ArrayPtr number = hst::makeDouble(0);
    hvSetScalarFields(number.get(), 0, 1, fields, texts, numbers);
    EXPECT_EQ(hvGetScalar(number.get()), 0.0);
    // With no text array at all, each entry falls back to its number: Group becomes 0 and Name 42,
    // although fields and numbers are the same lists as before.
    hvSetScalarFields(s.get(), 0, 2, fields, nullptr, numbers);  // no texts: numbers throughout
    EXPECT_EQ(hvGetScalar(hst::fieldAt(s.get(), 0, 0)), 0.0);
    EXPECT_EQ(hst::classOf(hst::fieldAt(s.get(), 0, 0)), HV_CLASS_DOUBLE);
    EXPECT_EQ(hvGetScalar(hst::fieldAt(s.get(), 0, 5)), 42.0);
    // The four from before, the two numbers just set in element 0 and the separate number array.
    // The calls on a missing element, on null and on a plain number have added nothing.
    EXPECT_EQ(counts.arrays(), 7);
    s.reset();
    EXPECT_EQ(counts.arrays(), 1);
}

// Byte values written straight into their slots (or made as arrays there
// when they do not fit) read back as hvCreateNumericMatrix with the same
// bytes copied in, zeros after what was copied, in every shape a reader
// tells apart (0x0, 1x0, rows of 8 and 9 bytes, two rows, heap and mapped
// storage); an earlier value goes, and so does everything with the struct.
TEST(HostArrays, ByteFieldsSetInPlaceMatchNumericMatricesSetByNumber) {
    struct Shape {
        // copied may be less than rows * cols; the bytes after it must read as zero. The shape {1,
        // 8, 5} takes five source bytes and ends in three zeros.
        std::size_t rows, cols, copied;
    };
    const Shape shapes[] = {{0, 0, 0}, {1, 0, 0}, {1, 3, 3},       {1, 8, 5},
                            {1, 9, 9}, {2, 3, 6}, {1, 5000, 4999}, {1, std::size_t(1) << 20, 3000}};
    const std::size_t n = sizeof shapes / sizeof shapes[0];
    std::vector<unsigned char> source(std::size_t(1) << 20);
    for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<unsigned char>(k * 7 + 1);
    CountsSince counts;
    hst::ArrayPtr byArrays(hvCreateStructMatrix(n, 1, 9, kAttrFields));
    hst::ArrayPtr inPlace(hvCreateStructMatrix(n, 1, 9, kAttrFields));
    for (std::size_t i = 0; i < n; ++i) {
        const Shape& sh = shapes[i];
        // This side is the reference: a zero-filled matrix with the first bytes copied in by hand,
        // then handed to the struct. The in-place call has to end up indistinguishable from it.
        hvArray* matrix = hvCreateNumericMatrix(sh.rows, sh.cols, HV_CLASS_UINT8, HV_REAL);
        if (sh.copied != 0) std::memcpy(hvGetData(matrix), source.data(), sh.copied);
        hvSetFieldByNumber(byArrays.get(), i, 6, matrix);
        // Over an earlier value, a long one in half the cases.
        hvSetField(inPlace.get(), i, "Data",
                   i % 2 != 0 ? hvCreateNumericMatrix(1, 100, HV_CLASS_UINT8, HV_REAL) : hvCreateDoubleScalar(1));
        hvSetUint8Field(inPlace.get(), i, 6, sh.rows, sh.cols, source.data(), sh.copied);
    }
    // Each element holds exactly one value in each struct, 2 + 2 * 8 = 18 in all. The 0x0 and 1x0
    // matrices count too, and the earlier values that were overwritten do not.
    EXPECT_EQ(counts.arrays(), 2 + 2 * static_cast<long>(n));
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(describeValue(hst::fieldAt(byArrays.get(), i, 6)), describeValue(hst::fieldAt(inPlace.get(), i, 6)))
            << shapes[i].rows << "x" << shapes[i].cols;
    }
    // A value of more than 4 KiB can still be taken out of its array.
    hst::OwnedBytes taken;
    // Element 6 is the 1x5000 shape. Taking its storage empties the array but leaves it in its
    // field, so the count checked below stays the same.
    EXPECT_TRUE(hst::takeUint8Storage(hst::mutableFieldAt(inPlace.get(), 6, 6), taken));
    EXPECT_EQ(taken.size(), 5000u);
    // Nothing is set, or made, out of range.
    hvSetUint8Field(inPlace.get(), n, 6, 1, 2, source.data(), 2);
    hvSetUint8Field(inPlace.get(), 0, 9, 1, 2, source.data(), 2);
    hvSetUint8Field(inPlace.get(), 0, -1, 1, 2, source.data(), 2);
    hvSetUint8Field(nullptr, 0, 6, 1, 2, source.data(), 2);
    EXPECT_EQ(counts.arrays(), 2 + 2 * static_cast<long>(n));
    byArrays.reset();
    inPlace.reset();
    EXPECT_EQ(counts.arrays(), 0);
}

// A struct array made like another has its fields (names, numbers, what
// can be set in them); a model that is not a struct array gives none.
// Slots of struct arrays of every width and every storage (carved with the
// node, from the C heap, a byte block) each hold what was stored in them,
// read by field or a whole element at once, whatever their neighbours hold
// (nothing, a number, a short or long text, a short or long byte row, a
// struct array of its own), and all of it goes with the struct array.
TEST(HostArrays, SlotsOfEveryWidthHoldTheirOwnValuesAndGoWithTheirStruct) {
    struct Shape {
        std::size_t elements;
        int fields;
    };
    const Shape shapes[] = {{1, 1}, {1, 9}, {5, 8}, {5, 17}, {600, 9}, {30000, 9}};
    const char* inner[] = {"Inner"};
    CountsSince counts;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.elements) + " x " + std::to_string(shape.fields));
        std::vector<std::string> names;
        for (int f = 0; f < shape.fields; ++f) names.push_back("F" + std::to_string(f));
        std::vector<const char*> fieldNames;
        for (const std::string& name : names) fieldNames.push_back(name.c_str());
        hst::ArrayPtr s(hvCreateStructMatrix(shape.elements, 1, shape.fields, fieldNames.data()));
        // Chooses what a slot holds: 0 nothing, 1 a number, 2 a short and 3 a long text, 4 three
        // bytes, 5 twenty bytes, 6 a struct. Fields 0 to 6 get the kinds 0, 3, 6, 2, 5, 1, 4, then
        // the pattern repeats, so neighbouring fields differ in kind.
        auto kind = [](std::size_t i, int f) { return (i * 7 + static_cast<std::size_t>(f) * 3) % 7; };
        auto longText = [](std::size_t i, int f) {
            return "a text longer than its slot " + std::to_string(i) + "/" + std::to_string(f);
        };
        auto shortText = [](std::size_t i, int f) { return "t" + std::to_string((i + static_cast<std::size_t>(f)) % 1000); };
        auto bytesOf = [](std::size_t i, int f, std::size_t n) {
            std::vector<std::uint8_t> bytes(n);
            for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(f) + k);
            return bytes;
        };
        // Starts at 1 for the struct array itself. It is raised as slots are filled, so the total
        // follows from what was really stored.
        long made = 1;
        for (std::size_t i = 0; i < shape.elements; ++i) {
            for (int f = 0; f < shape.fields; ++f) {
                const std::string text = kind(i, f) == 2 ? shortText(i, f) : longText(i, f);
                const char* texts[] = {text.c_str()};
                const double numbers[] = {static_cast<double>(i) * 100 + f};
                switch (kind(i, f)) {
                    // Continuing here also skips the increment at the end of the loop, as an empty
                    // slot makes no array.
                    case 0: continue;
                    case 1:
                        // Over a value of its own, which goes.
                        hvSetFieldByNumber(s.get(), i, f, hvCreateString(longText(i, f).c_str()));
                        // A single field is passed by the address of f as a list of one. The long
                        // text set just before must be released by this, so the slot adds one
                        // array, not two.
                        hvSetScalarFields(s.get(), i, 1, &f, nullptr, numbers);
                        break;
                    case 2:
                    case 3: hvSetScalarFields(s.get(), i, 1, &f, texts, numbers); break;
                    case 4:
                    case 5: {
                        const std::vector<std::uint8_t> bytes = bytesOf(i, f, kind(i, f) == 4 ? 3 : 20);
                        hvSetUint8Field(s.get(), i, f, 1, bytes.size(), bytes.data(), bytes.size());
                        break;
                    }
                    case 6: {
                        hvArray* child = hvCreateStructMatrix(1, 1, 1, inner);
                        hvSetField(child, 0, "Inner", hvCreateDoubleScalar(numbers[0]));
                        hvSetFieldByNumber(s.get(), i, f, child);
                        // A child struct brings two arrays, itself and its Inner value. One is
                        // counted here and the other by the increment shared with the other kinds.
                        ++made;
                        break;
                    }
                }
                ++made;
            }
        }
        EXPECT_EQ(counts.arrays(), made);
        // What slot (i, f) holds, made as an array of its own.
        auto expected = [&](std::size_t i, int f) -> hst::ArrayPtr {
            switch (kind(i, f)) {
                case 1: return hst::makeDouble(static_cast<double>(i) * 100 + f);
                case 2: return hst::makeString(shortText(i, f));
                case 3: return hst::makeString(longText(i, f));
                case 4:
                case 5: {
                    const std::vector<std::uint8_t> bytes = bytesOf(i, f, kind(i, f) == 4 ? 3 : 20);
                    hst::ArrayPtr row(hvCreateNumericMatrix(1, bytes.size(), HV_CLASS_UINT8, HV_REAL));
                    std::memcpy(hvGetData(row.get()), bytes.data(), bytes.size());
                    return row;
                }
                // The child is rebuilt without its Inner value, because describeValue looks only
                // at the array itself and not into its fields. The inner number is compared
                // separately below.
                case 6: return hst::ArrayPtr(hvCreateStructMatrix(1, 1, 1, inner));
                default: return nullptr;
            }
        };
        // Reads one element three ways: field by field, as a list of handles, and as handles with
        // their views. The three must agree on the pointers, and each view on class, shape and
        // data address, before the contents are compared.
        auto check = [&](std::size_t i) {
            std::vector<hvArray*> values(static_cast<std::size_t>(shape.fields));
            std::vector<hvArray*> viewed(static_cast<std::size_t>(shape.fields));
            std::vector<hst::ArrayView> views(static_cast<std::size_t>(shape.fields));
            ASSERT_EQ(hst::fieldsAt(s.get(), i, values.data(), shape.fields), shape.fields);
            ASSERT_EQ(hst::fieldsAt(s.get(), i, viewed.data(), views.data(), shape.fields), shape.fields);
            for (int f = 0; f < shape.fields; ++f) {
                const hvArray* value = hst::fieldAt(s.get(), i, f);
                ASSERT_EQ(value, values[static_cast<std::size_t>(f)]) << i << " " << f;
                ASSERT_EQ(value, viewed[static_cast<std::size_t>(f)]) << i << " " << f;
                const hst::ArrayView view = hst::viewOf(value);
                const hst::ArrayView& beside = views[static_cast<std::size_t>(f)];
                ASSERT_EQ(beside.classId, view.classId) << i << " " << f;
                ASSERT_EQ(beside.rows, view.rows) << i << " " << f;
                ASSERT_EQ(beside.cols, view.cols) << i << " " << f;
                ASSERT_EQ(beside.data, view.data) << i << " " << f;
                ASSERT_EQ(describeValue(value), describeValue(expected(i, f).get())) << i << " " << f;
                if (kind(i, f) == 6) {
                    ASSERT_EQ(hvGetScalar(hst::fieldAt(value, 0, 0)), static_cast<double>(i) * 100 + f) << i << " " << f;
                }
            }
        };
        // Every element of the small ones; of the large one every 11th and the last.
        const std::size_t step = shape.elements > 1000 ? 11 : 1;
        for (std::size_t i = 0; i < shape.elements; i += step) check(i);
        // The stride alone would miss the end: for 30,000 elements steps of 11 stop at 29,997. The
        // last element is where a wrong storage size would show.
        check(shape.elements - 1);
        s.reset();
        EXPECT_EQ(counts.arrays(), 0);
    }
}

TEST(HostArrays, AStructMadeLikeAnotherHasItsFields) {
    CountsSince counts;
    const char* names[] = {"Txfr", "Endian"};
    hst::ArrayPtr model(hvCreateStructMatrix(1, 1, 2, names));
    // Only the fields are taken from the model, not its shape or its values: a 1x1 model gives a
    // 3x2 array of six unset elements.
    hst::ArrayPtr like(hvCreateStructLike(model.get(), 3, 2));
    EXPECT_EQ(hst::classOf(like.get()), HV_CLASS_STRUCT);
    EXPECT_EQ(hst::rowsOf(like.get()), 3u);
    EXPECT_EQ(hst::colsOf(like.get()), 2u);
    ASSERT_EQ(hst::fieldCount(like.get()), 2);
    for (int f = 0; f < 2; ++f) {
        EXPECT_STREQ(hst::fieldName(like.get(), f), names[f]);
        EXPECT_EQ(hvGetFieldNumber(like.get(), names[f]), f);
    }
    for (std::size_t i = 0; i < 6; ++i) hvSetField(like.get(), i, "Endian", hvCreateString("L"));
    EXPECT_EQ(hst::textOf(hst::fieldAt(like.get(), 5, 1)), "L");
    EXPECT_EQ(hst::fieldAt(like.get(), 5, 0), nullptr);
    hst::ArrayPtr number = hst::makeDouble(1);
    // Without a usable model the result is still a struct array of the requested shape, but one
    // with no fields. The caller gets neither null nor an error.
    for (const hvArray* notStruct : {static_cast<const hvArray*>(nullptr), static_cast<const hvArray*>(number.get())}) {
        hst::ArrayPtr empty(hvCreateStructLike(notStruct, 2, 1));
        EXPECT_EQ(hst::classOf(empty.get()), HV_CLASS_STRUCT);
        EXPECT_EQ(hst::rowsOf(empty.get()), 2u);
        EXPECT_EQ(hst::fieldCount(empty.get()), 0);
    }
    // The model, the struct made like it, its six texts and the number. The two fieldless structs
    // were released at the end of their loop passes.
    EXPECT_EQ(counts.arrays(), 9);
    like.reset();
    EXPECT_EQ(counts.arrays(), 2);
}

// Made during a call and left to it, the fields go with their struct array
// when the call ends.
TEST(HostArrays, ScalarFieldsOfALooseStructGoWithTheCall) {
    CountsSince counts;
    Module module = Module::fromEntry(nullptr);
    CallResult result = module.run([&] {
        hvArray* s = hvCreateStructMatrix(1, 1, 9, kAttrFields);
        const int fields[] = {2, 5};
        const char* texts[] = {"CS", "Long enough to need an array"};
        const double numbers[] = {0, 0};
        // One text fits its slot and the other needs an array, so the end of the call has to
        // release both kinds of value along with the struct, which no output refers to.
        hvSetScalarFields(s, 0, 2, fields, texts, numbers);
    });
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(counts.arrays(), 0);
}

// The one-call views a converting host uses agree with the single queries.
TEST(HostArrays, ViewsAndAllFieldsOfAnElementInOneCall) {
    hst::ArrayPtr s(hvCreateStructMatrix(2, 1, 9, kAttrFields));
    hvSetField(s.get(), 1, "VR", hvCreateString("PN"));
    hvSetField(s.get(), 1, "Location", hvCreateDoubleScalar(132));
    hvSetField(s.get(), 1, "Data", hvCreateNumericMatrix(1, 3, HV_CLASS_UINT8, HV_REAL));
    hvArray* fields[9];
    ASSERT_EQ(hst::fieldsAt(s.get(), 1, fields, 9), 9);
    for (int f = 0; f < 9; ++f) EXPECT_EQ(fields[f], hst::fieldAt(s.get(), 1, f)) << f;
    EXPECT_EQ(fields[0], nullptr);
    EXPECT_EQ(hst::fieldsAt(s.get(), 2, fields, 9), 0);       // no such element
    // With room for only eight of nine fields the call reports 0, not a partial result. A caller
    // has to compare the return value with the count it expects.
    EXPECT_EQ(hst::fieldsAt(s.get(), 0, fields, 8), 0);       // no room for every field
    EXPECT_EQ(hst::fieldsAt(fields[2], 0, fields, 9), 0);     // not a struct array

    // A text, a number, a short byte row, the struct itself and null: a view must agree with the
    // single queries for each of them, null included.
    for (const hvArray* a : {hst::fieldAt(s.get(), 1, 2), hst::fieldAt(s.get(), 1, 7), hst::fieldAt(s.get(), 1, 6),
                             static_cast<const hvArray*>(s.get()), static_cast<const hvArray*>(nullptr)}) {
        hst::ArrayView view = hst::viewOf(a);
        EXPECT_EQ(view.classId, hst::classOf(a));
        EXPECT_EQ(view.rows, hst::rowsOf(a));
        EXPECT_EQ(view.cols, hst::colsOf(a));
        EXPECT_EQ(view.data, hvGetData(a));
    }
    EXPECT_EQ(*static_cast<const double*>(hst::viewOf(hst::fieldAt(s.get(), 1, 7)).data), 132.0);
    // A short value held in its slot has no storage to take; a long one
    // that the slot names does.
    hst::OwnedBytes taken;
    EXPECT_FALSE(hst::takeUint8Storage(fields[6], taken));
    // 5000 bytes are too many to be kept with the node, so this value has storage that can change
    // owner. Afterwards the field still holds its array, now with no columns.
    hvSetField(s.get(), 0, "Data", hvCreateNumericMatrix(1, 5000, HV_CLASS_UINT8, HV_REAL));
    ASSERT_EQ(hst::fieldsAt(s.get(), 0, fields, 9), 9);
    EXPECT_TRUE(hst::takeUint8Storage(fields[6], taken));
    EXPECT_EQ(taken.size(), 5000u);
    EXPECT_EQ(hst::colsOf(hst::fieldAt(s.get(), 0, 6)), 0u);
}

TEST(HostArrays, StructsWithOtherFieldsKeepTheirOwnNames) {
    // VR has number 2 in both lists, so the lookup in b is also tested with Group, which only the
    // longer list has. The structs are made in alternation to catch a name list carried over from
    // the one made just before.
    const char* info[] = {"Txfr", "Endian", "VR", "MachineOrder"};
    hst::ArrayPtr a(hvCreateStructMatrix(1, 1, 9, kAttrFields));
    hst::ArrayPtr b(hvCreateStructMatrix(1, 1, 4, info));
    hst::ArrayPtr c(hvCreateStructMatrix(1, 1, 9, kAttrFields));
    hst::ArrayPtr none(hvCreateStructMatrix(0, 0, 4, info));
    EXPECT_EQ(hst::fieldNumber(b.get(), "VR"), 2);
    EXPECT_EQ(hst::fieldNumber(c.get(), "VR"), 2);
    EXPECT_EQ(hst::fieldNumber(b.get(), "Group"), -1);
    EXPECT_STREQ(hst::fieldName(b.get(), 3), "MachineOrder");
    EXPECT_TRUE(hvIsEmpty(none.get()));
    // A struct without elements still knows its four fields.
    EXPECT_EQ(hst::fieldCount(none.get()), 4);
}

// Field names made during a call: the same names at the same addresses
// again and again, then the same addresses holding other text.
char writableFirst[] = "Alpha";
// Writable arrays, not pointers to literals, because the entry overwrites them. Each replacement
// is no longer than the original: "Gamma" fits in the six bytes of "Alpha" and "Bet" in the five
// of "Beta".
char writableSecond[] = "Beta";
std::vector<std::vector<std::string>> namesSeen;

void recordNames(const hvArray* s) {
    std::vector<std::string> names;
    // The names are copied into strings because the struct is a temporary that is released as soon
    // as this function returns.
    for (int f = 0; f < hst::fieldCount(s); ++f) names.emplace_back(hst::fieldName(s, f));
    namesSeen.push_back(names);
}

// Makes eleven structs whose name pointers repeat, shrink in number, change in one entry or point
// at altered text. A host that recognises a name list by its addresses must also notice when the
// characters behind them have changed.
void fieldNameEntry(int, hvArray* plhs[], int, const hvArray*[]) {
    const char* literals[] = {"Group", "Element", "VR"};
    for (int i = 0; i < 3; ++i) recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 3, literals)).get());
    // Fewer of the same names, then one entry pointing elsewhere.
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 2, literals)).get());
    literals[1] = "Length";
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 3, literals)).get());
    // Names in writable memory: the same addresses, other text.
    const char* buffers[] = {writableFirst, writableSecond};
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 2, buffers)).get());
    std::strcpy(writableFirst, "Gamma");
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 2, buffers)).get());
    std::strcpy(writableSecond, "Bet");
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 2, buffers)).get());
    char onStack[] = "Delta";
    const char* local[] = {onStack, writableSecond};
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 2, local)).get());
    // A single changed letter at an unchanged address, with the length the same too. Comparing
    // only pointers or lengths would give back "Delta".
    onStack[0] = 'd';
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 2, local)).get());
    recordNames(hst::ArrayPtr(hvCreateStructMatrix(1, 1, 3, literals)).get());
    plhs[0] = hvCreateDoubleScalar(1);
}

TEST(HostArrays, StructsMadeInACallGetTheNamesTheyAreMadeWith) {
    using Names = std::vector<std::string>;
    const std::vector<Names> expected = {
        {"Group", "Element", "VR"}, {"Group", "Element", "VR"}, {"Group", "Element", "VR"},
        {"Group", "Element"},       {"Group", "Length", "VR"},  {"Alpha", "Beta"},
        {"Gamma", "Beta"},          {"Gamma", "Bet"},           {"Delta", "Bet"},
        {"delta", "Bet"},           {"Group", "Length", "VR"},
    };
    CountsSince counts;
    Module module = Module::fromEntry(fieldNameEntry);
    // The second call meets whatever the host kept from the first. The buffers are restored before
    // each call because the entry leaves "Gamma" and "Bet" in them, and the recorded names are
    // cleared.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        std::strcpy(writableFirst, "Alpha");
        std::strcpy(writableSecond, "Beta");
        namesSeen.clear();
        CallResult result = module.call({});
        ASSERT_TRUE(result.ok) << result.error.text;
        EXPECT_EQ(namesSeen, expected);
    }
    EXPECT_EQ(counts.arrays(), 0);
}

TEST(HostArrays, NumericMatricesAreZeroFilledAndAligned) {
    // The sizes straddle 8, 64 and 4096 bytes, and the last is just over a megabyte. Even with no
    // columns the data pointer must be non-null and aligned to 64 bytes.
    for (std::size_t cols : {0ul, 1ul, 8ul, 9ul, 64ul, 65ul, 4096ul, 4097ul, 5000ul, (1ul << 20) + 3}) {
        SCOPED_TRACE(cols);
        hst::ArrayPtr m(hvCreateNumericMatrix(1, cols, HV_CLASS_UINT8, HV_REAL));
        EXPECT_EQ(hst::classOf(m.get()), HV_CLASS_UINT8);
        EXPECT_EQ(hvGetNumberOfElements(m.get()), cols);
        const unsigned char* bytes = static_cast<const unsigned char*>(hvGetData(m.get()));
        ASSERT_NE(bytes, nullptr);
        EXPECT_TRUE(aligned(bytes, 64));
        if (cols >= (1ul << 20)) {
            EXPECT_TRUE(aligned(bytes, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE))));
        }
        // The stride is odd, so the probes do not keep landing on the same offset within a line or
        // a page. The last byte is checked separately.
        for (std::size_t i = 0; i < cols; i += 61) ASSERT_EQ(bytes[i], 0) << i;
        if (cols > 0) {
            EXPECT_EQ(bytes[cols - 1], 0);
        }
    }
    hst::ArrayPtr empty(hvCreateNumericMatrix(0, 0, HV_CLASS_UINT8, HV_REAL));
    EXPECT_EQ(hst::rowsOf(empty.get()), 0u);
    EXPECT_TRUE(hvIsEmpty(empty.get()));
    hst::ArrayPtr doubles(hvCreateNumericMatrix(2, 3, HV_CLASS_DOUBLE, HV_REAL));
    EXPECT_EQ(hvGetPr(doubles.get())[5], 0.0);
}

TEST(HostArrays, AHugeZeroMatrixCostsNoMemoryUntilWritten) {
    const long before = residentBytes();
    const std::size_t size = std::size_t(4) << 30;
    hst::ArrayPtr m(hvCreateNumericMatrix(1, size, HV_CLASS_UINT8, HV_REAL));
    unsigned char* bytes = static_cast<unsigned char*>(hvGetData(m.get()));
    // Reading the last byte and writing one in the middle touches only a few pages of the 4 GiB.
    // The 64 MiB allowed below is room for whatever else the process does meanwhile.
    EXPECT_EQ(bytes[size - 1], 0);
    bytes[size / 2] = 7;
    EXPECT_LT(residentBytes() - before, 64l << 20);
}

// Released storage is reused: what the last arrays wrote there must not show
// through in new ones, for every way storage is placed.
TEST(HostArrays, StorageReusedAfterAReleaseIsZeroFilledAgain) {
    const char* fields[] = {"A", "B", "C"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Everything made in a round is kept until the round ends and is then released together.
        // The second round therefore starts with storage that the first one filled with ones,
        // numbers and texts.
        std::vector<hst::ArrayPtr> arrays;
        // 25,000 elements of three fields take 1.2 MB of slots: a block of
        // the host's, kept warm for the next call.
        for (std::size_t n : {1ul, 7ul, 64ul, 100ul, 4096ul, 4097ul, 25000ul}) {
            SCOPED_TRACE(n);
            hst::ArrayPtr bytes(hvCreateNumericMatrix(1, n, HV_CLASS_UINT8, HV_REAL));
            hst::ArrayPtr doubles(hvCreateNumericMatrix(n, 1, HV_CLASS_DOUBLE, HV_REAL));
            hst::ArrayPtr s(hvCreateStructMatrix(n, 1, 3, fields));
            const unsigned char* b = static_cast<const unsigned char*>(hvGetData(bytes.get()));
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], 0) << i;
            // A leftover would be hard to overlook here: a double whose bytes are all 0xff is a
            // NaN, which compares unequal to 0.
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hvGetPr(doubles.get())[i], 0.0) << i;
            for (std::size_t i = 0; i < n; ++i) {
                for (int f = 0; f < 3; ++f) ASSERT_EQ(hst::fieldAt(s.get(), i, f), nullptr) << i << " " << f;
            }
            // Dirty everything before it goes back.
            std::memset(hvGetData(bytes.get()), 0xff, n);
            std::memset(hvGetPr(doubles.get()), 0xff, n * sizeof(double));
            for (std::size_t i = 0; i < n; ++i) {
                // Field B stays unset between two that are set, so the released slots are a
                // mixture of a number, nothing and a text with storage outside its slot.
                hvSetField(s.get(), i, "A", hvCreateDoubleScalar(1.0));
                hvSetField(s.get(), i, "C", hvCreateString("a text longer than its slot"));
            }
            arrays.push_back(std::move(bytes));
            arrays.push_back(std::move(doubles));
            arrays.push_back(std::move(s));
        }
    }
}

// Arrays are made in order from memory that is reused only once everything
// in it has been released, so a new batch of arrays lies in the order it is
// made however the last one was released (a batch spread over memory in
// release order is what made a long run of calls slower and slower).
TEST(HostArrays, ArraysMadeAfterReleasesInAnyOrderLieInTheOrderTheyAreMade) {
    CountsSince counts;
    constexpr std::size_t n = 20000;
    std::vector<hvArray*> arrays(n);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (std::size_t i = 0; i < n; ++i) arrays[i] = hvCreateDoubleScalar(static_cast<double>(i));
        // Counts how often an array lies at a lower address than the one made just before it. If
        // released nodes were handed out in the order they were released, the scramble below would
        // make this large from the second round on.
        std::size_t descents = 0;
        for (std::size_t i = 1; i < n; ++i) descents += arrays[i] < arrays[i - 1];
        // A step down only where a new stretch of memory begins: 20,000
        // single-line arrays fill about twenty 64 KiB stretches.
        EXPECT_LE(descents, 40u);
        for (std::size_t i = 0; i < n; i += 997) ASSERT_EQ(hvGetScalar(arrays[i]), static_cast<double>(i));
        // Released in a scrambled order: every 7th, then the rest from the
        // end.
        for (std::size_t i = 0; i < n; i += 7) hst::destroyArray(std::exchange(arrays[i], nullptr));
        for (std::size_t i = n; i-- > 0;) hst::destroyArray(arrays[i]);
        EXPECT_EQ(counts.arrays(), 0);
    }
}

// Released arrays' memory beyond a warm reserve goes back to the system,
// and comes back intact for the next arrays: 64 MB of nodes released leave
// far less than that resident, and the same again made afterwards, twice,
// holds its values.
TEST(HostArrays, MemoryReleasedBeyondAWarmReserveIsGivenBackAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator and shadow keep what a plain build gives
    // back: there only the values are checked.
    const bool residentSaysSo = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // This test stands in an #if of its own because a preprocessor without __has_feature could not
    // parse it as part of the line above, even behind a check that the feature exists.
    const bool residentSaysSo = false;
#else
    const bool residentSaysSo = true;
#endif
#else
    const bool residentSaysSo = true;
#endif
    CountsSince counts;
    constexpr std::size_t n = 1000000;
    std::vector<hvArray*> arrays(n);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const long before = residentBytes();
        for (std::size_t i = 0; i < n; ++i) arrays[i] = hvCreateDoubleScalar(static_cast<double>(i));
        for (std::size_t i = 0; i < n; i += 4999) ASSERT_EQ(hvGetScalar(arrays[i]), static_cast<double>(i));
        if (residentSaysSo) {
            // A million nodes of 64 bytes are about 61 MiB. In the later rounds the reserve kept
            // from the round before is already part of the starting value, so the growth exceeds
            // 32 MiB only if that reserve stayed below roughly 29 MiB.
            EXPECT_GT(residentBytes() - before, 32l << 20);
        }
        for (std::size_t i = 0; i < n; ++i) hst::destroyArray(arrays[i]);
        EXPECT_EQ(counts.arrays(), 0);
        if (residentSaysSo) {
            // The bound leaves room for the warm reserve but lies well below the 61 MiB just
            // released, so keeping everything would fail.
            EXPECT_LT(residentBytes() - before, 40l << 20);
        }
    }
}

// An array kept while the ones made around it are released keeps its value
// and its count, and the memory around it is reused without touching it.
TEST(HostArrays, ArraysKeptWhileTheirNeighboursAreReleasedStayIntact) {
    CountsSince counts;
    std::vector<hst::ArrayPtr> kept;
    std::vector<std::string> texts;
    for (int round = 0; round < 5; ++round) {
        std::vector<hst::ArrayPtr> batch;
        for (std::size_t i = 0; i < 3000; ++i) {
            std::string text = "round " + std::to_string(round) + " text " + std::to_string(i);
            // Hits i = 500, 1500 and 2500: three texts kept in each round and 15 after the five
            // rounds. Each sits among thousands of arrays that are released.
            if (i % 1000 == 500) {
                kept.emplace_back(hvCreateString(text.c_str()));
                texts.push_back(text);
            } else {
                batch.emplace_back(hvCreateString(text.c_str()));
                batch.emplace_back(hvCreateNumericMatrix(1, i % 300, HV_CLASS_UINT8, HV_REAL));
                // The matrix just added is filled with 0xee, so any overlap with a kept text would
                // corrupt it visibly. For i divisible by 300 the matrix is empty and nothing is
                // written.
                std::memset(hvGetData(batch.back().get()), 0xee, i % 300);
            }
        }
        EXPECT_EQ(counts.arrays(), static_cast<long>(kept.size() + batch.size()));
        batch.clear();
        // The texts of earlier rounds are checked again as well, after the memory around them has
        // been reused and released several times.
        for (std::size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(hst::textOf(kept[k].get()), texts[k]) << k;
    }
    EXPECT_EQ(counts.arrays(), 15);
    kept.clear();
    EXPECT_EQ(counts.arrays(), 0);
}

TEST(HostArrays, UnsupportedNumericClassesAreAHostError) {
    // Complex numbers and characters are refused by this function; texts are made with
    // hvCreateString. No call is active here, so the refusal arrives as an exception.
    EXPECT_THROW(hvCreateNumericMatrix(1, 1, HV_CLASS_UINT8, HV_COMPLEX), hst::HostError);
    EXPECT_THROW(hvCreateNumericMatrix(1, 1, HV_CLASS_CHAR, HV_REAL), hst::HostError);
}

TEST(HostArrays, AnAdoptedRowUsesTheBytesAndFreesTheBlock) {
    CountsSince counts;
    // The value starts 8 bytes into its block, as packed frames do.
    unsigned char* block = static_cast<unsigned char*>(std::malloc(40));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 32; ++i) block[8 + i] = static_cast<unsigned char>(i);
    // The arguments are the first byte, the length and the start of the block. The row takes over
    // the whole block, so the caller must not free it afterwards, even though only bytes 8 to 39
    // belong to the value.
    hvArray* row = hvCreateUint8RowAdopt(block + 8, 32, block);
    EXPECT_EQ(hvGetData(row), block + 8);
    EXPECT_EQ(hst::rowsOf(row), 1u);
    EXPECT_EQ(hst::colsOf(row), 32u);
    EXPECT_EQ(hvGetScalar(row), 0.0);
    EXPECT_EQ(static_cast<unsigned char*>(hvGetData(row))[31], 31);
    // The leak checker of the sanitizer build sees whether the block is freed.
    hst::destroyArray(row);
    EXPECT_EQ(counts.arrays(), 0);
}

// ---------------------------------------------------------------------------
// Byte blocks
// ---------------------------------------------------------------------------

struct CountsOfByteBlocks {
    // Byte blocks have a count of their own, separate from the arrays that may adopt them. As with
    // CountsSince, the start is fixed when the object is made.
    std::size_t start = hst::memoryCounts().byteBlocks;
    long now() const { return static_cast<long>(hst::memoryCounts().byteBlocks) - static_cast<long>(start); }
};

// Zero at every 512th byte and at the last: faster than every byte for
// blocks of megabytes, and still on every page.
::testing::AssertionResult allZero(const void* block, std::size_t size) {
    // Returns an AssertionResult so that a failure names the offending byte. Blocks up to 65,536
    // bytes are checked in full; only larger ones are sampled.
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; i += size > 65536 ? 512 : 1) {
        if (bytes[i] != 0) return ::testing::AssertionFailure() << "byte " << i << " is " << int(bytes[i]);
    }
    // The stride can pass over the end. For 2 MiB - 1 bytes the last index is 2,097,150, which is
    // no multiple of 512.
    if (size > 0 && bytes[size - 1] != 0) return ::testing::AssertionFailure() << "the last byte is not zero";
    return ::testing::AssertionSuccess();
}

constexpr std::size_t kMiB = std::size_t(1) << 20;

TEST(HostBytes, BlocksAreZeroFilledAlignedAndZeroAgainWhenReused) {
    CountsOfByteBlocks counts;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Twice over: the second round reuses the blocks the first one dirtied
    // and released.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t size : {0ul, 1ul, 4095ul, 4097ul, kMiB, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB + 3}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", size " << size);
            // A request for zero bytes also gives a page-aligned block that counts and has to be
            // freed.
            void* block = hstAllocBytes(size);
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(aligned(block, page));
            if (size >= 2 * kMiB) {
                // From 2 MiB upwards the alignment is 2 MiB, not just a page; one byte less and
                // only the page alignment is promised.
                EXPECT_TRUE(aligned(block, 2 * kMiB));
            }
            EXPECT_EQ(counts.now(), 1);
            EXPECT_TRUE(allZero(block, size));
            std::memset(block, 0xa5, size);
            hstFreeBytes(block);
            EXPECT_EQ(counts.now(), 0);
        }
    }
}

// A released block may serve a smaller request and later a larger one
// again: what the earlier users wrote, in the part now asked for or beyond
// it, must never show.
TEST(HostBytes, AReusedBlockIsZeroWhateverSizesItServedBefore) {
    CountsOfByteBlocks counts;
    // The order matters. After 10 MiB of ones, the 3 MiB user dirties only the front; the 9 MiB
    // request then reaches bytes last written two users earlier. Clearing only what the latest
    // user had asked for would let those show.
    for (std::size_t size : {10 * kMiB, 3 * kMiB, 9 * kMiB, 10 * kMiB, 2 * kMiB, 7 * kMiB + 5}) {
        SCOPED_TRACE(size);
        void* block = hstAllocBytes(size);
        ASSERT_NE(block, nullptr);
        ASSERT_TRUE(allZero(block, size));
        std::memset(block, 0xff, size);
        hstFreeBytes(block);
    }
    // Two live at once, released in the other order, then asked for again.
    void* first = hstAllocBytes(6 * kMiB);
    void* second = hstAllocBytes(4 * kMiB);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::memset(first, 1, 6 * kMiB);
    std::memset(second, 2, 4 * kMiB);
    EXPECT_EQ(counts.now(), 2);
    // Releasing in the reverse order and then asking for a size between the two makes the host
    // choose among several released blocks. The fill values 1 and 2 would tell which one a
    // leftover came from.
    hstFreeBytes(second);
    hstFreeBytes(first);
    void* again = hstAllocBytes(5 * kMiB);
    void* more = hstAllocBytes(6 * kMiB);
    ASSERT_NE(again, nullptr);
    ASSERT_NE(more, nullptr);
    EXPECT_TRUE(allZero(again, 5 * kMiB));
    EXPECT_TRUE(allZero(more, 6 * kMiB));
    hstFreeBytes(again);
    hstFreeBytes(more);
    hstFreeBytes(nullptr);
    EXPECT_EQ(counts.now(), 0);
}

TEST(HostBytes, RowsAdoptBlocksOfBothKindsAndReleaseThem) {
    CountsSince counts;
    CountsOfByteBlocks byteBlocks;
    Module module = Module::fromEntry(nullptr);
    // Outside a call and inside one, where the loose row goes at its end.
    for (bool inCall : {false, true}) {
        SCOPED_TRACE(inCall);
        // The same body serves both passes. Inside a call the rows are simply left behind; outside
        // one no call end will release them, so they are destroyed by hand.
        auto adoptBoth = [&] {
            unsigned char* mapped = static_cast<unsigned char*>(hstAllocBytes(3 * kMiB));
            ASSERT_NE(mapped, nullptr);
            for (std::size_t i = 0; i < 100; ++i) mapped[4096 + i] = static_cast<unsigned char>(i);
            // The row starts 4096 bytes into its block and runs to the block's end. The block is
            // still named by its start, which is what releasing it needs.
            hvArray* fromMapping = hvCreateUint8RowAdopt(mapped + 4096, 3 * kMiB - 4096, mapped);
            unsigned char* heap = static_cast<unsigned char*>(std::malloc(48));
            ASSERT_NE(heap, nullptr);
            std::memset(heap, 9, 48);
            hvArray* fromHeap = hvCreateUint8RowAdopt(heap + 16, 32, heap);
            EXPECT_EQ(hvGetData(fromMapping), mapped + 4096);
            EXPECT_EQ(hst::colsOf(fromMapping), 3 * kMiB - 4096);
            EXPECT_EQ(static_cast<unsigned char*>(hvGetData(fromMapping))[99], 99);
            EXPECT_EQ(hvGetScalar(fromHeap), 9.0);
            EXPECT_EQ(byteBlocks.now(), 1);  // adopted, alive until its row goes
            EXPECT_EQ(counts.arrays(), 2);
            if (!inCall) {
                hst::destroyArray(fromMapping);
                hst::destroyArray(fromHeap);
            }
        };
        if (inCall) {
            ASSERT_TRUE(module.run(adoptBoth).ok);
        } else {
            adoptBoth();
        }
        // The sanitizer build's leak checker sees whether the malloc block
        // went too.
        EXPECT_EQ(byteBlocks.now(), 0);
        EXPECT_EQ(counts.arrays(), 0);
    }
    // The whole block, and an empty row at its very end.
    void* block = hstAllocBytes(100);
    ASSERT_NE(block, nullptr);
    // A row of no bytes may point one past the last byte of its block. It still owns the block, so
    // destroying the row releases it.
    hvArray* row = hvCreateUint8RowAdopt(static_cast<char*>(block) + 100, 0, block);
    EXPECT_TRUE(hvIsEmpty(row));
    hst::destroyArray(row);
    EXPECT_EQ(byteBlocks.now(), 0);
}

// Every kind of storage a uint8 value can have outside its node is taken
// without a copy, outlives its array and is released by its new owner;
// values inside the node, and arrays of other classes, are refused.
TEST(HostBytes, TakenStorageOutlivesItsArrayUntilReleased) {
    CountsSince counts;
    CountsOfByteBlocks byteBlocks;
    unsigned char* mapped = static_cast<unsigned char*>(hstAllocBytes(3 * kMiB));
    ASSERT_NE(mapped, nullptr);
    unsigned char* heap = static_cast<unsigned char*>(std::malloc(5000));
    ASSERT_NE(heap, nullptr);
    struct Case {
        const char* name;
        hvArray* array;
        std::size_t size;
    } cases[] = {
        {"adopted byte block", hvCreateUint8RowAdopt(mapped + 4096, 3 * kMiB - 4096, mapped), 3 * kMiB - 4096},
        {"adopted malloc block", hvCreateUint8RowAdopt(heap + 8, 4992, heap), 4992},
        {"numeric matrix in a byte block", hvCreateNumericMatrix(1, 2 * kMiB, HV_CLASS_UINT8, HV_REAL), 2 * kMiB},
        {"numeric matrix on the heap", hvCreateNumericMatrix(2, 3000, HV_CLASS_UINT8, HV_REAL), 6000},
    };
    std::vector<hst::OwnedBytes> taken;
    support::eachRow(cases, [&](Case& c) {
        SCOPED_TRACE(c.name);
        unsigned char* data = static_cast<unsigned char*>(hvGetData(c.array));
        // The pattern is sparse, one byte in 997, and is read back through the new owner after the
        // array is gone. 251 is the number of values the pattern can take, which keeps each within
        // a byte.
        for (std::size_t i = 0; i < c.size; i += 997) data[i] = static_cast<unsigned char>(i % 251);
        hst::OwnedBytes bytes;
        ASSERT_TRUE(hst::takeUint8Storage(c.array, bytes));
        // The same address as before shows that the storage changed hands without a copy.
        EXPECT_EQ(bytes.data(), data);
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_TRUE(hvIsEmpty(c.array));
        EXPECT_EQ(hst::rowsOf(c.array), 0u);
        EXPECT_EQ(hst::colsOf(c.array), 0u);
        // The refused second attempt is given the same object on purpose: it must leave the
        // storage already held there alone, as the loop below still reads it.
        EXPECT_FALSE(hst::takeUint8Storage(c.array, bytes));  // nothing left to take
        hst::destroyArray(c.array);
        for (std::size_t i = 0; i < c.size; i += 997) ASSERT_EQ(bytes.data()[i], i % 251) << i;
        taken.push_back(std::move(bytes));
    });
    EXPECT_EQ(counts.arrays(), 0);
    // The matrix that was made in a byte block of the host's own is among the taken values but
    // does not appear in this count; only the block from hstAllocBytes does.
    EXPECT_EQ(byteBlocks.now(), 1);  // the adopted block, now the taker's
    taken.clear();
    EXPECT_EQ(byteBlocks.now(), 0);

    hst::ArrayPtr small(hvCreateNumericMatrix(1, 16, HV_CLASS_UINT8, HV_REAL));
    hst::ArrayPtr inLines(hvCreateNumericMatrix(1, 4000, HV_CLASS_UINT8, HV_REAL));
    hst::ArrayPtr doubles(hvCreateNumericMatrix(1, 1000, HV_CLASS_DOUBLE, HV_REAL));
    hst::ArrayPtr text = hst::makeString(std::string(5000, 'x'));
    // The doubles take 8000 bytes and the text 5000, so both are large enough to lie outside their
    // nodes and are refused for their class. The two uint8 matrices are refused for being small.
    for (hvArray* refused : {small.get(), inLines.get(), doubles.get(), text.get(), static_cast<hvArray*>(nullptr)}) {
        hst::OwnedBytes bytes;
        EXPECT_FALSE(hst::takeUint8Storage(refused, bytes));
        EXPECT_FALSE(bytes);
    }
    EXPECT_EQ(hst::colsOf(inLines.get()), 4000u);
    EXPECT_EQ(hst::colsOf(doubles.get()), 1000u);
}

TEST(HostBytes, BlocksOutliveTheCallThatMadeThem) {
    CountsOfByteBlocks counts;
    Module module = Module::fromEntry(nullptr);
    void* block = nullptr;
    CallResult made = module.run([&] {
        block = hstAllocBytes(5000);
        ASSERT_NE(block, nullptr);
        // Four characters and their terminator; the string comparison after the call relies on
        // both. The block needs no call to make it persistent, unlike one from hvMalloc.
        std::memcpy(block, "kept", 5);
    });
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(counts.now(), 1);
    EXPECT_STREQ(static_cast<const char*>(block), "kept");
    hstFreeBytes(block);
    EXPECT_EQ(counts.now(), 0);
}

TEST(HostBytes, AFourGigabyteBlockCostsNoMemoryUntilWrittenAndATooLargeOneGivesNone) {
    CountsOfByteBlocks counts;
    const long before = residentBytes();
    const std::size_t size = std::size_t(4) << 30;
    unsigned char* bytes = static_cast<unsigned char*>(hstAllocBytes(size));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[size - 1], 0);
    EXPECT_EQ(bytes[0], 0);
    bytes[size / 2] = 7;
    EXPECT_LT(residentBytes() - before, 64l << 20);
    hstFreeBytes(bytes);
    EXPECT_EQ(counts.now(), 0);
    // Sizes that cannot be served give null and leave the count alone. SIZE_MAX is tried as well
    // because rounding it up to whole pages would wrap around to zero.
    EXPECT_EQ(hstAllocBytes(SIZE_MAX / 2), nullptr);
    EXPECT_EQ(hstAllocBytes(SIZE_MAX), nullptr);
    EXPECT_EQ(counts.now(), 0);
}

TEST(HostBytes, MisuseAborts) {
    // In this style GoogleTest runs the statement in a freshly started copy of the test program,
    // not in a bare fork. The flag is restored when the test ends.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement runs in a child process, so its blocks do not disturb the counts here. The
    // text is matched against what the child prints before it dies: a crash without that message
    // does not pass.
    EXPECT_DEATH(
        {
            void* block = hstAllocBytes(10);
            hstFreeBytes(block);
            hstFreeBytes(block);
        },
        "hstFreeBytes of a block that is not a live block of hstAllocBytes");
    EXPECT_DEATH(
        {
            void* heap = std::malloc(10);
            hstFreeBytes(heap);
        },
        "hstFreeBytes of a block that is not a live block of hstAllocBytes");
    // Adoption passes the block to the row, so the former owner freeing it is the same misuse as
    // freeing it twice.
    EXPECT_DEATH(
        {
            void* block = hstAllocBytes(10);
            hvCreateUint8RowAdopt(block, 10, block);
            hstFreeBytes(block);
        },
        "hstFreeBytes of a block that is not a live block of hstAllocBytes");
    EXPECT_DEATH(
        {
            void* block = hstAllocBytes(10);
            hvCreateUint8RowAdopt(block, 10, block);
            hvCreateUint8RowAdopt(block, 10, block);
        },
        "hvCreateUint8RowAdopt of a byte block that is not the caller's");
    // Ten bytes from offset 1 would end at 11 in a block of 10. The range is checked against the
    // size that was requested, not against the page that backs it.
    EXPECT_DEATH(
        {
            void* block = hstAllocBytes(10);
            hvCreateUint8RowAdopt(static_cast<char*>(block) + 1, 10, block);
        },
        "hvCreateUint8RowAdopt of bytes outside their block");
}

// A chain of struct arrays, each holding the next in its one field: the
// shape of a sequence nested in an item nested in a sequence, a million deep.
hvArray* deepChain(std::size_t depth) {
    // Built from the top down in a loop, as recursion this deep would exhaust the stack. A depth
    // of 3 gives three structs and the 4-byte matrix in the innermost, four arrays in all. The
    // returned top owns the rest.
    const char* fields[] = {"Data"};
    hvArray* top = hvCreateStructMatrix(1, 1, 1, fields);
    hvArray* inner = top;
    for (std::size_t level = 1; level < depth; ++level) {
        hvArray* child = hvCreateStructMatrix(1, 1, 1, fields);
        hvSetField(inner, 0, "Data", child);
        inner = child;
    }
    hvSetField(inner, 0, "Data", hvCreateNumericMatrix(1, 4, HV_CLASS_UINT8, HV_REAL));
    return top;
}

// Deep enough that one stack frame per level, even of 16 bytes, would need 16 MB, twice the usual
// 8 MB stack of the main thread on Linux.
constexpr std::size_t kDeep = 1000000;

TEST(HostArrays, DestroyingAMillionLevelsDeepTreeNeedsNoStack) {
    CountsSince counts;
    hvArray* top = deepChain(kDeep);
    EXPECT_EQ(counts.arrays(), static_cast<long>(kDeep + 1));
    hst::destroyArray(top);
    EXPECT_EQ(counts.arrays(), 0);
}

TEST(HostArrays, TheEndOfACallReleasesAMillionLevelsDeepLooseTree) {
    CountsSince counts;
    Module module = Module::fromEntry(nullptr);
    CallResult result = module.run([] {
        // The returned top is dropped on purpose, which makes the whole chain a loose array of
        // this call. The raise then sends its release through the error path.
        deepChain(kDeep);
        hvErrMsgId(ravik::tagwalk::addAttrsToItems());
    });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(counts.arrays(), 0);
}

TEST(HostArrays, DestroyingNoneDoesNothing) {
    hst::destroyArray(nullptr);
    hst::ArrayPtr none;
    none.reset();
    SUCCEED();
}

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

std::vector<int> exitOrder;
void firstAtExit() { exitOrder.push_back(1); }
void secondAtExit() { exitOrder.push_back(2); }

TEST(Modules, AtExitFunctionsRunOnceOnUnloadNewestFirst) {
    exitOrder.clear();
    {
        Module module = Module::fromEntry(nullptr);
        ASSERT_TRUE(module.run([] {
            EXPECT_EQ(hstAtExit(firstAtExit), 0);
            EXPECT_EQ(hstAtExit(secondAtExit), 0);
        }).ok);
        // Registering the first function again must neither add a second run nor move it to the
        // newest place: the order expected below is 2, 1, where a move would give 1, 2.
        ASSERT_TRUE(module.run([] { EXPECT_EQ(hstAtExit(firstAtExit), 0); }).ok);  // kept once
        EXPECT_TRUE(exitOrder.empty());
        // After the move only the new object may run the functions. The old one is still destroyed
        // at the end of the block, and the last check of this test would show it running them
        // again.
        Module moved = std::move(module);
        moved.unload();
        EXPECT_EQ(exitOrder, (std::vector<int>{2, 1}));
        moved.unload();
    }
    EXPECT_EQ(exitOrder, (std::vector<int>{2, 1}));  // the destructors ran nothing more
}

// Exit functions belong to the module whose call registers them; with no call active there is
// none, and a nonzero result says so.
TEST(Modules, AtExitOutsideACallIsRefused) { EXPECT_NE(hstAtExit(firstAtExit), 0); }

TEST(Modules, ALoadedPluginIsCalledRaisesAndLeavesNothingOnUnload) {
    CountsSince counts;
    {
        // Declared first in its block and therefore destroyed last: the arguments and results made
        // below are gone before the module is unloaded, and the counts are read after that.
        Module plugin = Module::load(HOST_TEST_PLUGIN);
        hst::ArrayPtr count = hst::makeString("count");
        CallResult first = plugin.call({count.get()});
        ASSERT_TRUE(first.ok) << first.error.text;
        EXPECT_EQ(hst::textOf(first.outputs[0].get()), "plugin");
        EXPECT_EQ(hvGetScalar(first.outputs[1].get()), 1.0);
        // The plug-in holds one persistent block between its calls. It is still there after the
        // failed and the third call and has to be gone once the module is unloaded.
        EXPECT_EQ(counts.persistent(), 1);

        hst::ArrayPtr fail = hst::makeString("fail"), path = hst::makeString("/missing.dcm");
        CallResult failed = plugin.call({fail.get(), path.get()});
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(failed.error.identifier, "ravik::tagwalk::fileNotFound");
        EXPECT_EQ(insertTexts(failed.error),
                  (std::vector<std::string>{"text:/missing.dcm", "text:the plug-in was asked to fail"}));
        EXPECT_EQ(failed.error.text, "Unable to open file '/missing.dcm': the plug-in was asked to fail.");
        EXPECT_EQ(failed.outputs[0], nullptr);

        CallResult third = plugin.call({count.get()});
        // The counter stands at 3, so the failed call was counted too and the error did not reset
        // the plug-in's state.
        EXPECT_EQ(hvGetScalar(third.outputs[1].get()), 3.0);
        EXPECT_EQ(counts.callScoped(), 0);
        EXPECT_EQ(counts.persistent(), 1);
    }
    EXPECT_EQ(counts.persistent(), 0);
    EXPECT_EQ(counts.callScoped(), 0);
    EXPECT_EQ(counts.arrays(), 0);
}

TEST(Modules, LoadingAMissingObjectOrOneWithoutTheEntryThrows) {
    EXPECT_THROW(Module::load("/nonexistent/plugin.so"), std::runtime_error);
    // The C maths library can be loaded but does not export a module's entry point, which tests
    // the second failure separately from a missing file.
    EXPECT_THROW(Module::load("libm.so.6"), std::runtime_error);
}

TEST(Modules, ACallInsideACallIsRefused) {
    Module module = Module::fromEntry(nullptr);
    // The refusal of the inner call ends the outer one as well, which is why the result examined
    // here is that of the outer call.
    CallResult result = module.run([&] { module.run([] {}); });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.identifier, "hst::internalError");
}

// ---------------------------------------------------------------------------
// The message catalog
// ---------------------------------------------------------------------------

struct CatalogCase {
    // One row of the catalog table. An empty text means that the exact wording is not compared;
    // the message must then still be non-empty and free of percent signs.
    std::string identifier;
    std::function<void()> raise;
    std::vector<std::string> inserts;
    std::string text;
};

template <typename Id, typename... Args>
std::function<void()> raising(Args... args) {
    // The arguments are captured by value because the function runs long after the table row was
    // built. Id has to be named by the caller, while the argument types are deduced, which is why
    // the rows spell out std::string and std::int64_t.
    return [=] { hvErrMsgId(Id(args...)); };
}

TEST(MessageCatalog, EveryIdentifierCarriesItsInsertsInOrderAndShowsThem) {
    namespace tw = ravik::tagwalk;
    const std::vector<CatalogCase> cases = {
        {"ravik::tagwalk::fileNotFound",
         raising<tw::fileNotFound>(std::string("/a b.dcm"), std::string("Permission denied")),
         {"text:/a b.dcm", "text:Permission denied"}, "Unable to open file '/a b.dcm': Permission denied."},
        {"ravik::tagwalk::notRegularFile", raising<tw::notRegularFile>(std::string("/tmp/f"), std::string("a FIFO")),
         {"text:/tmp/f", "text:a FIFO"}, "'/tmp/f' is a FIFO, not a regular file; only regular files are read."},
        {"ravik::tagwalk::readFailed", raising<tw::readFailed>(std::int64_t(4096), std::string("Input/output error")),
         {"number:4096", "text:Input/output error"},
         "Reading the file failed at file position 4096: Input/output error."},
        {"ravik::tagwalk::memoryAllocation", raising<tw::memoryAllocation>(std::string("readAttrData")),
         {"text:readAttrData"}, "Out of memory in readAttrData."},
        {"ravik::tagwalk::memAllocateAttr", raising<tw::memAllocateAttr>(), {}, ""},
        {"ravik::tagwalk::memAllocateAttrName", raising<tw::memAllocateAttrName>(), {}, ""},
        {"ravik::tagwalk::memAllocateGrouping", raising<tw::memAllocateGrouping>(), {}, ""},
        {"ravik::tagwalk::shortImport", raising<tw::shortImport>(std::int64_t(4294967295), std::int64_t(132),
                                                                  std::int64_t(0)),
         {"number:4294967295", "number:132", "number:0"}, "Read 0 of 4294967295 requested bytes at file position 132."},
        {"ravik::tagwalk::freadError", raising<tw::freadError>(), {}, ""},
        {"ravik::tagwalk::suspiciousFile", raising<tw::suspiciousFile>(), {}, ""},
        {"ravik::tagwalk::oddLength", raising<tw::oddLength>(std::string("0008"), std::string("E000"), std::int64_t(3)),
         {"text:0008", "text:E000", "number:3"}, "Item (0008,E000) has the odd length 3."},
        {"ravik::tagwalk::tooManyOddLengths", raising<tw::tooManyOddLengths>(), {}, ""},
        {"ravik::tagwalk::encapsulatedReadPastEOF", raising<tw::encapsulatedReadPastEOF>(), {}, ""},
        {"ravik::tagwalk::badEncapsulatedGroup",
         raising<tw::badEncapsulatedGroup>(std::string("7FE0"), std::string("0010"), std::int64_t(1234)),
         {"text:7FE0", "text:0010", "number:1234"},
         "Expected an item of encapsulated pixel data at file position 1234 but found (7FE0,0010)."},
        {"ravik::tagwalk::fseekErrorItem", raising<tw::fseekErrorItem>(), {}, ""},
        {"ravik::tagwalk::addAttrsToItems", raising<tw::addAttrsToItems>(), {}, ""},
        {"ravik::tagwalk::missingRequiredAttr",
         raising<tw::missingRequiredAttr>(std::string("0028"), std::string("0010")), {"text:0028", "text:0010"},
         "The attribute (0028,0010) needed to read the pixel data is missing."},
        {"ravik::lexload::dictionaryOpen",
         raising<ravik::lexload::dictionaryOpen>(std::string("x.dic"), std::string("Too many open files")),
         {"text:x.dic", "text:Too many open files"}, "Unable to open data dictionary 'x.dic': Too many open files."},
        {"ravik::lexload::dictionaryRead",
         raising<ravik::lexload::dictionaryRead>(std::string("x.dic"), std::string("Input/output error")),
         {"text:x.dic", "text:Input/output error"}, "Reading data dictionary 'x.dic' failed: Input/output error."},
        {"ravik::pixfetch::invalidFrameNumber", raising<ravik::pixfetch::invalidFrameNumber>(), {}, ""},
    };
    // A fixed number of rows guards against one being dropped unnoticed. Adding an identifier to
    // the table means raising it.
    ASSERT_EQ(cases.size(), 20u);
    Module module = Module::fromEntry(nullptr);
    support::eachRow(cases, [&](const CatalogCase& c) {
        SCOPED_TRACE(c.identifier);
        // Each identifier is raised as an error here, even those that other tests use as warnings,
        // such as shortImport. The way a message is delivered is not part of its identity.
        CallResult result = module.run(c.raise);
        ASSERT_FALSE(result.ok);
        EXPECT_EQ(result.error.identifier, c.identifier);
        EXPECT_EQ(insertTexts(result.error), c.inserts);
        EXPECT_FALSE(result.error.text.empty());
        // None of the sample inserts contains a percent sign, so one left in the text would be a
        // placeholder without its value.
        EXPECT_EQ(result.error.text.find('%'), std::string::npos) << result.error.text;
        if (!c.text.empty()) {
            EXPECT_EQ(result.error.text, c.text);
        }
    });
}

TEST(MessageCatalog, PercentSignsWithoutAnInsertStandForThemselves) {
    // Only one insert is given. %1 becomes -5, %2 and %9 have nothing to stand for and stay as
    // written, and so does the percent sign that is followed by a space.
    msgkit::BaseMsgID id("test::percent", "100% of %1, %2 and %9", {msgkit::Insert{false, "", -5}});
    EXPECT_EQ(id.text(), "100% of -5, %2 and %9");
}

}  // namespace
