// Helpers of the agent's tests: a temporary folder, and runs of the real
// program.
#ifndef AGENT_AGENT_TEST_UTIL_H
#define AGENT_AGENT_TEST_UTIL_H

#include <map>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to the file `name` in the folder; its full path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The whole content of the file at `path` ("" when it cannot be read).
std::string readFile(const std::string& path);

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

#endif  // AGENT_AGENT_TEST_UTIL_H
