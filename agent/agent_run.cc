// Console-mode run of the agent.
#include "agent_run.h"

#include <cstdio>
#include <ctime>

#include "banner.h"
#include "loader.h"
#include "product.h"
#include "qjm.h"
#include "zvj_trace.h"

TYK1_DEFINE_UNIT(agentMainUnit, "VQXAGENT");
TYK1_DEFINE_RECORD(initAgentRecord, agentMainUnit, "initAgent");
TYK1_DEFINE_RECORD(startAgentRecord, agentMainUnit, "startAgent");
TYK1_DEFINE_RECORD(stopAgentRecord, agentMainUnit, "stopAgent");

int initAgent() {
  AgentTrace ft(&initAgentRecord);
  return ft.exitWith(0);
}

int startAgent() {
  AgentTrace ft(&startAgentRecord);
  // The loader is registered before qjmmain starts, so the framework can call LoadAgents during
  // start-up.
  JQA_RegisterAgentLoader(LoadAgents);

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char banner[VQX_BANNER_SIZE];
  formatBanner(banner, sizeof banner, baseExecName, local);
  // The banner is text, never a format: the name may hold a percent sign.
  fputs(banner, stdout);
  fflush(stdout);
  TRACE_ALWAYS(ft, "%s", banner);

  // startAgent returns whatever qjmmain returns, for example 1 when the framework thread cannot
  // start.
  return ft.exitWith(qjmmain(qjmmainArgc, qjmmainArgv));
}

int stopAgent() {
  AgentTrace ft(&stopAgentRecord);
  // Shutdown is always requested with 1, which prints "qjm: shutdown 1" even after startAgent
  // failed.
  JQA_Shutdown(1);
  return ft.exitWith(0);
}
