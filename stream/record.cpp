// The per-call DICOM record: what the stream reads from and what the
// encoding decisions are kept in.
#include <cstdio>

#include "base/base.h"
#include "stream/stream.h"

DICOM* newDICOM() {
    auto* dicom = static_cast<DICOM*>(heapMalloc(sizeof(DICOM)));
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
    dicom->emptyRun = 0;
    dicom->emptyRunStart = 0;
    dicom->hostSwap = false;
    registryReleases.dicom = freeDICOM;
    return dicom;
}

void freeDICOM(DICOM* dicom) {
    if (!dicom) return;
    if (dicom->file) std::fclose(dicom->file);
    heapFree(dicom->txfr);
    hvFree(dicom->machineOrder);
    heapFree(dicom);
}
