// The last look at a file read through its descriptor: the name, the state
// and the bytes each tell a change that the others may miss.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

using namespace vqxtest;

// Writes bytes at offset into the file at path, in place.
bool WriteAt(const std::string& path, const std::string& bytes, off_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::pwrite(fd, bytes.data(), bytes.size(), offset) ==
                    static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return done;
}

TEST(FileReplace, StillAsReadLooksAtTheNameTheStateAndTheBytes) {
  struct Case {
    const char* name;
    // Changes the file at path after it was read as read (and may take
    // read.state again, so that what is left to tell the change is seen
    // alone); false when the change could not be made.
    std::function<bool(const std::string& path, FileAsRead& read)> change;
    bool still;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, FileAsRead&) { return true; }, true},
      {"the bytes, at the same size",
       [](const std::string& path, FileAsRead& read) {
         return WriteAt(path, "7", 2) && ::fstat(read.fd, &read.state) == 0;
       },
       false},
      {"the name, now of another file with the same text and mode",
       [](const std::string& path, FileAsRead& read) {
         const std::string other = path + ".other";
         return writeFile(other, read.text) && ::chmod(other.c_str(), 0644) == 0 &&
                ::rename(other.c_str(), path.c_str()) == 0 &&
                ::fstat(read.fd, &read.state) == 0;
       },
       false},
      {"the mode", [](const std::string& path, FileAsRead&) { return ::chmod(path.c_str(), 0600) == 0; },
       false},
      // The same byte written again: size, mode and bytes as read.
      {"the change time alone",
       [](const std::string& path, FileAsRead& read) {
         return changeUntilTimeMoves(path, read.state.st_ctim,
                                     [&path] { return WriteAt(path, "1", 2); });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "F";
    ASSERT_TRUE(writeFile(path, "A=1\nB=2\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    FileAsRead read;
    read.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read.fd, 0);
    ASSERT_EQ(read_open_file(read.fd, read.text, read.state), FILE_READ);
    EXPECT_EQ(read.text, "A=1\nB=2\n");
    ASSERT_TRUE(c.change(path, read));
    EXPECT_EQ(still_as_read(path, read), c.still);
    ::close(read.fd);
  }
}

}  // namespace
