// Test support: runs a program as a child process with its output captured.
#ifndef SOAP_TOOL_PROCESS_H
#define SOAP_TOOL_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

struct ToolRun {
  int status = -1;        // exit status, or -1 when it did not exit normally
  bool timedOut = false;  // still running at its time limit, so killed
  std::string out;
  std::string err;
};

// Runs `exe` with `args` in the directory `cwd` and waits for it, at most
// `seconds`. A program still running then is killed and reaped, and the
// calling test fails with what the program printed.
ToolRun runTool(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                int seconds = 60);

// A program left running, with its standard error readable.
class RunningTool {
 public:
  RunningTool(const std::string& exe, const std::vector<std::string>& args);
  ~RunningTool();  // kills the program when it still runs
  // The next line of standard error (without its line end); empty at its end
  // or after `seconds` without a whole line.
  std::string readErrLine(int seconds = 10);
  void signal(int sig);
  // Waits at most `seconds` for the exit; the exit status, or -1.
  int wait(int seconds = 10);

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string pending_;
};

// A fresh temporary folder, removed with its files by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const;  // returns the full path

 private:
  std::string path_;
};

#endif  // SOAP_TOOL_PROCESS_H
