// The Java runtime with the real JVM and test classes built by javac. A
// process holds one VM, so each test needs its own process (ctest runs every
// test that way).
#include "java_runtime.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The messages that begin with `prefix`.
std::vector<std::string> withPrefix(const std::vector<std::string>& messages,
                                    const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& message : messages)
    if (startsWith(message, prefix)) found.push_back(message);
  return found;
}

class RealJvmTest : public TracedJvmTest {
 protected:
  void SetUp() override {
    TracedJvmTest::SetUp();
    if (HasFatalFailure()) return;
    out_ = tmp_.path() + "/out.txt";
    logPath_ = tmp_.path() + "/logs/java-01.log";
    setenv("ATTRLIB", tmp_.path().c_str(), 1);
    setenv("KEYFILE_DIR", (tmp_.path() + "/keys").c_str(), 1);
    if (getenv("LD_LIBRARY_PATH") == nullptr) setenv("LD_LIBRARY_PATH", "", 1);
    setJavaArgs("");
    zvjFilePath = &logPath_[0];
  }

  void TearDown() override { zvjFilePath = nullptr; }

  void setJavaArgs(const std::string& extra) {
    std::string value = "-Dvqxtest.out=" + out_ + (extra.empty() ? "" : " ") +
                        extra;
    setenv("VQX_JAVA_ARGS", value.c_str(), 1);
  }

  int run(const std::string& className, const std::string& arg = "takeSample",
          const std::string& method = "main", int interval = 300) {
    return javaRuntime.run(Arg(tmp_.path()), Arg("VQX"), Arg(className),
                           Arg(method), Arg(arg), Arg(VQX_TEST_CLASSES),
                           Arg(VQX_TEST_JAVA_HOME), Arg("ERROR (UNIT:x ALL)"),
                           interval, Arg("hub1"));
  }

  // True when the calling thread's JNI environment has an exception pending.
  static bool exceptionPending() {
    JNIEnv* env = nullptr;
    if (javaRuntime.jvm->GetEnv(reinterpret_cast<void**>(&env),
                                JNI_VERSION_1_2) != JNI_OK)
      return true;
    return env->ExceptionCheck();
  }

  std::string out_;
  std::string logPath_;
};

TEST_F(RealJvmTest, RunsMainWithTheAgentsProperties) {
  ASSERT_EQ(run("vqxtest/Props"), 0);
  EXPECT_EQ(javaRuntime.loaded, 1);
  const std::string& home = tmp_.path();
  std::vector<std::string> expected = {
      "args=takeSample",
      std::string("java.class.path=") + VQX_TEST_CLASSES,
      "zanthe.lyq.workDir=" + home,
      "zanthe.lyq.productCode=VQX",
      "xzj.trace.params=ERROR (UNIT:x ALL)",
      "xzj.trace.mode=LOCAL",
      "xzj.trace.file=" + logPath_,
      "zanthe.lyq.interval=300",
      "zanthe.lyq.hvnName=hub1",
      "xzj.crypto.keyfilesURL=file://" + home + "/keys",
      "zanthe.lyq.attrDir=" + home};
  EXPECT_EQ(lines(readFile(out_)), expected);
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "Calling Java method (main) in class "
                                "(vqxtest/Props) with arg (takeSample)"),
            1);
  EXPECT_EQ(countMessage(trace, "Success from static method vqxtest/Props.main()."),
            1);

  // A later sample of another slot with other settings keeps the first VM
  // and its properties.
  unlink(out_.c_str());
  EXPECT_EQ(javaRuntime.run(Arg("/elsewhere"), Arg("ZZZ"), Arg("vqxtest/Props"),
                            Arg("main"), Arg("again"), Arg("/no/classes"),
                            Arg("/no/java"), Arg(""), 5, Arg("hub2")),
            0);
  expected[0] = "args=again";
  EXPECT_EQ(lines(readFile(out_)), expected);
  EXPECT_EQ(countMessage(messages(), "javaRuntime already loaded."), 1);
}

TEST_F(RealJvmTest, ThrowingMainIsReportedAndTheNextCallWorks) {
  EXPECT_EQ(run("vqxtest/Throws", "first"), 1);
  EXPECT_FALSE(exceptionPending());
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "Failed from static method vqxtest/Throws.main()."),
            1);
  std::vector<std::string> reports = withPrefix(trace, "Exception message: ");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(startsWith(reports[0],
                         "Exception message: java.lang.IllegalStateException: "
                         "boom from Java: first\n\tat vqxtest.Throws.main("))
      << reports[0];
  EXPECT_TRUE(inOrder(trace, "Failed from static method vqxtest/Throws.main().",
                      reports[0]));

  EXPECT_EQ(run("vqxtest/Append", "after"), 0);
  EXPECT_EQ(readFile(out_), "after\n");
}

