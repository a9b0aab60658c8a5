// Samples of the table slots running a real Java class in a real VM.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "test_text.h"
#include "test_trace.h"
#include "vqx_table001.h"
#include "vqx_table064.h"

namespace {

using namespace vqxtest;

// Both slots run a real class, so a sample that runs shows up twice: as a line the class writes to
// samples.txt and as a success message in the trace.
TEST(SlotJvmTest, OnlyExceptionAndAllowedDemandSamplesRunTheClass) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string trace = dir.path() + "/trace.log";
  // Only detail and error lines of QJM130 are traced, which is enough to count the two run
  // messages per sample.
  ScopedTrace traced(trace, "(UNIT:QJM130 DETAIL ERROR)");
  setenv("ATTRLIB", dir.path().c_str(), 1);
  if (getenv("LD_LIBRARY_PATH") == nullptr) setenv("LD_LIBRARY_PATH", "", 1);
  // Starts from an unset demand gate, whatever the environment held.
  unsetenv("VQX_ALLOWDEMANDTYPE");

  Arg home(dir.path()), product("VQX"), className("com/orvane/jwv/VQX/SAMPLED"),
      classPath(VQX_TEST_CLASSES), javaHome(VQX_TEST_JAVA_HOME),
      tyk1(""), table1("SAMPLED1"), table64("SAMPLED64");
  // Both slots use the same sample class and a column count of 2.
  ASSERT_EQ(vqx_table001_init(home, product, table1, className, classPath,
                              javaHome, tyk1, 2),
            0UL);
  ASSERT_EQ(vqx_table064_init(home, product, table64, className, classPath,
                              javaHome, tyk1, 2),
            0UL);

  struct Case {
    TableManager* manager;
    int type;
    const char* allow;  // VQX_ALLOWDEMANDTYPE, null: unset
    bool runs;
  };
  // Type 1 runs with the gate unset; type 3 runs only when the gate is exactly "true"; types 2 and
  // 4 do not run even then.
  const Case cases[] = {
      {vqx_table001_static_manager, 1, nullptr, true},
      {vqx_table001_static_manager, 3, nullptr, false},
      {vqx_table001_static_manager, 3, "TRUE", false},
      {vqx_table001_static_manager, 3, "true", true},
      {vqx_table001_static_manager, 2, "true", false},
      {vqx_table001_static_manager, 4, "true", false},
      // Another slot's sample uses the VM the first one created.
      {vqx_table064_static_manager, 1, nullptr, true},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + (c.allow ? c.allow : "(unset)"));
    if (c.allow)
      setenv("VQX_ALLOWDEMANDTYPE", c.allow, 1);
    else
      unsetenv("VQX_ALLOWDEMANDTYPE");
    RequestDetail detail{c.type, 60, ""};
    ContextInfo context{"r"};
    vexra* request = c.manager->CreateVexra(&detail, &context);
    // Emptying the trace before each sample keeps the counts to that sample alone.
    writeFile(trace, "");
    request->TakeSample();
    delete request;
    // samples.txt is never emptied, so each run adds one "takeSample" line to the expected total.
    if (c.runs) expected += "takeSample\n";
    EXPECT_EQ(readFile(dir.path() + "/samples.txt"), expected);
    std::vector<std::string> messages = traceMessages(trace);
    EXPECT_EQ(countMessage(messages, "Succeeded to run method on javaRuntime"),
              c.runs ? 1 : 0);
    EXPECT_EQ(countMessage(messages, "Failed to run method on javaRuntime"), 0);
  }
  // Leaves the gate unset for later tests in the same process.
  unsetenv("VQX_ALLOWDEMANDTYPE");
}

}  // namespace
