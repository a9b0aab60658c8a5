// The Java runtime against a stand-in libjvm that records the creation
// arguments. The runtime keeps process-wide state, so each test needs its own
// process (ctest runs every test that way).
#include "java_runtime.h"

#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jvm_test_support.h"
#include "test_files.h"
#include "test_text.h"
#include "test_trace.h"

namespace {

using namespace vqxtest;

// What one JNI_CreateJavaVM call received.
struct CreateCall {
  // Each field keeps the raw text after its key in the record file, so the tests compare it
  // verbatim. The options keep the order in which their lines appear, and that order is what the
  // option test checks.
  std::string version;
  std::string ignoreUnrecognized;
  std::vector<std::string> options;
};

// A line "call" opens a new CreateCall, and each later keyed line fills the newest one. Empty text
// gives no calls, which the tests read as JNI_CreateJavaVM never having been reached.
std::vector<CreateCall> readCalls(const std::string& path) {
  std::vector<CreateCall> calls;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "call") {
      calls.emplace_back();
    } else if (calls.empty() || line == "end") {
      continue;
    } else if (line.rfind("version=", 0) == 0) {
      // Each substr offset equals its key's length: "version=" is 8 characters,
      // "ignoreUnrecognized=" is 19 and "option=" is 7. So "option=-Xrs" yields "-Xrs".
      calls.back().version = line.substr(8);
    } else if (line.rfind("ignoreUnrecognized=", 0) == 0) {
      calls.back().ignoreUnrecognized = line.substr(19);
    } else if (line.rfind("option=", 0) == 0) {
      calls.back().options.push_back(line.substr(7));
    }
  }
  return calls;
}

class FakeJvmTest : public TracedJvmTest {
 protected:
  // Resets every environment input that the runtime or the recording library reads, so each test
  // starts from the same values. The tests set VQX_FAKE_JVM_RESULT and VQX_FAKE_JVM_DELAY_MS only
  // where they want a failing or slow creation call.
  void SetUp() override {
    TracedJvmTest::SetUp();
    // After a fatal failure in the base setup, tmp_ cannot be relied on, so no paths are built
    // from it.
    if (HasFatalFailure()) return;
    home_ = tmp_.path() + "/java";
    record_ = tmp_.path() + "/record.txt";
    setenv("VQX_FAKE_JVM_RECORD", record_.c_str(), 1);
    unsetenv("VQX_FAKE_JVM_RESULT");
    unsetenv("VQX_FAKE_JVM_DELAY_MS");
    setenv("ATTRLIB", "/opt/attr", 1);
    setenv("KEYFILE_DIR", "/opt/keys", 1);
    // The runtime puts the Java library folder in front of this value. With "/old/lib", the
    // expected result is home_ + "/lib/sparc:/old/lib".
    setenv("LD_LIBRARY_PATH", "/old/lib", 1);
    unsetenv("VQX_JAVA_ARGS");
    // Tests that need xzj.trace.file point this global at a string of their own. Otherwise it
    // stays null.
    zvjFilePath = nullptr;
  }

  void TearDown() override { zvjFilePath = nullptr; }

  // Only the interval varies. "ERROR" reaches the VM as xzj.trace.params, and home_ is where
  // makeJavaHome builds the library layout.
  int initialize(int interval = 300) {
    return javaRuntime.initialize(Arg("/opt/quorla"), Arg("VQX"),
                                  Arg("/opt/cp.jar"), Arg(home_),
                                  Arg("ERROR"), interval, Arg("hub1"));
  }

  // Each call goes through the same path as a sample: the VM is created on the first call, and
  // later calls only look up and call the static main.
  int run(const std::string& className = "com/orvane/jwv/VQX/T1") {
    return javaRuntime.run(Arg("/opt/quorla"), Arg("VQX"), Arg(className),
                           Arg("main"), Arg("takeSample"), Arg("/opt/cp.jar"),
                           Arg(home_), Arg("ERROR"), 300, Arg("hub1"));
  }

  std::vector<CreateCall> calls() const { return readCalls(record_); }

  std::string home_;
  std::string record_;
};

