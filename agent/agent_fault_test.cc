// Fault runs of the real program: a broken Java home or a missing Java class
// costs the samples that need Java, never the agent, and a Java home mended
// while the agent runs serves the next sample.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "agent_test_util.h"
#include "jvm_test_support.h"
#include "test_files.h"
#include "test_process.h"
#include "test_text.h"

namespace {

using namespace vqxtest;

const char kSample[] = "probe: args=takeSample\n";
const char kFailedRun[] = "return failure with ret: 1";

// The JDK's libjvm that the test Java home links to.
std::string realLibjvm() {
  return std::filesystem::read_symlink(std::string(VQX_TEST_JAVA_HOME) +
                                       "/lib/sparc/client/libjvm.so")
      .string();
}

// An agent of the product tst with the tables ProbeTable (code PRB) and
// AbsentTable (code ABS, no class), whose Java home is the folder java of
// its set-up.
class FaultRun : public AgentRun {
 public:
  FaultRun() : AgentRun(VQXAGENT_PATH) {
    env["VQX_CLASSPATH"] = VQX_TEST_CLASSES;
    env["LD_LIBRARY_PATH"] = "";
    attr("tst",
         "name ProbeTable.x\ntabl PRB\ncolu a\n"
         "tabl ABS\nname AbsentTable.x\n");
  }
  std::string home() const { return env.at("VQX_JAVA_HOME"); }
  RunResult run() const { return AgentRun::run("tst610"); }
};

// A Java home with lib/sparc/client/libjvm.so linked to the real library
// and nothing else.
void clientOnly(const std::string& home) {
  std::filesystem::create_directories(home + "/lib/sparc/client");
  std::filesystem::create_symlink(realLibjvm(),
                                  home + "/lib/sparc/client/libjvm.so");
}

std::string linkError(const std::string& home) {
  return "LibjvmError=(File " + home +
         "/lib/sparc/libjvm.so should be a symbolic link to client/libjvm.so)";
}

// One way the Java home or the settings can be broken.
struct Breakage {
  const char* name;
  // Breaks the set-up before the agent starts.
  void (*spoil)(FaultRun& agent);
  // The error each failed creation attempt traces, for the Java home `home`.
  std::string (*error)(const std::string& home);
  // Whether mending the Java home while the agent runs helps.
  bool mendable;
};

const Breakage kBreakages[] = {
    {"LinkMissing", [](FaultRun& a) { clientOnly(a.home()); }, linkError,
     true},
    {"LinkIsPlainFile",
     [](FaultRun& a) {
       clientOnly(a.home());
       writeFile(a.home() + "/lib/sparc/libjvm.so", "a plain file\n");
     },
     linkError, true},
    {"ClientLibraryMissing",
     [](FaultRun& a) {
       std::filesystem::create_directories(a.home() + "/lib/sparc");
       std::filesystem::create_symlink("client/libjvm.so",
                                       a.home() + "/lib/sparc/libjvm.so");
     },
     [](const std::string&) {
       return std::string("Problem loading JVM library");
     },
     true},
    {"ClientNotALibrary",
     [](FaultRun& a) {
       std::filesystem::create_directories(a.home());
       writeFile(a.home() + "/text.so", "not a library\n");
       makeJavaHome(a.home(), a.home() + "/text.so");
     },
     [](const std::string&) {
       return std::string("Problem loading JVM library");
     },
     true},
    {"LibraryWithoutCreateEntry",
     [](FaultRun& a) { makeJavaHome(a.home(), VQX_FAKE_NOSYM_PATH); },
     [](const std::string&) {
       return std::string(
           "Could not find the JNI_CreateJavaVM function in the specified "
           "library");
     },
     true},
    {"LibraryPathUnset",
     [](FaultRun& a) {
       makeJavaHome(a.home(), realLibjvm());
       a.env.erase("LD_LIBRARY_PATH");
     },
     [](const std::string&) {
       return std::string(
           "LD_LIBRARY_PATH environment variable is not defined.");
     },
     false},
};

// Names the case in test listings.
void PrintTo(const Breakage& breakage, std::ostream* out) {
  *out << breakage.name;
}

// Feeds the agent's request script through a named pipe, so the test can act
// between two script lines.
class ScriptFeed {
 public:
  explicit ScriptFeed(const std::string& path) : path_(path) {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  ~ScriptFeed() { close(); }

  // Opens the pipe once the agent reads it; false when `stopped` comes
  // first or a minute passes.
  bool open(const std::atomic<bool>& stopped) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stopped && std::chrono::steady_clock::now() < deadline) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) {
        fcntl(fd_, F_SETFL, 0);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void write(const std::string& lines) {
    ASSERT_EQ(::write(fd_, lines.data(), lines.size()),
              static_cast<ssize_t>(lines.size()));
  }
  // Ends the script.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Waits until `part` occurs `count` times in the agent's trace; false when
// the agent stops first or a minute passes.
bool waitForTrace(const FaultRun& agent, const std::string& part, int count,
                  const std::atomic<bool>& stopped) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (countOf(agent.trace(), part) >= count) return true;
    if (stopped) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class BrokenJavaHomeTest : public ::testing::TestWithParam<Breakage> {};

// Two samples fail on the broken set-up; the Java home is then mended (when
// that can help) and the agent serves the next samples, also of a request
// made later; the script runs to its end either way.
TEST_P(BrokenJavaHomeTest, AgentKeepsServingAndRetries) {
  const Breakage& breakage = GetParam();
  FaultRun agent;
  breakage.spoil(agent);
  const std::string feedPath = agent.dir.path() + "/feed";
  agent.env["QJM_SCRIPT"] = feedPath;
  ScriptFeed feed(feedPath);

  std::atomic<bool> stopped(false);
  RunResult r;
  std::thread runner([&] {
    r = agent.run();
    stopped = true;
  });
  bool fed = feed.open(stopped);
  EXPECT_TRUE(fed);
  if (fed) {
    feed.write("request p PRB EXCEPTION\nsample p\nsample p\n");
    EXPECT_TRUE(waitForTrace(agent, kFailedRun, 2, stopped));
    if (breakage.mendable) {
      std::filesystem::remove_all(agent.home());
      makeJavaHome(agent.home(), realLibjvm());
    }
    feed.write("sample p\nrequest q PRB EXCEPTION 30\nsample q\ncolumns q\n");
  }
  feed.close();
  runner.join();

  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(countOf(r.out, "qjm: columns q count=1\n"), 1) << r.out;
  const std::string trace = agent.trace();
  EXPECT_EQ(countOf(trace, "Attempt to init javaRuntime."),
            breakage.mendable ? 3 : 4);
  EXPECT_EQ(countOf(trace, breakage.error(agent.home())),
            breakage.mendable ? 2 : 4);
  EXPECT_EQ(countOf(trace, kFailedRun), breakage.mendable ? 2 : 4);
  EXPECT_EQ(countOf(r.out, kSample), breakage.mendable ? 2 : 0) << r.out;
  EXPECT_EQ(countOf(trace, "Successfully instantiated the JVM"),
            breakage.mendable ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Breakages, BrokenJavaHomeTest, ::testing::ValuesIn(kBreakages),
    [](const ::testing::TestParamInfo<Breakage>& info) {
      return std::string(info.param.name);
    });

// A table whose class does not exist fails each of its samples with the
// class error and its exception report; the VM it created serves the other
// table.
TEST(AgentFaultTest, MissingClassCostsOnlyItsOwnSamples) {
  FaultRun agent;
  makeJavaHome(agent.home(), realLibjvm());
  agent.script(
      "request a ABS EXCEPTION\nrequest p PRB EXCEPTION\n"
      "sample a\nsample p\nsample a\nsample p\ncolumns a\n");
  RunResult r = agent.run();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(countOf(r.out, kSample), 2) << r.out;
  EXPECT_EQ(countOf(r.out, "qjm: columns a count=0\n"), 1) << r.out;
  const std::string trace = agent.trace();
  EXPECT_EQ(countOf(trace,
                    "Could not find (com/orvane/jwv/tst/AbsentTable) class."),
            2);
  EXPECT_EQ(countOf(trace,
                    "Exception message: java.lang.NoClassDefFoundError: "
                    "com/orvane/jwv/tst/AbsentTable"),
            2);
  EXPECT_EQ(countOf(trace, "Successfully instantiated the JVM"), 1);
}

}  // namespace
