// qzfsoap: posts a SOAP request file to each URL of a URL file.
#include <cstdio>

#include "qzfsoap.h"
#include "zvj.h"

TYK1_DEFINE_UNIT(unit, "1.1");
TYK1_DEFINE_RECORD(mainRecord, unit, "main");

int main(int argc, char** argv) {
  bool flow = (TYK1_Flags(&mainRecord) & TYK1_FLOW) == TYK1_FLOW;
  if (flow) TYK1_Event(&mainRecord, __LINE__, TYK1_ENTRY);
  runSoapTool(argc, argv, stdout);
  if (flow) TYK1_Event(&mainRecord, __LINE__, TYK1_EXIT_VALUE, 0);
  return 0;
}
