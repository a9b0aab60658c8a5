// Helpers of the agent's tests: a temporary folder and files in it.
#ifndef AGENT_AGENT_TEST_UTIL_H
#define AGENT_AGENT_TEST_UTIL_H

#include <string>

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

#endif  // AGENT_AGENT_TEST_UTIL_H