TEST_F(FakeJvmTest, PassesEveryOptionInOrder) {
  makeJavaHome(home_, VQX_FAKE_JVM_PATH);
  std::string logPath = kLogPath;
  // &logPath[0] gives the char* that the global needs. The string lives through the whole test
  // body.
  zvjFilePath = &logPath[0];
  // This text lands after the ten -D options and before -Xrs and -Xusealtsigs, as the expected
  // list shows.
  setenv("VQX_JAVA_ARGS", "-Xmx64m", 1);

  ASSERT_EQ(initialize(), 0);
  EXPECT_EQ(javaRuntime.loaded, 1);

  const std::vector<std::string> expected = {
      "-Djava.class.path=/opt/cp.jar",
      "-Dzanthe.lyq.workDir=/opt/quorla",
      "-Dzanthe.lyq.productCode=VQX",
      "-Dxzj.trace.params=ERROR",
      "-Dxzj.trace.mode=LOCAL",
      std::string("-Dxzj.trace.file=") + kLogPath,
      "-Dzanthe.lyq.interval=300",
      "-Dzanthe.lyq.hvnName=hub1",
      "-Dxzj.crypto.keyfilesURL=file:///opt/keys",
      "-Dzanthe.lyq.attrDir=/opt/attr",
      "-Xmx64m",
      "-Xrs",
      "-Xusealtsigs"};
  std::vector<CreateCall> made = calls();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].version, "0x10002");
  EXPECT_EQ(made[0].ignoreUnrecognized, "1");
  EXPECT_EQ(made[0].options, expected);

  std::vector<std::string> trace = messages();
  std::vector<std::string> wanted = {
      "quorlaHome=(/opt/quorla)", "productCode=(VQX)",
      "javaClassPath=(/opt/cp.jar)", "javaHome=(" + home_ + ")",
      "zvjTyk1=(ERROR)", "hvnName=(hub1)"};
  // Each option is traced as "JVM option #(i)". The log file name is traced just before option 5
  // (xzj.trace.file), and attrDir just before option 9 (zanthe.lyq.attrDir).
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i == 5)
      wanted.push_back(std::string("Java Log File Name=(") + kLogPath + ")");
    if (i == 9) wanted.push_back("attrDir=(/opt/attr)");
    wanted.push_back("JVM option #(" + std::to_string(i) + ")=(" +
                     expected[i] + ")");
  }
  // The library is taken from lib/sparc/client, while the folder lib/sparc is the one put in front
  // of LD_LIBRARY_PATH.
  wanted.push_back("Java Library=(" + home_ + "/lib/sparc/client/libjvm.so)");
  wanted.push_back("LD_LIBRARY_PATH=(LD_LIBRARY_PATH=" + home_ +
                   "/lib/sparc:/old/lib)");
  wanted.push_back("Loaded JVM library");
  wanted.push_back("Successfully instantiated the JVM");
  wanted.push_back("Exit rc=0");
  ASSERT_FALSE(trace.empty());
  // "Entry" is checked on its own and removed, so the rest of the trace can be compared as one
  // list.
  EXPECT_EQ(trace.front(), "Entry");
  trace.erase(trace.begin());
  EXPECT_EQ(trace, wanted);
  // The process environment itself is changed, not only the traced text.
  EXPECT_EQ(std::string(getenv("LD_LIBRARY_PATH")),
            home_ + "/lib/sparc:/old/lib");
}

// A missing ATTRLIB stops the attempt before the library is looked up. No creation call is made,
// no "Java Library" line is traced, and loaded stays 0.
TEST_F(FakeJvmTest, UnsetAttrlibFailsBeforeLoading) {
  makeJavaHome(home_, VQX_FAKE_JVM_PATH);
  unsetenv("ATTRLIB");
  EXPECT_EQ(initialize(), 1);
  EXPECT_EQ(javaRuntime.loaded, 0);
  EXPECT_TRUE(calls().empty());
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "ATTRLIB environment variable is not defined."),
            1);
  EXPECT_EQ(countMessage(trace, "Exit rc=1"), 1);
  for (const std::string& message : trace)
    EXPECT_EQ(message.find("Java Library"), std::string::npos);
}

