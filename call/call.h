// The call: the entry point, which reads the arguments, runs the stages
// and builds the file description. The top of the module: it builds on
// every other folder.
#pragma once

#include "base/base.h"
#include "stream/stream.h"

extern "C" __attribute__((visibility("default"))) void hstFunction(int nlhs, hvArray* plhs[], int nrhs,
                                                                    const hvArray* prhs[]);

