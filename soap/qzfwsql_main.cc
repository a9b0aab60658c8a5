// qzfwsql: starts the SOAP server with up to three arguments and waits for it.
#include "qzfsrvr.h"
#include "qzfwsql.h"
#include "zvj.h"

TYK1_DEFINE_UNIT(unit, "1.1");
TYK1_DEFINE_RECORD(mainRecord, unit, "main");

// Static, so its address stays valid for the server's whole run.
static QZF_StartBlock anchor;

int main(int argc, char** argv) {
  bool flow = (TYK1_Flags(&mainRecord) & TYK1_FLOW) == TYK1_FLOW;
  if (flow) TYK1_Event(&mainRecord, __LINE__, TYK1_ENTRY);
  fillStartBlock(&anchor, argc, argv);
  qzfstart(&anchor);
  if (flow) TYK1_Event(&mainRecord, __LINE__, TYK1_EXIT_VALUE, 0);
  return 0;
}