// Failures before the creation call leave the VM uncreated, and the next
// sample makes a complete new attempt.
struct EarlyFailure {
  const char* name;
  // Spoils the Java home; the test then repairs it with makeJavaHome.
  void (*spoil)(const std::string& home);
  // The error that the failed attempt traces, for the Java home `home`.
  std::string (*error)(const std::string& home);
};

// Both link layouts expect this same message.
std::string linkErrorFor(const std::string& home) {
  return "LibjvmError=(File " + home +
         "/lib/sparc/libjvm.so should be a symbolic link to client/libjvm.so)";
}

// A Java home with the client library but no lib/sparc/libjvm.so.
void clientLibraryOnly(const std::string& home) {
  std::filesystem::create_directories(home + "/lib/sparc/client");
  std::filesystem::create_symlink(VQX_FAKE_JVM_PATH,
                                  home + "/lib/sparc/client/libjvm.so");
}

const EarlyFailure kEarlyFailures[] = {
    {"MissingLink", clientLibraryOnly, linkErrorFor},
    {"PlainFileLink",
     [](const std::string& home) {
       clientLibraryOnly(home);
       // Here lib/sparc/libjvm.so exists as a regular copy, and the attempt fails exactly as when
       // the file is missing, so only a symbolic link passes.
       std::filesystem::copy_file(VQX_FAKE_JVM_PATH, home + "/lib/sparc/libjvm.so");
     },
     linkErrorFor},
    {"NotALibrary",
     [](const std::string& home) {
       // The text file passes the link test but fails when loaded, so the trace carries the
       // loader's own "Error=(" text.
       std::filesystem::create_directories(home);
       writeFile(home + "/text.so", "not a library\n");
       makeJavaHome(home, home + "/text.so");
     },
     [](const std::string&) { return std::string("Problem loading JVM library"); }},
    {"LibraryWithoutCreateEntry",
     [](const std::string& home) { makeJavaHome(home, VQX_FAKE_NOSYM_PATH); },
     [](const std::string&) {
       return std::string(
           "Could not find the JNI_CreateJavaVM function in the specified "
           "library");
     }},
};

// Names the case in test listings.
void PrintTo(const EarlyFailure& failure, std::ostream* out) {
  *out << failure.name;
}

class EarlyFailureTest : public FakeJvmTest,
                         public ::testing::WithParamInterface<EarlyFailure> {};

// The first run fails before creation, with loaded at 0 and no recorded call. After the home is
// rebuilt, a single run records exactly one call, which shows the failed attempt left nothing
// behind to block a complete new one.
TEST_P(EarlyFailureTest, IsTracedAndRetriedOnTheNextSample) {
  const EarlyFailure& failure = GetParam();
  failure.spoil(home_);

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(javaRuntime.loaded, 0);
  EXPECT_TRUE(calls().empty());
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, failure.error(home_)), 1);
  EXPECT_TRUE(inOrder(trace, "Failed to init javaRuntime.",
                      "Class=(com/orvane/jwv/VQX/T1)"));
  EXPECT_TRUE(inOrder(trace, "Class=(com/orvane/jwv/VQX/T1)",
                      "return failure with ret: 1"));
  if (std::string(failure.name) == "NotALibrary") {
    bool loaderText = false;
    for (const std::string& message : trace)
      loaderText |= message.rfind("Error=(", 0) == 0;
    EXPECT_TRUE(loaderText);
  }

  // The spoiled layout is removed first so that makeJavaHome starts from an empty folder.
  std::filesystem::remove_all(home_);
  makeJavaHome(home_, VQX_FAKE_JVM_PATH);
  clearTrace();
  run();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(javaRuntime.loaded, 1);
  EXPECT_EQ(countMessage(messages(), "Successfully instantiated the JVM"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EarlyFailureTest, ::testing::ValuesIn(kEarlyFailures),
    [](const ::testing::TestParamInfo<EarlyFailure>& info) {
      // Each instance is named after its layout, for example
      // EarlyFailureTest.IsTracedAndRetriedOnTheNextSample/MissingLink.
      return std::string(info.param.name);
    });

// Without LD_LIBRARY_PATH every attempt stops after the link test; each
// attempt that gets past it puts the Java library folder in front again. An
// empty value gets no empty entry, which would name the working folder.
TEST_F(FakeJvmTest, LibraryPathIsRequiredAndPrependedOnEachAttempt) {
  std::filesystem::create_directories(home_);
  writeFile(home_ + "/text.so", "not a library\n");
  makeJavaHome(home_, home_ + "/text.so");
  unsetenv("LD_LIBRARY_PATH");

  // Both attempts stop at the variable check: neither reaches the library load, and the variable
  // stays unset.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(run(), 1);
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace,
                         "LD_LIBRARY_PATH environment variable is not defined."),
            2);
  EXPECT_EQ(countMessage(trace, "Problem loading JVM library"), 0);
  EXPECT_EQ(getenv("LD_LIBRARY_PATH"), nullptr);

  setenv("LD_LIBRARY_PATH", "", 1);
  // The folder is prepended once per attempt, so two attempts with an empty start trace "dir" and
  // then "dir:dir", both failing at the library load.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(run(), 1);
  const std::string dir = home_ + "/lib/sparc";
  trace = messages();
  EXPECT_TRUE(inOrder(trace, "LD_LIBRARY_PATH=(LD_LIBRARY_PATH=" + dir + ")",
                      "LD_LIBRARY_PATH=(LD_LIBRARY_PATH=" + dir + ":" + dir +
                          ")"));
  EXPECT_EQ(std::string(getenv("LD_LIBRARY_PATH")), dir + ":" + dir);
  EXPECT_EQ(countMessage(trace, "Problem loading JVM library"), 2);
}

