// Runs of the real agent program under six-character names, with the
// framework's request script and the trace file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "agent_test_util.h"
#include "test_process.h"
#include "test_text.h"

namespace {

using namespace vqxtest;

// The %s is replaced by text, not through printf, so a name holding "%s" or "%d" shows literally.
const char kUsage[] =
    "\n\n  Usage: %s <console>\n\n  where console allows running from a "
    "command line";

std::string usage(const std::string& name) {
  std::string text = kUsage;
  return text.replace(text.find("%s"), 2, name);
}

// True when `out` starts with the start banner of `name`.
bool startsWithBanner(const std::string& out, const std::string& name) {
  // The banner is the name, " : ", a MM/DD/YYYY date, a 12-hour time with AM or PM, and the start
  // message.
  if (out.compare(0, name.size() + 3, name + " : ") != 0) return false;
  static const std::regex rest(
      "^[0-9]{2}/[0-9]{2}/[0-9]{4} (0[0-9]|1[0-2]):[0-5][0-9]:[0-6][0-9] "
      "[AP]M: Started, will check for work at next 5 minute boundary\n");
  // With no multiline flag, "^" anchors only at the start of the text after the name.
  return std::regex_search(out.substr(name.size() + 3), rest);
}

// The base name must be six characters, optionally followed by lower-case ".exe"; only the single
// argument "console" starts the agent, any other arguments print the usage with status 1, and a
// rejected name prints nothing and exits 0 whatever its arguments.
TEST(AgentProgramTest, NamesAndModes) {
  AgentRun agent(VQXAGENT_PATH);
  // Attribute files for the first three characters of each accepted name.
  for (const char* code : {"vqx", "123", "v%s"})
    agent.attr(code, "name T1.A\ntabl C1\n");
  struct Case {
    const char* argv0;
    std::vector<std::string> args;
    int status;
    const char* banner;  // the name the banner shows, if one is written
    const char* usage;   // the name the usage text shows, if it is written
    bool rejected;
  } cases[] = {
      {"vqx610", {"console"}, 0, "vqx610", nullptr, false},
      {"./bin/vqx610.exe", {"console"}, 0, "vqx610.exe", nullptr, false},
      {"/opt/q/12345a", {"console"}, 0, "12345a", nullptr, false},
      {"v%s610", {"console"}, 0, "v%s610", nullptr, false},
      {"vqx610", {}, 0, nullptr, nullptr, false},
      {"vqx610", {"Console"}, 1, nullptr, "vqx610", false},
      {"vqx610", {"console", "console"}, 1, nullptr, "vqx610", false},
      {"vqx610", {""}, 1, nullptr, "vqx610", false},
      {"./bin/vqx610.exe", {"x"}, 1, nullptr, "vqx610.exe", false},
      {"v%d610", {"x"}, 1, nullptr, "v%d610", false},
      {"vqx610.EXE", {"console"}, 0, nullptr, nullptr, true},
      {"vqxagent", {"console"}, 0, nullptr, nullptr, true},
      {"vqx61", {"console"}, 0, nullptr, nullptr, true},
      {"/vqx610", {"console"}, 0, nullptr, nullptr, true},
      {"/vqx610", {"x", "y"}, 0, nullptr, nullptr, true},
      {"vqx610/", {"console"}, 0, nullptr, nullptr, true},
      {"vqx610.exe2", {"Console"}, 0, nullptr, nullptr, true},
      {"", {"console"}, 0, nullptr, nullptr, true},
      {nullptr, {}, 0, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    std::string what = c.argv0 ? std::string("argv0=") + c.argv0 : "no argv";
    for (const std::string& a : c.args) what += " [" + a + "]";
    // The same agent and trace file serve every case, so the trace is cleared to keep counts per
    // case.
    agent.clearTrace();
    RunResult r = agent.run(c.argv0, c.args);
    EXPECT_EQ(r.status, c.status) << what;
    if (c.banner) {
      EXPECT_TRUE(startsWithBanner(r.out, c.banner)) << what << "\n" << r.out;
      EXPECT_EQ(countOf(r.out, "qjm: loader rc=0\n"), 1) << what;
      EXPECT_EQ(countOf(r.out, "qjm: shutdown 1\n"), 1) << what;
      EXPECT_EQ(countOf(agent.trace(), std::string(c.banner) + " : "), 1)
          << what;
    } else if (c.usage) {
      EXPECT_EQ(r.out, usage(c.usage)) << what;
    } else {
      EXPECT_EQ(r.out, "") << what;
    }
    // A bool compares as 1 or 0, so a rejected name traces the message exactly once and any other
    // name never traces it.
    EXPECT_EQ(countOf(agent.trace(), "Bad executable name=("), c.rejected)
        << what;
  }
}

// The product code is the first three characters in upper case; the version turns each of the last
// three characters into a two-character field with a leading zero, so "610" gives "06.01.00" and
// "45a" gives "04.05.0a".
TEST(AgentProgramTest, IdentityFromTheTypedName) {
  AgentRun agent(VQXAGENT_PATH);
  struct Case {
    const char* argv0;
    const char* productCode;
    const char* lowerProductCode;
    const char* productVersion;
  } cases[] = {
      {"vqx610", "VQX", "vqx", "06.01.00"},
      {"VQX610", "VQX", "VQX", "06.01.00"},
      {"Vqx610", "VQX", "Vqx", "06.01.00"},
      {"12345a", "123", "123", "04.05.0a"},
  };
  for (const Case& c : cases) {
    // lowerProductCode keeps the case as typed, so "VQX610" reads VQX.atr and that file must
    // exist.
    agent.attr(c.lowerProductCode, "name T1.A\ntabl C1\n");
    agent.clearTrace();
    RunResult r = agent.run(c.argv0);
    EXPECT_EQ(r.status, 0) << c.argv0;
    std::string trace = agent.trace();
    EXPECT_EQ(countOf(trace, std::string("): ProductCode=(") + c.productCode +
                                 ")\n"),
              1)
        << c.argv0;
    EXPECT_EQ(countOf(trace, std::string("lowerProductCode=(") +
                                 c.lowerProductCode + ")\n"),
              1)
        << c.argv0;
    EXPECT_EQ(countOf(trace, std::string("productVersion=(") +
                                 c.productVersion + ")\n"),
              1)
        << c.argv0;
    EXPECT_EQ(countOf(trace, "attrFilename=(" + agent.attrDir() + "/" +
                                 c.lowerProductCode + ".atr)\n"),
              1)
        << c.argv0;
    // The framework gets the two letters after the first.
    std::string shortCode = std::string(c.productCode).substr(1);
    // The affinity does not come from the typed name: it is VQXP in every case.
    EXPECT_EQ(countOf(r.out, "qjm: affinity=(VQXP)\nqjm: version product=(" +
                                 shortCode + ") rc=0\nqjm: nodetype=(" +
                                 shortCode + ")\n"),
              1)
        << c.argv0 << "\n" << r.out;
    // Registration uses the full three-letter code, not the short one.
    EXPECT_EQ(countOf(r.out, std::string("qjm: registered appl=(") +
                                 c.productCode + ") table=(C1) rc=0\n"),
              1)
        << c.argv0;
  }
}

// The framework shows the affinity escaped: a line end in VQX_PRODUCT starts
// no line of its own.
TEST(AgentProgramTest, AffinityWithALineEndStaysOneLine) {
  AgentRun agent(VQXAGENT_PATH);
  agent.attr("vqx", "name T1.A\ntabl C1\n");
  // The value holds a line end, a fake shutdown line and a carriage return, which must be shown
  // escaped.
  agent.env["VQX_PRODUCT"] = "VQXP\nqjm: shutdown 0\r";
  RunResult r = agent.run("vqx610");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(startsWithBanner(r.out, "vqx610")) << r.out;
  EXPECT_EQ(countOf(r.out, "qjm: affinity=(VQXP\\nqjm: shutdown 0\\r)\n"), 1)
      << r.out;
  // An empty prefix collects every line of the output.
  std::vector<std::string> lines = linesStarting(r.out, "");
  ASSERT_GT(lines.size(), 1u) << r.out;
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("qjm: ", 0), 0u) << lines[i];
  // Only the real shutdown line appears: the "shutdown 0" in the affinity never became a line.
  EXPECT_EQ(linesStarting(r.out, "qjm: shutdown"),
            std::vector<std::string>{"qjm: shutdown 1"});
}

// A missing setting makes the loader fail (rc=1) and registers nothing, yet the program still
// exits 0.
TEST(AgentProgramTest, MissingSetting) {
  struct Case {
    const char* name;
    bool identityCallsMade;  // the framework calls come before ATTRLIB
  } cases[] = {
      {"VQX_PRODUCT", false},  {"QUORLA_HOME", false},
      {"VQX_CLASSPATH", false}, {"VQX_JAVA_HOME", false},
      {"ATTRLIB", true},
  };
  for (const Case& c : cases) {
    // A fresh agent per case means only one setting is missing at a time.
    AgentRun agent(VQXAGENT_PATH);
    agent.attr("vqx", "name T1.A\ntabl C1\n");
    agent.env.erase(c.name);
    RunResult r = agent.run("vqx610");
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(countOf(r.out, "qjm: loader rc=1\n"), 1) << c.name;
    EXPECT_EQ(countOf(r.out, "qjm: registered"), 0) << c.name;
    EXPECT_EQ(countOf(r.out, "qjm: affinity=(VQXP)\n"), c.identityCallsMade)
        << c.name;
    EXPECT_EQ(countOf(agent.trace(), std::string(c.name) +
                                         " environment variable is not "
                                         "defined.\n"),
              1)
        << c.name;
  }
}

// Unlike a missing setting, an attribute file that cannot be opened exits with status 1 before the
// loader reports and before any script line runs.
TEST(AgentProgramTest, AttributeFileCannotBeOpened) {
  AgentRun agent(VQXAGENT_PATH);
  agent.attr("vqx", "name T1.A\ntabl C1\n");
  agent.script("request r C1 INTERVAL\ncolumns r\n");
  // Typed in upper case, the name asks for VQX.atr, which is not there.
  RunResult r = agent.run("VQX610");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(startsWithBanner(r.out, "VQX610"));
  EXPECT_EQ(countOf(r.out, "qjm: loader rc="), 0);
  EXPECT_EQ(countOf(r.out, "qjm: columns"), 0);
  EXPECT_EQ(countOf(agent.trace(),
                    "Error opening file=(" + agent.attrDir() + "/VQX.atr)\n"),
            1);
}

TEST(AgentProgramTest, AttributeFileNameTooLong) {
  AgentRun agent(VQXAGENT_PATH);
  // ATTRLIB is over 1100 characters, beyond the 1023-character limit.
  agent.env["ATTRLIB"] = agent.attrDir() + "/" + std::string(1100, 'a');
  RunResult r = agent.run("vqx610");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(countOf(r.out, "qjm: loader rc=1\n"), 1);
  EXPECT_EQ(countOf(agent.trace(), "Attribute file name longer than 1023"), 1);
  // The length is checked before any open, so no open is attempted.
  EXPECT_EQ(countOf(agent.trace(), "Error opening file"), 0);
}

// The ZVJ path is QUORLA_HOME, "/logs/", the host name in lower case (nothing when unset),
// "_zq_tyk1java_", the start time in hex without leading zeros, then "-01.log".
TEST(AgentProgramTest, ZvjFilePath) {
  struct Case {
    const char* hostname;  // VEXRA_HOSTNAME, unset when null
    const char* shown;
  } cases[] = {{nullptr, ""}, {"HostA", "hosta"}};
  for (const Case& c : cases) {
    AgentRun agent(VQXAGENT_PATH);
    // An empty attribute file is enough, since the path is built whatever tables exist.
    agent.attr("vqx", "");
    if (c.hostname) agent.env["VEXRA_HOSTNAME"] = c.hostname;
    // The start time written into the file name must lie between these two readings.
    time_t before = time(nullptr);
    RunResult r = agent.run("vqx610");
    time_t after = time(nullptr);
    EXPECT_EQ(r.status, 0);
    std::string trace = agent.trace();
    EXPECT_EQ(countOf(trace, std::string("vexraHostname=(") + c.shown + ")"),
              c.hostname ? 1 : 0);
    std::string path = tracedZvjFilePath(trace);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        path, m,
        std::regex(std::regex_replace(agent.env["QUORLA_HOME"],
                                      std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                      "\\$&") +
                   "/logs/" + c.shown + "_zq_tyk1java_([1-9a-f][0-9a-f]*)-01\\.log")))
        << path;
    // The trace gives the same second in decimal and hex, for example dec=(4096) hex=(1000).
    long long t = std::stoll(m[1], nullptr, 16);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(countOf(trace, "Epoch secs dec=(" + std::to_string(t) +
                                 ") hex=(" + std::string(m[1]) + ")\n"),
              1);
  }
}

