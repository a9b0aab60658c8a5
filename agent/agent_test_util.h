// Helpers of the agent's tests: runs of the real program in a set-up of
// its own (temporary folders and files come from the bridge's test helpers).
#ifndef AGENT_AGENT_TEST_UTIL_H
#define AGENT_AGENT_TEST_UTIL_H

#include <map>
#include <string>
#include <vector>

#include "jvm_test_support.h"

// What a finished program left.
struct RunResult {
  int status;  // exit status, or 128 + signal
  std::string out;
};

// Runs `program` with `argv0` as its argv[0] (no argv at all when `argv0`
// is null) and the arguments `args`, like "exec -a". The environment is this
// process's without the agent's and framework's settings, plus `env`;
// standard input is empty, standard error is kept. Killed after two minutes.
RunResult runProgram(const std::string& program, const char* argv0,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env);

// The number of times `part` occurs in `text`.
int countOf(const std::string& text, const std::string& part);

// The lines of `out` that begin with `start`, in order.
std::vector<std::string> linesStarting(const std::string& out,
                                       const std::string& start);

// The Java trace-log path the loader traced in `trace` ("<none>" when it
// traced none).
std::string tracedZvjFilePath(const std::string& trace);

// One agent set-up in a temporary folder: the settings of a run (product
// VQXP, the installation, class path, Java home and attribute folder in the
// folder, full trace to trace.log, an empty request script), the attribute
// files and the script.
class AgentRun {
 public:
  explicit AgentRun(std::string program);
  std::string attrDir() const { return dir.path() + "/attr"; }
  // Writes the attribute file of the (typed) product code `code`.
  void attr(const std::string& code, const std::string& text) const;
  void script(const std::string& text) const;
  // Empties the trace file.
  void clearTrace() const;
  // Runs the program as `argv0` with `args`.
  RunResult run(const char* argv0,
                const std::vector<std::string>& args = {"console"}) const;
  std::string trace() const { return readFile(dir.path() + "/trace.log"); }

  TempDir dir;
  std::map<std::string, std::string> env;

 private:
  std::string program_;
};

#endif  // AGENT_AGENT_TEST_UTIL_H
