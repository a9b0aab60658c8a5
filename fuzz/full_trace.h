// For fuzz targets: every trace line is formatted and written, to /dev/null,
// so the trace code runs on the fuzzed input too.
#ifndef FUZZ_FULL_TRACE_H
#define FUZZ_FULL_TRACE_H

#include <stdlib.h>

inline void TraceEverythingToNowhere() {
  setenv("ZVJ_TYK1", "ALL", 1);
  setenv("ZVJ_TRACE_FILE", "/dev/null", 1);
}

// The initialisation of a fuzz target that needs nothing but the full trace.
#define VQX_FUZZ_INIT_FULL_TRACE                       \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    TraceEverythingToNowhere();                        \
    return 0;                                          \
  }

#endif  // FUZZ_FULL_TRACE_H