TEST(AgentProgramTest, ZvjFilePathTooLongIsLeftUnset) {
  AgentRun agent(VQXAGENT_PATH);
  agent.attr("vqx", "name T1.A\ntabl C1\n");
  // 1001 characters of QUORLA_HOME plus the file name go past 1023, so the path stays empty while
  // registration and loading still succeed.
  agent.env["QUORLA_HOME"] = "/" + std::string(1000, 'q');
  RunResult r = agent.run("vqx610");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(countOf(r.out, "qjm: registered appl=(VQX) table=(C1) rc=0\n"), 1);
  EXPECT_EQ(countOf(r.out, "qjm: loader rc=0\n"), 1);
  EXPECT_EQ(countOf(agent.trace(), "ZVJ file path longer than 1023"), 1);
  EXPECT_EQ(tracedZvjFilePath(agent.trace()), "");
}

// A code waits for the next name, a carriage return stays part of the code, a last line without a
// line end still counts, and a file with no tabl line or no lines at all registers nothing while
// the loader still returns 0.
TEST(AgentProgramTest, Registrations) {
  struct Case {
    const char* what;
    std::string atr;
    std::string script;
    std::vector<std::string> registered;  // the table codes, escaped
    std::vector<std::string> lines;       // further lines the run prints
  } cases[] = {
      {"a code waits for the next name",
       "name T1.A\ntabl C1\ncolu a\ncolu b\ntabl C2\nname T2.A\ncolu c\n",
       "request a C1 INTERVAL\ncolumns a\nrequest b C2 INTERVAL\ncolumns b\n",
       {"C1", "C2"},
       {"qjm: columns a count=2", "qjm: columns b count=1"}},
      {"a carriage return stays in the code",
       "name T1.A\r\ntabl C1\r\ncolu a\r\n",
       "request a C1\\r INTERVAL\ncolumns a\n",
       {"C1\\r"},
       {"qjm: columns a count=1"}},
      {"the last line without a line end", "name T1.A\ntabl C1\ncolu a",
       "request a C1 INTERVAL\ncolumns a\n", {"C1"},
       {"qjm: columns a count=1"}},
      {"no tabl line", "name T1.A\ncolu a\n", "", {}, {}},
      {"an empty file", "", "", {}, {}},
  };
  for (const Case& c : cases) {
    AgentRun agent(VQXAGENT_PATH);
    agent.attr("vqx", c.atr);
    agent.script(c.script);
    RunResult r = agent.run("vqx610");
    EXPECT_EQ(r.status, 0) << c.what;
    std::vector<std::string> expected;
    for (const std::string& code : c.registered)
      expected.push_back("qjm: registered appl=(VQX) table=(" + code +
                         ") rc=0");
    EXPECT_EQ(linesStarting(r.out, "qjm: registered"), expected) << c.what;
    EXPECT_EQ(countOf(r.out, "qjm: loader rc=0\n"), 1) << c.what;
    for (const std::string& line : c.lines)
      EXPECT_EQ(countOf(r.out, line + "\n"), 1) << c.what << ": " << line;
    // None of the cases may produce a framework error.
    EXPECT_EQ(countOf(r.out, "qjm: error"), 0) << c.what << "\n" << r.out;
  }
}