// Once JNI_CreateJavaVM itself has failed, the process cannot create a VM:
// later samples fail without calling it again.
TEST_F(FakeJvmTest, FailedCreateCallIsNotRepeated) {
  makeJavaHome(home_, VQX_FAKE_JVM_PATH);
  setenv("VQX_FAKE_JVM_RESULT", "-1", 1);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(countMessage(messages(), "Could not instantiate the JVM."), 1);

  // The creation call would now succeed, yet the runtime never calls it again: the recorded calls
  // stay at one, and no options are traced.
  setenv("VQX_FAKE_JVM_RESULT", "0", 1);
  clearTrace();
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(javaRuntime.loaded, 0);
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "Could not instantiate the JVM."), 2);
  EXPECT_EQ(countMessage(trace, "Failed to init javaRuntime."), 2);
  EXPECT_EQ(countMessage(trace, "return failure with ret: 1"), 2);
  for (const std::string& message : trace)
    EXPECT_EQ(message.find("JVM option #"), std::string::npos);
}

// The stand-in VM cannot attach threads, so calls fail after creation; what
// counts here is that one VM is created and kept.
TEST_F(FakeJvmTest, LaterSamplesKeepTheFirstVm) {
  makeJavaHome(home_, VQX_FAKE_JVM_PATH);
  // Both runs create or reuse the VM and then fail to attach. The single "Attempt" line and single
  // creation call show that the second run reused the first VM.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(run("com/orvane/jwv/VQX/T2"), 1);
  EXPECT_EQ(calls().size(), 1u);
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "Attempt to init javaRuntime."), 1);
  EXPECT_EQ(countMessage(trace, "javaRuntime already loaded."), 1);
  EXPECT_EQ(countMessage(trace, "Loaded = 1"), 1);
  EXPECT_EQ(countMessage(trace,
                         "Could not attach the current thread to the JVM."),
            2);
}

TEST_F(FakeJvmTest, ConcurrentFirstSamplesCreateOneVm) {
  makeJavaHome(home_, VQX_FAKE_JVM_PATH);
  // The 200 ms delay keeps the first creation running while the other seven threads arrive, and
  // each of them then reports the VM as already loaded.
  setenv("VQX_FAKE_JVM_DELAY_MS", "200", 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { run(); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(javaRuntime.loaded, 1);
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "Attempt to init javaRuntime."), 1);
  EXPECT_EQ(countMessage(trace, "javaRuntime already loaded."), 7);
}

}  // namespace
