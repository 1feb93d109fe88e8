// The entry point: one parse request from start to teardown.
#include <cstdio>
#include <cstring>
#include <string>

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

FILE* openForReading(const char* path) {
    FILE* file = std::fopen(path, "rb");
    // The module buffers for itself (stream/); a second buffer would only copy.
    if (file) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

}  // namespace

DICOM* newDICOM() {
    auto* dicom = static_cast<DICOM*>(cheapMalloc(sizeof(DICOM)));
    if (!dicom) failCall(ravik::tagwalk::memoryAllocation("newDICOM"));
    dicom->file = nullptr;
    dicom->swapBytes = false;
    dicom->fileSize = 0;
    dicom->txfr = nullptr;
    dicom->endian = 1;
    dicom->vrMode = 1;
    dicom->machineOrder = nullptr;
    dicom->problemCount = 0;
    dicom->warned = false;
    dicom->hostSwap = false;
    return dicom;
}

void readArguments(DICOM* dicom, const hvArray* prhs[]) {
    char* path = hvArrayToString(prhs[0]);
    dicom->file = openForReading(path);
    // fopen accepts a directory here; its first read fails with a stream
    // error, which no regular file, however short, gives.
    if (!dicom->file || !streamStart(dicom)) {
        std::string text(path);
        hvFree(path);
        failCall(ravik::tagwalk::fileNotFound(text));
    }
    hvFree(path);
    dicom->fileSize = hvGetScalar(prhs[1]);
    dicom->machineOrder = hvArrayToString(prhs[2]);
    const char order = dicom->machineOrder[0];
    dicom->hostSwap = (order == 'B' && !hardwareIsBigEndian()) || (order == 'L' && hardwareIsBigEndian());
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

void freeDICOM(DICOM* dicom) {
    if (!dicom) return;
    if (dicom->file) std::fclose(dicom->file);
    cheapFree(dicom->txfr);
    hvFree(dicom->machineOrder);
    cheapFree(dicom);
}

extern "C" void hstFunction(int nlhs, hvArray* plhs[], int nrhs, const hvArray* prhs[]) {
    (void)nlhs;  // both outputs are always stored
    clearCallSlots();
    clearHolds();

    // Without the five arguments there is nothing to open: report the path
    // that was given, if any, before anything is allocated.
    if (nrhs < 5) {
        std::string text;
        if (nrhs >= 1) {
            char* path = hvArrayToString(prhs[0]);
            text = path;
            hvFree(path);
        }
        hvErrMsgId(ravik::tagwalk::fileNotFound(text));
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
    plhs[0] = attrsToStruct(head);
    plhs[1] = fileInfoToStruct(dicom);

    registry.dicom = nullptr;
    freeDICOM(dicom);
    registry.attrs = nullptr;
    freeAttrList(head);
    hvFree(registry.requestedPath);
    registry.requestedPath = nullptr;
}