// Dropping request a frees its id, so the second "request a" is accepted without an error.
TEST(AgentProgramTest, RequestIdUsedAgainAfterDrop) {
  AgentRun agent(VQXAGENT_PATH);
  agent.attr("vqx", "name T1.A\ntabl CQ\ncolu a\n");
  agent.script(
      "request a CQ INTERVAL\ndrop a\nrequest a CQ INTERVAL\nstop\n");
  RunResult r = agent.run("vqx610");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(countOf(r.out, "qjm: error"), 0) << r.out;
  EXPECT_EQ(countOf(r.out, "qjm: shutdown 1\n"), 1) << r.out;
  // Each of the two requests is made once and destroyed once.
  std::string trace = agent.trace();
  // Constructor and destructor each trace an Entry and an Exit line, so two requests give four
  // lines each.
  EXPECT_EQ(countOf(trace, "_agent::TakeSampleConstructor("), 2 * 2);  // Entry, Exit
  EXPECT_EQ(countOf(trace, "_agent::TakeSampleDestructor("), 2 * 2);
}

TEST(AgentProgramTest, SixtyFourTablesAtMost) {
  // Each table is handed over at the next table's code line, which then
  // waits for its name; the last at the end of the file.
  std::string atr = "name T1.A\ntabl C1\n";
  // C2 through C66 plus C1 make 66 tables, two more than the limit.
  for (int i = 2; i <= 66; ++i) {
    std::string n = std::to_string(i);
    atr += "colu a\ntabl C" + n + "\nname T" + n + ".A\n";
  }
  AgentRun agent(VQXAGENT_PATH);
  agent.attr("vqx", atr);
  RunResult r = agent.run("vqx610");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> registered = linesStarting(r.out, "qjm: registered");
  // Only C1 to C64 register; the loader still returns 0.
  ASSERT_EQ(registered.size(), 64u);
  EXPECT_EQ(registered.back(), "qjm: registered appl=(VQX) table=(C64) rc=0");
  EXPECT_EQ(countOf(r.out, "qjm: loader rc=0\n"), 1);
  std::string trace = agent.trace();
  // Neither extra table takes a slot, so both are refused at table number 64, and each of the
  // three messages appears twice.
  EXPECT_EQ(countOf(trace, "LoadAgents could not init table number: 64\n"), 2);
  EXPECT_EQ(countOf(trace, "A maximum of 64 tables are allowed per ETL agent.\n"),
            2);
  EXPECT_EQ(countOf(trace, "Table indexes 0 thru 63 have already been used.\n"),
            2);
}

