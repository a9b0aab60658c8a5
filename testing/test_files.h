// Temporary folders and whole-file reads and writes for the tests.
#ifndef TESTING_TEST_FILES_H
#define TESTING_TEST_FILES_H

#include <time.h>

#include <functional>
#include <set>
#include <string>

namespace vqxtest {

// A fresh folder under the system's temporary folder (TMPDIR, else /tmp),
// removed with all it holds when the object goes. Its path is empty when it
// could not be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
// Makes the file at `path` hold exactly `text`, making the folders it needs
// first; false when that fails.
bool writeFile(const std::string& path, const std::string& text);

// The names in the folder at `path`, "." and ".." left out; empty when it
// cannot be read.
std::set<std::string> namesIn(const std::string& path);

// True when something, a dangling link too, stands at `path`.
bool pathExists(const std::string& path);
// The permission bits of `path` (links followed); 0 when nothing is there.
unsigned modeBits(const std::string& path);

// The change time of `path` (links followed); zero when nothing is there.
struct timespec changeTime(const std::string& path);
// Calls change() until the change time of `path` is no longer `seen`,
// whatever the grain of the file system's clock, so that a change which
// leaves size and bytes as they were still shows in it. Whether it moved;
// false when change() fails, or after 100000 tries.
bool changeUntilTimeMoves(const std::string& path, const struct timespec& seen,
                          const std::function<bool()>& change);

}  // namespace vqxtest

#endif  // TESTING_TEST_FILES_H
