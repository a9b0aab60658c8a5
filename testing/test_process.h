// Programs run by the tests as child processes, their output captured.
#ifndef TESTING_TEST_PROCESS_H
#define TESTING_TEST_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vqxtest {

// What a child left.
struct RunResult {
  // The exit status; 128 + the signal's number when a signal ended it; -1
  // when it could not be started or was killed at its time limit.
  int status = -1;
  bool timedOut = false;  // still running at its time limit, so killed
  std::string out;
  std::string err;  // empty when standard error was kept
};

struct RunOptions {
  RunOptions() = default;
  explicit RunOptions(std::string folder) : cwd(std::move(folder)) {}

  std::string cwd;  // where it runs; this process's folder when empty
  // argv[0]; the program's path when unset. With noArgv the program gets no
  // arguments at all, not even argv[0].
  std::optional<std::string> argv0;
  bool noArgv = false;
  // Its whole environment, NAME=value entries; this process's when unset.
  std::optional<std::vector<std::string>> environment;
  bool keepErr = false;  // standard error goes where this process's goes
  int seconds = 60;      // the time limit of the whole run
};

// Runs `exe` with `args` and standard input empty, and waits for it. A
// program still running at its time limit is killed and reaped, and the
// calling test fails with the end of what it printed.
RunResult runProgram(const std::string& exe,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

// A program left running, with its standard error readable.
class RunningProgram {
 public:
  RunningProgram(const std::string& exe, const std::vector<std::string>& args);
  ~RunningProgram();  // kills the program when it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // The next line of standard error (without its line end); empty at its end
  // or after `seconds` without a whole line.
  std::string readErrLine(int seconds = 10);
  void signal(int sig);
  // Waits at most `seconds` for the end; the status as RunResult has it.
  int wait(int seconds = 10);

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string pending_;
};

}  // namespace vqxtest

#endif  // TESTING_TEST_PROCESS_H