// Each failure is traced, leaves no exception pending, and the VM goes on
// serving calls.
TEST_F(RealJvmTest, FailuresLeaveTheVmUsable) {
  ASSERT_EQ(run("vqxtest/Append", "start"), 0);
  struct Case {
    const char* className;
    const char* method;
    const char* error;
    const char* report;  // how the exception report begins; null: none
  };
  const Case cases[] = {
      {"vqxtest/Missing", "main", "Could not find (vqxtest/Missing) class.",
       "Exception message: java.lang.NoClassDefFoundError: vqxtest/Missing"},
      {"vqxtest/WrongSig", "main", "Could not find=(main) method",
       "Exception message: java.lang.NoSuchMethodError: static "
       "Lvqxtest/WrongSig;.main([Ljava/lang/String;)V"},
      {"vqxtest/Append", "noSuchMethod", "Could not find=(noSuchMethod) method",
       "Exception message: java.lang.NoSuchMethodError: noSuchMethod"},
      // Its stack trace cannot be rendered: the report writes nothing.
      {"vqxtest/BadTrace", "main",
       "Failed from static method vqxtest/BadTrace.main().", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.className) + "." + c.method);
    clearTrace();
    EXPECT_EQ(run(c.className, "takeSample", c.method), 1);
    EXPECT_FALSE(exceptionPending());
    std::vector<std::string> trace = messages();
    EXPECT_EQ(countMessage(trace, c.error), 1);
    std::vector<std::string> reports = withPrefix(trace, "Exception message: ");
    if (c.report == nullptr) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(startsWith(reports[0], c.report)) << reports[0];
    }
    EXPECT_EQ(run("vqxtest/Append", c.className), 0);
  }
  std::string expected = "start\n";
  for (const Case& c : cases) expected += std::string(c.className) + "\n";
  EXPECT_EQ(readFile(out_), expected);
}

TEST_F(RealJvmTest, ExceptionReportWithTheErrorLevelOff) {
  setTraceSpec("NONE");
  EXPECT_EQ(run("vqxtest/Throws"), 1);
  EXPECT_FALSE(exceptionPending());
  // Only the lines written at every level remain.
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "Calling Java method (main) in class "
                                "(vqxtest/Throws) with arg (takeSample)"),
            1);
  EXPECT_EQ(countMessage(trace, "Failed from static method vqxtest/Throws.main()."),
            0);
  EXPECT_TRUE(withPrefix(trace, "Exception message: ").empty());
  clearTrace();

  JNIEnv* env = nullptr;
  ASSERT_EQ(javaRuntime.jvm->GetEnv(reinterpret_cast<void**>(&env),
                                    JNI_VERSION_1_2),
            JNI_OK);
  env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "direct");
  EXPECT_EQ(processJavaException(env), 1);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(readFile(trace_), "");

  setTraceSpec("ERROR");
  EXPECT_EQ(processJavaException(env), 0);
  EXPECT_EQ(readFile(trace_), "");
  EXPECT_EQ(run("vqxtest/Append", "still works"), 0);
  EXPECT_EQ(readFile(out_), "still works\n");
}

// First samples on several threads at once create one VM; every thread,
// attached on its first call, gets its own environment.
TEST_F(RealJvmTest, CallsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([this, t, round, &failures] {
        for (int i = 0; i < kCalls; ++i)
          failures[t] += run("vqxtest/Append",
                             "r" + std::to_string(round) + "t" +
                                 std::to_string(t));
      });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  }
  std::map<std::string, int> counts;
  for (const std::string& line : lines(readFile(out_))) ++counts[line];
  EXPECT_EQ(counts.size(), 2u * kThreads);
  for (const auto& entry : counts) EXPECT_EQ(entry.second, kCalls) << entry.first;
  std::vector<std::string> trace = messages();
  EXPECT_EQ(countMessage(trace, "Attempt to init javaRuntime."), 1);
  EXPECT_EQ(countMessage(trace, "Successfully instantiated the JVM"), 1);
}

// A thread that ends leaves the VM, whether the VM was created on it or the
// bridge attached it later: JNI requires a native thread to detach before it
// ends, and the VM would otherwise list it as alive for good.
TEST_F(RealJvmTest, EndedThreadsLeaveTheVm) {
  // Runs vqxtest/Threads on a thread of its own that then ends: the name of
  // that thread, then the threads the VM held as alive.
  auto sampleOnEndingThread = [this](std::string* name) {
    unlink(out_.c_str());
    int result = 1;
    std::thread([&] { result = run("vqxtest/Threads"); }).join();
    EXPECT_EQ(result, 0);
    std::vector<std::string> found = lines(readFile(out_));
    if (found.empty() || !startsWith(found[0], "current=")) return found;
    *name = found[0].substr(sizeof "current=" - 1);
    found.erase(found.begin());
    return found;
  };
  std::string creator, attached, later;
  sampleOnEndingThread(&creator);
  // The VM names the thread it was created on "main".
  ASSERT_EQ(creator, "main");
  sampleOnEndingThread(&attached);
  ASSERT_FALSE(attached.empty());
  ASSERT_NE(attached, creator);
  std::vector<std::string> alive = sampleOnEndingThread(&later);
  ASSERT_FALSE(later.empty());
  ASSERT_NE(later, attached);
  struct Case {
    const std::string& name;
    int count;
  };
  const Case cases[] = {{creator, 0}, {attached, 0}, {later, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(std::count(alive.begin(), alive.end(), "alive=" + c.name), c.count)
        << c.name;
}

// The main thread never returns to Java, so local references that a call
// does not free pile up; the checking JVM reports that on its standard
// output.
TEST_F(RealJvmTest, CallsFreeTheirLocalReferences) {
  setJavaArgs("-Xcheck:jni");
  std::string captured = tmp_.path() + "/stdout.txt";
  fflush(stdout);
  int saved = dup(1);
  int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 1);
  close(file);
  int failures = 0;
  for (int i = 0; i < 40; ++i) failures += run("vqxtest/Append", "x");
  for (int i = 0; i < 10; ++i) failures += 1 - run("vqxtest/Throws");
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(failures, 0);
  std::string output = readFile(captured);
  EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
}

}  // namespace