TEST(AgentProgramTest, RefusedRegistrationOffersTheSlotAgain) {
  AgentRun agent(VQXAGENT_PATH);
  // B repeats A's code, which the framework refuses; C takes B's slot.
  agent.attr("vqx",
             "name A.x\ntabl C1\ntabl C1\nname B.x\ncolu a\ntabl C2\n"
             "name C.x\ncolu a\ncolu b\ncolu c\n");
  agent.script("request c C2 INTERVAL\ncolumns c\n");
  RunResult r = agent.run("vqx610");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> registered = linesStarting(r.out, "qjm: registered");
  ASSERT_EQ(registered.size(), 3u) << r.out;
  EXPECT_EQ(registered[0], "qjm: registered appl=(VQX) table=(C1) rc=0");
  // The refused registration shares the prefix up to "rc=" but differs from the first line, so its
  // return code is not 0.
  EXPECT_NE(registered[1], registered[0]);
  EXPECT_EQ(registered[1].rfind("qjm: registered appl=(VQX) table=(C1) rc=", 0),
            0u);
  EXPECT_EQ(registered[2], "qjm: registered appl=(VQX) table=(C2) rc=0");
  // Slot 2 now serves C with its three columns.
  EXPECT_EQ(countOf(r.out, "qjm: columns c count=3\n"), 1);
  std::string trace = agent.trace();
  EXPECT_EQ(countOf(trace, "Table init for B failed\n"), 1);
  // Table index 1 is initialised twice: first for B, then for C in the slot B gave back.
  EXPECT_EQ(countOf(trace, "call vqx_table_init for table (1) with column count"),
            2);
}

