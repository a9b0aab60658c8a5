// The last look at a file read through its descriptor: each thing it
// compares tells a change alone, as it must where the others miss it (a
// clock that counts whole seconds leaves the change time as it was).
#include "file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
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

// One thing the look compares: a change of the file that moves it (and
// perhaps more), and the putting back of that one thing, as first read,
// into the state read again after the change.
struct LookCase {
  const char* name;
  // Changes the file at path; an empty text when done, else why it cannot
  // be done here.
  std::function<std::string(const std::string& path, const FileAsRead& first)> change;
  std::function<void(FileAsRead& again, const FileAsRead& first)> putBack;
  bool nameMoves = false;  // the file read is no longer the one the name leads to
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

std::string Done(bool done) { return done ? "" : std::string("failed: ") + std::strerror(errno); }

std::string AsRoot(const std::function<bool()>& change) {
  if (::geteuid() != 0) return "only root may give a file another owner or group";
  return Done(change());
}

const LookCase kLookCases[] = {
    {"Name",
     [](const std::string& path, const FileAsRead& first) {
       const std::string other = path + ".other";
       return Done(writeFile(other, first.text) && ::chmod(other.c_str(), 0644) == 0 &&
                   ::rename(other.c_str(), path.c_str()) == 0);
     },
     [](FileAsRead&, const FileAsRead&) {}, true},
    {"Size",
     [](const std::string& path, const FileAsRead& first) {
       return Done(WriteAt(path, "C=3\n", static_cast<off_t>(first.text.size())));
     },
     [](FileAsRead& again, const FileAsRead& first) { again.state.st_size = first.state.st_size; }},
    {"Mode", [](const std::string& path, const FileAsRead&) { return Done(::chmod(path.c_str(), 0600) == 0); },
     [](FileAsRead& again, const FileAsRead& first) { again.state.st_mode = first.state.st_mode; }},
    {"Owner",
     [](const std::string& path, const FileAsRead&) {
       return AsRoot([&path] { return ::chown(path.c_str(), 4321, static_cast<gid_t>(-1)) == 0; });
     },
     [](FileAsRead& again, const FileAsRead& first) { again.state.st_uid = first.state.st_uid; }},
    {"Group",
     [](const std::string& path, const FileAsRead&) {
       return AsRoot([&path] { return ::chown(path.c_str(), static_cast<uid_t>(-1), 4322) == 0; });
     },
     [](FileAsRead& again, const FileAsRead& first) { again.state.st_gid = first.state.st_gid; }},
    {"LinkCount",
     [](const std::string& path, const FileAsRead&) {
       return Done(::link(path.c_str(), (path + ".peer").c_str()) == 0);
     },
     [](FileAsRead& again, const FileAsRead& first) { again.state.st_nlink = first.state.st_nlink; }},
    {"Attributes",
     [](const std::string& path, const FileAsRead&) -> std::string {
       if (::setxattr(path.c_str(), "user.vqx.test", "set", 3, 0) == 0) return "";
       if (errno == ENOTSUP || errno == EOPNOTSUPP)
         return "the temporary folder's file system has no user attributes";
       return Done(false);
     },
     [](FileAsRead& again, const FileAsRead& first) { again.attributes = first.attributes; }},
    // The same byte written again: nothing but the change time moves.
    {"ChangeTime",
     [](const std::string& path, const FileAsRead& first) {
       return Done(changeUntilTimeMoves(path, first.state.st_ctim,
                                        [&path] { return WriteAt(path, "1", 2); }));
     },
     [](FileAsRead& again, const FileAsRead& first) { again.state.st_ctim = first.state.st_ctim; }},
    {"Bytes", [](const std::string& path, const FileAsRead&) { return Done(WriteAt(path, "7", 2)); },
     [](FileAsRead& again, const FileAsRead& first) { again.text = first.text; }},
};

class StillAsReadTest : public ::testing::TestWithParam<LookCase> {};

// The file is changed, then read again, so that the look holds; with the
// one thing under test put back as first read, the look fails.
TEST_P(StillAsReadTest, TellsTheChangeAlone) {
  const LookCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "F";
  ASSERT_TRUE(writeFile(path, "A=1\nB=2\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  FileAsRead first;
  first.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first.fd, 0);
  ASSERT_EQ(read_held_file(first), FILE_READ);
  EXPECT_EQ(first.text, "A=1\nB=2\n");
  EXPECT_EQ(first.state.st_nlink, 1u);
  EXPECT_TRUE(still_as_read(path, first));

  const std::string why = c.change(path, first);
  if (!why.empty()) {
    ::close(first.fd);
    if (why.rfind("failed", 0) == 0) FAIL() << why;
    GTEST_SKIP() << why;
  }
  FileAsRead again;
  again.fd = first.fd;
  ASSERT_EQ(read_held_file(again), FILE_READ);
  EXPECT_EQ(still_as_read(path, again), c.nameMoves ? false : true);
  c.putBack(again, first);
  EXPECT_FALSE(still_as_read(path, again));
  ::close(first.fd);
}

INSTANTIATE_TEST_SUITE_P(FileReplace, StillAsReadTest, ::testing::ValuesIn(kLookCases),
                         [](const ::testing::TestParamInfo<LookCase>& info) {
                           return std::string(info.param.name);
                         });

// Attributes as read, names and values, are what the new file is given:
// missing ones set, other values replaced, extra ones taken away.
TEST(FileAttributes, GivenExactlyAsRead) {
  TempDir dir;
  const std::string from = dir / "from", to = dir / "to";
  ASSERT_TRUE(writeFile(from, "x"));
  ASSERT_TRUE(writeFile(to, "y"));
  if (::setxattr(from.c_str(), "user.a", "1", 1, 0) != 0) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP)
      GTEST_SKIP() << "the temporary folder's file system has no user attributes";
    FAIL() << std::strerror(errno);
  }
  ASSERT_EQ(::setxattr(from.c_str(), "user.b", "two", 3, 0), 0);
  ASSERT_EQ(::setxattr(to.c_str(), "user.b", "old", 3, 0), 0);
  ASSERT_EQ(::setxattr(to.c_str(), "user.c", "extra", 5, 0), 0);
  const int f = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int t = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  ASSERT_GE(t, 0);
  FileAttributes read, given;
  ASSERT_EQ(read_attributes(f, read), 0);
  EXPECT_EQ(read, (FileAttributes{{"user.a", "1"}, {"user.b", "two"}}));
  ASSERT_EQ(give_attributes(t, read), 0);
  ASSERT_EQ(read_attributes(t, given), 0);
  EXPECT_EQ(given, read);
  ::close(f);
  ::close(t);
}

}  // namespace
