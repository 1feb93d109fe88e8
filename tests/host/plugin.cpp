// A tiny plug-in for the host's module-loading tests. Like the real module
// it keeps a persistent block across calls and releases it in the function
// it registers with hstAtExit. Its first argument says what to do:
//   "count": return the number of calls so far and the text "plugin";
//   "fail":  raise fileNotFound with the second argument as the path.
#include "host/catalog/catalog.h"
#include "host/hv/hv.h"

#include <cstring>

namespace {

long* callCount = nullptr;

void releaseCount() {
    hvFree(callCount);
    callCount = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void hstFunction(int nlhs, hvArray* plhs[], int nrhs,
                                                                    const hvArray* prhs[]) {
    if (callCount == nullptr) {
        callCount = static_cast<long*>(hvCalloc(1, sizeof(long)));
        if (callCount == nullptr) hvErrMsgId(ravik::tagwalk::memoryAllocation("plugin"));
        hstMakeMemoryPersistent(callCount);
        hstAtExit(releaseCount);
    }
    ++*callCount;
    char* command = hvArrayToString(nrhs > 0 ? prhs[0] : nullptr);
    if (std::strcmp(command, "fail") == 0) {
        char* path = hvArrayToString(nrhs > 1 ? prhs[1] : nullptr);
        std::string text(path);
        hvFree(path);
        hvFree(command);
        hvErrMsgId(ravik::tagwalk::fileNotFound(text, "the plug-in was asked to fail"));
    }
    hvFree(command);
    if (nlhs >= 2) {
        plhs[0] = hvCreateString("plugin");
        plhs[1] = hvCreateDoubleScalar(static_cast<double>(*callCount));
    }
}
