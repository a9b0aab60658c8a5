// Samples end to end: the real program runs the tables' Java classes in the
// real JVM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_test_util.h"
#include "test_process.h"
#include "test_text.h"

namespace {

using namespace vqxtest;

// An agent of the product tst with the tables ProbeTable (code PRB) and
// ThrowerTable (code THR).
class JvmRun : public AgentRun {
 public:
  // Each run gets the test Java home and class path; LD_LIBRARY_PATH is set but empty because the
  // agent refuses to start Java when it is undefined, and tests that need an old value overwrite
  // it.
  JvmRun() : AgentRun(VQXAGENT_PATH) {
    env["VQX_CLASSPATH"] = VQX_TEST_CLASSES;
    env["VQX_JAVA_HOME"] = VQX_TEST_JAVA_HOME;
    env["LD_LIBRARY_PATH"] = "";
    // A table code pairs with the next name line, so THR goes with ThrowerTable.x even though its
    // tabl line comes before the name.
    attr("tst",
         "name ProbeTable.x\ntabl PRB\ncolu a\n"
         "tabl THR\nname ThrowerTable.x\n");
  }
  // The product code and the attribute file come from the typed name, so tst610 gives product TST
  // and reads tst.atr.
  RunResult run() const { return AgentRun::run("tst610"); }
};

const char kSample[] = "probe: args=takeSample\n";

// The value of the property `name` as the probe printed it ("<none>" when
// it printed none).
std::string probed(const std::string& out, const std::string& name) {
  // Only the first line the probe printed for `name` counts.
  std::vector<std::string> lines = linesStarting(out, "probe: " + name + "=");
  if (lines.empty()) return "<none>";
  // Skips "probe: " (7 characters) plus the name and its "=" (1 more): for "vqx.test.option" that
  // is 23 characters, leaving "a b".
  return lines.front().substr(name.size() + 8);
}

TEST(AgentJvmTest, JavaSeesTheAgentsSettings) {
  struct Case {
    const char* zvjTyk1;  // unset when null
    const char* traceParams;
  } cases[] = {{"ERROR (UNIT:VQX ALL)", "ERROR (UNIT:VQX ALL)"},
               {nullptr, ""}};
  for (const Case& c : cases) {
    // A fresh agent per case keeps one case's settings from leaking into the next.
    JvmRun agent;
    if (c.zvjTyk1)
      agent.env["ZVJ_TYK1"] = c.zvjTyk1;
    else
      agent.env.erase("ZVJ_TYK1");
    agent.env["QJM_HVNNAME"] = "hvn1";
    agent.env["KEYFILE_DIR"] = "/keys";
    agent.env["VEXRA_HOSTNAME"] = "HostA";
    // The whole value reaches Java as one option even with a space inside, so vqx.test.option must
    // come back as "a b".
    agent.env["VQX_JAVA_ARGS"] = "-Dvqx.test.option=a b";
    agent.script("request r PRB EXCEPTION 30\nsample r\n");
    RunResult r = agent.run();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(countOf(r.out, kSample), 1) << r.out;
    EXPECT_EQ(probed(r.out, "java.class.path"), VQX_TEST_CLASSES);
    EXPECT_EQ(probed(r.out, "zanthe.lyq.workDir"), agent.env["QUORLA_HOME"]);
    EXPECT_EQ(probed(r.out, "zanthe.lyq.productCode"), "TST");
    EXPECT_EQ(probed(r.out, "xzj.trace.params"), c.traceParams);
    EXPECT_EQ(probed(r.out, "xzj.trace.mode"), "LOCAL");
    std::string file = probed(r.out, "xzj.trace.file");
    // Checks that the file starts with this prefix; the host name "HostA" shows in lower case.
    EXPECT_EQ(file.rfind(agent.env["QUORLA_HOME"] + "/logs/hosta_zq_tyk1java_",
                         0),
              0u)
        << file;
    // Only with ZVJ_TYK1 set is the agent's traced ZVJ path compared to the file Java got.
    if (c.zvjTyk1) {
      EXPECT_EQ(file, tracedZvjFilePath(agent.trace()));
    }
    // The interval is the last field of the request line, 30 here.
    EXPECT_EQ(probed(r.out, "zanthe.lyq.interval"), "30");
    EXPECT_EQ(probed(r.out, "zanthe.lyq.hvnName"), "hvn1");
    EXPECT_EQ(probed(r.out, "xzj.crypto.keyfilesURL"), "file:///keys");
    EXPECT_EQ(probed(r.out, "zanthe.lyq.attrDir"), agent.attrDir());
    EXPECT_EQ(probed(r.out, "vqx.test.option"), "a b");
  }
}

// The Java library folder goes in front of LD_LIBRARY_PATH; an empty old
// value adds no empty entry, which would let Java load libraries from the
// working folder.
TEST(AgentJvmTest, JavaLibraryPathHasNoEmptyEntry) {
  const std::string dir = std::string(VQX_TEST_JAVA_HOME) + "/lib/sparc";
  struct Case {
    const char* old;
    std::string value;
  } cases[] = {{"", dir}, {"/old/lib", dir + ":/old/lib"}};
  for (const Case& c : cases) {
    JvmRun agent;
    agent.env["LD_LIBRARY_PATH"] = c.old;
    agent.script("request r PRB EXCEPTION\nsample r\n");
    RunResult r = agent.run();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(countOf(agent.trace(), "LD_LIBRARY_PATH=(LD_LIBRARY_PATH=" +
                                         c.value + ")\n"),
              1)
        << c.old;
    EXPECT_EQ(probed(r.out, "env.LD_LIBRARY_PATH"), c.value) << c.old;
    std::string path = probed(r.out, "java.library.path");
    // No "::" and no trailing colon mean java.library.path holds no empty entry anywhere.
    EXPECT_EQ(path.rfind(c.value + ":", 0), 0u) << path;
    EXPECT_EQ(path.find("::"), std::string::npos) << path;
    EXPECT_NE(path.back(), ':') << path;
  }
}

// Only EXCEPTION samples always run Java; DEMAND runs only when VQX_ALLOWDEMANDTYPE is exactly
// "true" (not "TRUE", not "true "), and INTERVAL and EVENT never do.
TEST(AgentJvmTest, SampleTypesThatRunJava) {
  // After each sample the script prints a marker, so every stretch of
  // output belongs to one request.
  const char script[] =
      "request x PRB EXCEPTION\nrequest d PRB DEMAND\n"
      "request i PRB INTERVAL\nrequest e PRB EVENT\n"
      "sample x\ncolumns x\nsample d\ncolumns d\n"
      "sample i\ncolumns i\nsample e\ncolumns e\n";
  struct Case {
    const char* allowDemand;  // VQX_ALLOWDEMANDTYPE, unset when null
    bool demandRuns;
  } cases[] = {
      {nullptr, false}, {"true", true}, {"TRUE", false}, {"true ", false}};
  for (const Case& c : cases) {
    JvmRun agent;
    if (c.allowDemand) agent.env["VQX_ALLOWDEMANDTYPE"] = c.allowDemand;
    agent.script(script);
    RunResult r = agent.run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string what = c.allowDemand ? c.allowDemand : "unset";
    // Each slice runs from the previous columns marker to this one, so it holds exactly one
    // sample's output; the first slice also holds the start-up lines.
    size_t at = 0;
    for (const char* id : {"x", "d", "i", "e"}) {
      size_t marker = r.out.find(std::string("qjm: columns ") + id, at);
      ASSERT_NE(marker, std::string::npos) << what << " " << id;
      bool ran = countOf(r.out.substr(at, marker - at), kSample) == 1;
      bool expected = id[0] == 'x' || (id[0] == 'd' && c.demandRuns);
      EXPECT_EQ(ran, expected) << what << " " << id;
      at = marker;
    }
  }
}

// ThrowerTable throws on each of its two samples; the probe table's two samples still run between
// them.
TEST(AgentJvmTest, JavaExceptionIsTracedAndTheAgentGoesOn) {
  JvmRun agent;
  agent.script(
      "request t THR EXCEPTION\nrequest p PRB EXCEPTION\n"
      "sample t\nsample p\nsample t\nsample p\n");
  RunResult r = agent.run();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(countOf(r.out, kSample), 2) << r.out;
  std::string trace = agent.trace();
  EXPECT_EQ(countOf(trace, "java.lang.IllegalStateException: thrower failure"),
            2);
  EXPECT_EQ(countOf(trace,
                    "Failed from static method "
                    "com/orvane/jwv/tst/ThrowerTable.main()."),
            2);
}

TEST(AgentJvmTest, SamplesOnSeveralThreads) {
  JvmRun agent;
  agent.script(
      "request p PRB EXCEPTION\nspawn p 4\nsample p\nrequest q PRB "
      "EXCEPTION\nspawn q 3\n");
  RunResult r = agent.run();
  ASSERT_EQ(r.status, 0) << r.out;
  // Eight samples in all: four from "spawn p 4", one from "sample p", three from "spawn q 3".
  EXPECT_EQ(countOf(r.out, kSample), 8) << r.out;
  // Every thread and both requests share the one JVM created.
  EXPECT_EQ(countOf(agent.trace(), "Successfully instantiated the JVM"), 1);
}

}  // namespace
