// The entry point: one parse request from start to teardown.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/base.h"
#include "call/call.h"
#include "parse/parse.h"
#include "result/result.h"
#include "stream/stream.h"

namespace {

void releaseDICOMResource(void* dicom) { freeDICOM(static_cast<DICOM*>(dicom)); }

bool hardwareIsBigEndian() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

// Where the stream ends: the caller's size, but never past what the file
// held at the open, so a file that grows while it is read costs no more
// than it did then. Offsets below the size are in the file, so a fractional
// size counts the byte it reaches into.
std::int64_t streamEndFor(double callerSize, std::int64_t sizeAtOpen) {
    std::int64_t end = sizeAtOpen;
    if (!(callerSize > 0)) return 0;
    if (callerSize < static_cast<double>(end)) end = static_cast<std::int64_t>(std::ceil(callerSize));
    return end;
}

void readArguments(DICOM* dicom, const hvArray* prhs[]) {
    char* path = hvArrayToString(prhs[0]);
    const double callerSize = hvGetScalar(prhs[1]);
    const OpenedFile opened = openRegularFile(path);
    if (opened.descriptor >= 0) dicom->file = ::fdopen(opened.descriptor, "rb");
    if (!dicom->file) {
        const int error = opened.descriptor >= 0 ? errno : opened.error;
        if (opened.descriptor >= 0) ::close(opened.descriptor);
        std::string text(path);
        hvFree(path);
        if (opened.notRegular) failCall(ravik::tagwalk::notRegularFile(text, opened.notRegular));
        failCall(ravik::tagwalk::fileNotFound(text, std::strerror(error)));
    }
    hvFree(path);
    dicom->machineOrder = hvArrayToString(prhs[2]);
    const char order = dicom->machineOrder[0];
    dicom->hostSwap = (order == 'B' && !hardwareIsBigEndian()) || (order == 'L' && hardwareIsBigEndian());
    streamStart(dicom, streamEndFor(callerSize, opened.size));
}

hvArray* fileInfoToStruct(const DICOM* dicom) {
    static const char* fields[] = {"Txfr", "Endian", "VR", "MachineOrder"};
    hvArray* info = hvCreateStructMatrix(1, 1, 4, fields);
    hvSetField(info, 0, "Txfr", hvCreateString(dicom->txfr ? dicom->txfr : ""));
    hvSetField(info, 0, "Endian", hvCreateString(dicom->endian == 0 ? "B" : dicom->endian == 1 ? "L" : "UNSET"));
    hvSetField(info, 0, "VR",
               hvCreateString(dicom->vrMode == 0 ? "EXPLICIT" : dicom->vrMode == 1 ? "IMPLICIT" : "UNSET"));
    hvSetField(info, 0, "MachineOrder", hvCreateString(dicom->machineOrder ? dicom->machineOrder : ""));
    return info;
}

void runCall(hvArray* plhs[], int nrhs, const hvArray* prhs[]) {

    // Without the five arguments there is nothing to open: report the path
    // that was given, if any, before anything is allocated.
    if (nrhs < 5) {
        std::string text;
        if (nrhs >= 1) {
            char* path = hvArrayToString(prhs[0]);
            text = path;
            hvFree(path);
        }
        hvErrMsgId(ravik::tagwalk::fileNotFound(text, "too few arguments"));
    }

    const hvArray* frameList = nullptr;
    bool framesRequested = false;
    if (nrhs == 6) {
        frameList = prhs[5];
        framesRequested = !hvIsEmpty(frameList);
    }

    DICOM* dicom = newDICOM();
    // Held until the registry names it, so a failed open releases it too.
    holdResource(releaseDICOMResource, dicom);
    readArguments(dicom, prhs);
    dropHold(dicom);
    registry.dicom = dicom;

    determineEncoding(dicom);
    const bool pixelFlag = hvIsLogicalScalarTrue(prhs[3]);
    registry.requestedPath = hvArrayToString(prhs[4]);

    Attr* head = readAttributes(dicom, pixelFlag, framesRequested, frameList);
    streamReportCut(dicom);
    plhs[0] = attrsToStructReleasing(head);
    plhs[1] = fileInfoToStruct(dicom);

    registry.dicom = nullptr;
    freeDICOM(dicom);
    hvFree(registry.requestedPath);
    registry.requestedPath = nullptr;
}

}  // namespace

extern "C" void hstFunction(int nlhs, hvArray* plhs[], int nrhs, const hvArray* prhs[]) {
    (void)nlhs;  // both outputs are always stored
    clearCallSlots();
    clearHolds();
    try {
        runCall(plhs, nrhs, prhs);
    } catch (...) {
        // Whoever raised it (the module after its own release, the host
        // inside an operation, the C++ runtime out of memory while making a
        // message), nothing of the call outlives it. The rethrow allocates
        // nothing: the exception already exists.
        releaseCall();
        throw;
    }
}
