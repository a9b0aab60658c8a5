// qzfwsql: starts the SOAP server with up to three arguments and waits for it.
#include "qzfsrvr.h"
#include "qzfwsql.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(unit, "1.1");
TYK1_DEFINE_RECORD(mainRecord, unit, "main");

// Static, so its address stays valid for the server's whole run.
static QZF_StartBlock anchor;

int main(int argc, char** argv) {
  // The tool writes no trace messages, only its entry and exit events.
  TraceScope<> trace(&mainRecord, __LINE__);
  fillStartBlock(&anchor, argc, argv);
  qzfstart(&anchor);
  return trace.exitWith(__LINE__, 0);
}
