// qzfsoap: posts a SOAP request file to each URL of a URL file.
#include <cstdio>

#include "qzfsoap.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(unit, "1.1");
TYK1_DEFINE_RECORD(mainRecord, unit, "main");

int main(int argc, char** argv) {
  // The tool writes no trace messages, only its entry and exit events.
  TraceScope<> trace(&mainRecord, __LINE__);
  runSoapTool(argc, argv, stdout);
  return trace.exitWith(__LINE__, 0);
}
