// The agent program: identity from the executable name, then console mode,
// the usage text, or nothing.
#include <cstring>

#include "agent_run.h"
#include "banner.h"
#include "product.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(mainUnit, "VQXAGENT");
TYK1_DEFINE_RECORD(mainRecord, mainUnit, "main");

namespace {

enum Mode { kNone, kConsole, kUsage };

int runAgent(int argc, char** argv) {
  AgentTrace ft(&mainRecord);
  execName = argc > 0 ? argv[0] : nullptr;
  qjmmainArgv = argv;
  qjmmainArgc = argc;

  Mode mode = kNone;
  if (argc == 2)
    mode = strcmp(argv[1], "console") == 0 ? kConsole : kUsage;
  else if (argc > 2)
    mode = kUsage;

  if (setupProduct() != 0) return 0;
  if (mode == kUsage) {
    writeUsage(stdout, baseExecName);
    return 1;
  }
  if (mode == kConsole) {
    initAgent();
    // A supervisor must not see success for a framework that never ran; the
    // shutdown is due either way.
    int status = startAgent();
    stopAgent();
    return status;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The base services come first, before any trace call; they may change
  // argc.
  QSV1_Main(&argc, argv, "vqxagent");
  return runAgent(argc, argv);
}
