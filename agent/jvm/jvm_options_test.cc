// The VM option table built from settings, the environment and the Java
// trace-log path; its entries and its trace lines.
#include "jvm_options.h"

#include <stdlib.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jvm_test_support.h"
#include "test_trace.h"
#include "zvj.h"

TYK1_DEFINE_UNIT(testUnit, "VQXJVM");
// The record whose levels the tables built below trace at; their lines are what messages() reads
// back.
TYK1_DEFINE_RECORD(testRecord, testUnit, "jvm_options_test");

namespace {

using namespace vqxtest;

class JvmOptionsTest : public TracedJvmTest {
 protected:
  void SetUp() override {
    TracedJvmTest::SetUp();
    // The base SetUp's ASSERT returns only from that function, so its failure must be checked
    // before the environment is set.
    if (HasFatalFailure()) return;
    setenv("ATTRLIB", "/opt/attr", 1);
    setenv("KEYFILE_DIR", "/opt/keys", 1);
    // With VQX_JAVA_ARGS unset there are no user options unless a test sets it.
    unsetenv("VQX_JAVA_ARGS");
  }

  // The options of a table built for these settings, in order; `built` says
  // whether buildOptions succeeded.
  std::vector<std::string> build(int interval = 300,
                                 const char* javaTraceFile = nullptr,
                                 bool* built = nullptr) {
    // Local: the table frees its texts when build returns, so each one is copied into a
    // std::string first.
    OptionTable table{AgentLevels(&testRecord)};
    // javaHome "/opt/java" is never turned into an option by buildOptions.
    const VmSettings settings = {"/opt/quorla", "VQX",      "/opt/cp.jar",
                                 "/opt/java",   "ERROR",    interval,
                                 "hub1"};
    bool ok = buildOptions(&table, settings, javaTraceFile);
    if (built != nullptr) *built = ok;
    std::vector<std::string> options;
    for (int i = 0; i < table.count(); ++i) {
      // add sets extraInfo to null for every entry.
      EXPECT_EQ(table.entries()[i].extraInfo, nullptr) << i;
      options.push_back(table.entries()[i].optionString);
    }
    return options;
  }
};

TEST_F(JvmOptionsTest, NoTraceFileNoKeyDirAndZeroInterval) {
  unsetenv("KEYFILE_DIR");
  bool built = false;
  const std::vector<std::string> options = build(0, nullptr, &built);
  EXPECT_TRUE(built);

  const std::vector<std::string> expected = {
      "-Djava.class.path=/opt/cp.jar",
      "-Dzanthe.lyq.workDir=/opt/quorla",
      "-Dzanthe.lyq.productCode=VQX",
      "-Dxzj.trace.params=ERROR",
      "-Dxzj.trace.mode=LOCAL",
      "-Dzanthe.lyq.interval=0",
      "-Dzanthe.lyq.hvnName=hub1",
      "-Dxzj.crypto.keyfilesURL=file://",
      "-Dzanthe.lyq.attrDir=/opt/attr",
      "-Xrs",
      "-Xusealtsigs"};
  EXPECT_EQ(options, expected);
  std::vector<std::string> trace = messages();
  // Index 5: without a trace file the interval follows the five leading properties.
  EXPECT_EQ(countMessage(trace, "JVM option #(5)=(-Dzanthe.lyq.interval=0)"), 1);
  // No trace file was given, so the detail line naming it must be absent.
  for (const std::string& message : trace)
    EXPECT_EQ(message.find("Java Log File Name"), std::string::npos);
}

// Values longer than the original fixed buffers pass whole, and every int
// interval fits.
TEST_F(JvmOptionsTest, LongSettingsAndExtremeIntervalsPassWhole) {
  const std::string keyDir = "/keys/" + std::string(3000, 'k');
  const std::string attrDir = "/attr/" + std::string(3000, 'a');
  // All three values are longer than the 1024-byte path buffer size.
  const std::string javaArg = "-Dlong=" + std::string(2000, 'j');
  setenv("KEYFILE_DIR", keyDir.c_str(), 1);
  setenv("ATTRLIB", attrDir.c_str(), 1);
  setenv("VQX_JAVA_ARGS", javaArg.c_str(), 1);

  struct Case {
    int interval;
    const char* entry;
  };
  // INT_MIN's entry is 33 characters and needs 34 bytes, one past the 33-byte floor, so it passes
  // because formatText grows the buffer.
  const Case cases[] = {{INT_MIN, "-Dzanthe.lyq.interval=-2147483648"},
                        {INT_MAX, "-Dzanthe.lyq.interval=2147483647"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    std::vector<std::string> options = build(c.interval);
    // Nine properties, the one user option and the two fixed VM options make 12.
    ASSERT_EQ(options.size(), 12u);
    EXPECT_EQ(options[5], c.entry);
    EXPECT_EQ(options[7], "-Dxzj.crypto.keyfilesURL=file://" + keyDir);
    EXPECT_EQ(options[8], "-Dzanthe.lyq.attrDir=" + attrDir);
    EXPECT_EQ(options[9], javaArg);
  }
}

TEST_F(JvmOptionsTest, UserOptionTokens) {
  struct Case {
    const char* value;  // null: unset
    std::vector<std::string> options;
    std::vector<std::string> rejected;
  };
  // Only the space separates: the tab inside "-Da=1\t-Db=2" keeps it one token, a leading tab
  // makes "\t-Xss1m" rejected, and "-Da=x-y" stays whole because its "-" follows no blank.
  const Case cases[] = {
      {nullptr, {}, {}},
      {"", {}, {}},
      {"    ", {}, {}},
      {"  -Xmx256m -Dmy.prop=a b  -verbose:gc",
       {"-Xmx256m", "-Dmy.prop=a b", "-verbose:gc"},
       {}},
      {"foo -Xmx64m", {"-Xmx64m"}, {"foo"}},
      {"foo bar", {}, {"foo bar"}},
      {"-Da=1\t-Db=2", {"-Da=1\t-Db=2"}, {}},
      {"-Da=x-y -Db   ", {"-Da=x-y", "-Db"}, {}},
      {"\t-Xss1m", {}, {"\t-Xss1m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("value [") + c.value + "]" : "unset");
    if (c.value) setenv("VQX_JAVA_ARGS", c.value, 1);
    else unsetenv("VQX_JAVA_ARGS");
    clearTrace();

    bool built = false;
    std::vector<std::string> options = build(300, nullptr, &built);
    EXPECT_TRUE(built);
    // Eleven entries are always present: nine properties before the user options and two fixed
    // ones after them.
    ASSERT_GE(options.size(), 11u);
    EXPECT_EQ(options[8], "-Dzanthe.lyq.attrDir=/opt/attr");
    EXPECT_EQ(std::vector<std::string>(options.begin() + 9, options.end() - 2),
              c.options);
    EXPECT_EQ(options[options.size() - 2], "-Xrs");
    EXPECT_EQ(options.back(), "-Xusealtsigs");

    std::vector<std::string> rejected;
    const std::string prefix = "Ignoring invalid JVM option: (";
    // A rejected token is the text between the prefix and the closing ")".
    for (const std::string& message : messages())
      if (message.rfind(prefix, 0) == 0)
        rejected.push_back(message.substr(prefix.size(),
                                          message.size() - prefix.size() - 1));
    EXPECT_EQ(rejected, c.rejected);
  }
}

// The table has 26 places: user options beyond them are dropped with an
// error each, and the two fixed VM options always come last.
TEST_F(JvmOptionsTest, UserOptionsBeyondTheTableAreDropped) {
  std::string value;
  // Twenty options, each preceded by a blank; the leading blank is skipped.
  for (int i = 0; i < 20; ++i) value += " -Dopt." + std::to_string(i);
  setenv("VQX_JAVA_ARGS", value.c_str(), 1);

  struct Case {
    bool withLogPath;
    int kept;
  };
  // With a trace file ten entries come before the user options, so 26 - 2 - 10 = 14 fit; without
  // it, 15.
  for (Case c : {Case{true, 14}, Case{false, 15}}) {
    SCOPED_TRACE(c.withLogPath ? "with trace file" : "without trace file");
    clearTrace();

    bool built = false;
    const std::vector<std::string> options =
        build(300, c.withLogPath ? kLogPath : nullptr, &built);
    EXPECT_TRUE(built);
    ASSERT_EQ(options.size(), 26u);
    // That is 24 - kept: the first user option follows the attribute folder, at index 10 with a
    // trace file and 9 without.
    EXPECT_EQ(options[25 - 2 - c.kept + 1], "-Dopt.0");
    EXPECT_EQ(options[23], "-Dopt." + std::to_string(c.kept - 1));
    EXPECT_EQ(options[24], "-Xrs");
    EXPECT_EQ(options[25], "-Xusealtsigs");

    std::vector<std::string> trace = messages();
    for (int i = 0; i < 20; ++i) {
      std::string dropped =
          "Too many JVM options, ignoring: (-Dopt." + std::to_string(i) + ")";
      // Only the options past the kept ones draw a drop error, one each.
      EXPECT_EQ(countMessage(trace, dropped), i < c.kept ? 0 : 1) << i;
    }
  }
}

}  // namespace
