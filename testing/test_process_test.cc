// The harness itself: a program still running at its time limit is killed
// and reaped, and the test that ran it fails showing what it printed. The
// failure is caught here, so it does not fail this suite.
#include "test_process.h"

#include <errno.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using vqxtest::RunOptions;
using vqxtest::RunResult;
using vqxtest::runProgram;

TEST(RunProgram, ProgramPastItsTimeIsKilledAndTheTestFailsWithItsOutput) {
  const std::string longOut = std::string(100000, 'a') + "END\n";
  struct Case {
    const char* what;
    const char* script;
    bool timedOut;
    int status;
    std::string outStart;  // what standard output begins with
    std::string err;
  } cases[] = {
      {"ends in time", "echo done; echo note >&2; exit 3", false, 3, "done\n", "note\n"},
      {"prints, then stays", "echo started; echo warming >&2; exec sleep 30", true, -1, "started\n",
       "warming\n"},
      {"keeps printing", "while :; do echo tick; sleep 0.1; done", true, -1, "tick\ntick\n", ""},
      {"closes its output, then stays", "echo bye; exec sleep 30 >&- 2>&-", true, -1, "bye\n", ""},
      {"prints much, then stays",
       "head -c 100000 /dev/zero | tr '\\0' a; echo END; echo stuck >&2; exec sleep 30", true, -1,
       longOut, "stuck\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestPartResultArray failures;
    RunResult run;
    auto start = std::chrono::steady_clock::now();
    {
      testing::ScopedFakeTestPartResultReporter catcher(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      RunOptions options;
      options.cwd = "/";
      options.seconds = 2;
      run = runProgram("/bin/sh", {"-c", c.script}, options);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 10.0);
    EXPECT_EQ(run.timedOut, c.timedOut);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.compare(0, c.outStart.size(), c.outStart), 0) << run.out.substr(0, 200);
    EXPECT_EQ(run.err, c.err);
    // Reaped: no child is left, not even one that has ended.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    EXPECT_EQ(failures.size(), c.timedOut ? 1 : 0);
    if (!c.timedOut || failures.size() != 1) continue;
    const testing::TestPartResult& failure = failures.GetTestPartResult(0);
    EXPECT_TRUE(failure.nonfatally_failed());
    std::string message = failure.message();
    EXPECT_NE(message.find("/bin/sh still ran after 2 s and was killed"), std::string::npos) << message;
    // The end of each stream is shown, and a long one is cut to its end.
    std::string outEnd = c.outStart.substr(c.outStart.size() > 50 ? c.outStart.size() - 50 : 0);
    EXPECT_NE(message.find(outEnd), std::string::npos) << message.substr(0, 500);
    EXPECT_NE(message.find(c.err), std::string::npos) << message.substr(0, 500);
    EXPECT_LT(message.size(), 10000u);
  }
}

// What the options change in the child: its argv[0], environment, folder and
// standard error; and how its end is reported.
TEST(RunProgram, OptionsShapeTheChildAndItsEndIsDecoded) {
  setenv("VQXTEST_INHERITED", "yes", 1);
  const char* const firstArg = "tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1";
  struct Case {
    const char* what;
    const char* exe;
    const char* script;
    void (*set)(RunOptions& options);
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit status and both streams", "/bin/sh", "echo o; echo e >&2; exit 7", nullptr, 7, "o\n",
       "e\n"},
      {"argv[0] is the path by default", "/bin/sh", firstArg, nullptr, 0, "/bin/sh\n", ""},
      {"argv[0] as given", "/bin/sh", firstArg, [](RunOptions& o) { o.argv0 = "named"; }, 0,
       "named\n", ""},
      {"the environment inherited", "/bin/sh", "printf %s \"$VQXTEST_INHERITED\"", nullptr, 0, "yes",
       ""},
      {"the environment replaced", "/bin/sh", "printf '%s|%s' \"$A\" \"${VQXTEST_INHERITED-unset}\"",
       [](RunOptions& o) { o.environment = std::vector<std::string>{"A=1 2"}; }, 0, "1 2|unset", ""},
      {"in the folder given", "/bin/sh", "pwd", [](RunOptions& o) { o.cwd = "/usr"; }, 0, "/usr\n",
       ""},
      {"standard error kept", "/bin/sh", "echo o; echo e >&2",
       [](RunOptions& o) { o.keepErr = true; }, 0, "o\n", ""},
      {"ended by a signal", "/bin/sh", "kill -TERM $$", nullptr, 128 + SIGTERM, "", ""},
      {"no such program", "/nonexistent/program", "", nullptr, 127, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    if (c.set) c.set(options);
    RunResult run = runProgram(c.exe, {"-c", c.script}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  unsetenv("VQXTEST_INHERITED");
}

}  // namespace