// What a run whose framework could not do its work leaves: the banner, the
// framework's own line, status 1 out of startAgent and out of the program,
// and the shutdown that still follows.
void expectFrameworkFailure(const AgentRun& agent, const RunResult& r,
                            const std::string& line) {
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(startsWithBanner(r.out, "vqx610")) << r.out;
  EXPECT_EQ(countOf(r.out, line), 1) << r.out;
  EXPECT_EQ(countOf(r.out, "qjm: shutdown 1\n"), 1) << r.out;
  std::string trace = agent.trace();
  std::smatch started, stopped;
  ASSERT_TRUE(std::regex_search(
      trace, started, std::regex("VQXAGENT startAgent\\([0-9]+\\): Exit rc=1\n")))
      << trace;
  ASSERT_TRUE(std::regex_search(
      trace, stopped, std::regex("VQXAGENT stopAgent\\([0-9]+\\): Exit rc=0\n")))
      << trace;
  // startAgent must report its failure before stopAgent exits.
  EXPECT_LT(started.position(0), stopped.position(0));
}

// ulimit in the shell raises the soft stack limit before exec, so the agent starts with it.
TEST(AgentProgramTest, FrameworkThreadCannotStart) {
  // glibc takes a finite soft stack limit as the default thread stack size;
  // a petabyte of it cannot be mapped, so the framework thread is refused.
  const unsigned long long kStackKiB = 1ULL << 40;
  struct rlimit stack;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  // The hard limit is in bytes and kStackKiB in KiB; the soft limit cannot be raised above a
  // finite hard one.
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max / 1024 < kStackKiB)
    GTEST_SKIP() << "the hard stack limit is below a petabyte";
  AgentRun agent("/bin/sh");
  agent.attr("vqx", "name T1.A\ntabl C1\n");
  // The agent takes its identity from the base name under which it runs.
  const std::string named = agent.dir / "vqx610";
  ASSERT_EQ(symlink(VQXAGENT_PATH, named.c_str()), 0);
  RunResult r = agent.run(
      "sh",
      {"-c", "ulimit -s " + std::to_string(kStackKiB) + " && exec \"$0\" console",
       named});
  expectFrameworkFailure(agent, r, "qjm: cannot start the framework thread: ");
  // The framework never starts, so the loader never runs.
  EXPECT_EQ(countOf(r.out, "qjm: loader rc="), 0) << r.out;
}

TEST(AgentProgramTest, RequestScriptCannotBeOpened) {
  AgentRun agent(VQXAGENT_PATH);
  agent.attr("vqx", "name T1.A\ntabl C1\n");
  // The script path names a file that does not exist.
  agent.env["QJM_SCRIPT"] = agent.dir / "absent";
  RunResult r = agent.run("vqx610");
  expectFrameworkFailure(agent, r,
                         "qjm: error line 0: cannot open " + (agent.dir / "absent"));
  // The loader has already succeeded when the script fails to open, so loading comes first.
  EXPECT_EQ(countOf(r.out, "qjm: loader rc=0\n"), 1) << r.out;
}

}  // namespace
