// Locks on the file a name leads to: taken when free, waited for while held,
// given up at the bound, and taken anew on the file a rename put in place.
#include "file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_files.h"

namespace {

using namespace vqxtest;

// An exclusive flock on its own open file description, as another run
// holds it.
struct Holder {
  explicit Holder(const std::string& path)
      : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Holder() { release(); }
  bool lock() { return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd;
};

ino_t inodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(NamedLock, FreeFileIsLockedThroughItsLink) {
  TempDir dir;
  const std::string file = dir / "real", link = dir / "name";
  ASSERT_TRUE(writeFile(file, "text\n"));
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  int calls = 0;
  int fd = -1;
  ASSERT_EQ(NAMED_LOCK_TAKEN,
            lock_named_file(link, 1000, [&calls]() { ++calls; }, fd));
  EXPECT_EQ(0, calls);
  EXPECT_EQ(inodeOf(file), inodeOf(fd));
  // The lock is on the file: another description of it is refused.
  Holder other(file);
  EXPECT_FALSE(other.lock());
  EXPECT_EQ(EWOULDBLOCK, errno);
  ::close(fd);
  EXPECT_TRUE(other.lock());
}

TEST(NamedLock, MissingFileIsNotOpened) {
  TempDir dir;
  int fd = 7;
  EXPECT_EQ(NAMED_LOCK_NOT_OPENED, lock_named_file(dir / "none", 1000, nullptr, fd));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, fd);
}

// A holder that never lets go: the wait ends at the bound, having said
// once that it waits.
TEST(NamedLock, HeldLockEndsTheWaitAtTheBound) {
  TempDir dir;
  const std::string file = dir / "ZVJENV";
  ASSERT_TRUE(writeFile(file, "text\n"));
  Holder holder(file);
  ASSERT_TRUE(holder.lock());
  int calls = 0;
  int fd = 7;
  EXPECT_EQ(NAMED_LOCK_TIMED_OUT,
            lock_named_file(file, 300, [&calls]() { ++calls; }, fd));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(-1, fd);
}

// The holder replaces the file by a rename and then lets go, as a run that
// renames its new text over ZVJENV does: the waiter, which found the old
// file locked, ends with the lock on the new one.
TEST(NamedLock, FileRenamedOverTheNameIsLockedAnew) {
  TempDir dir;
  const std::string file = dir / "ZVJENV", next = dir / "ZVJENV.new";
  ASSERT_TRUE(writeFile(file, "old\n"));
  ASSERT_TRUE(writeFile(next, "new\n"));
  const ino_t newInode = inodeOf(next);
  Holder holder(file);
  ASSERT_TRUE(holder.lock());

  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, done = false;
  int fd = -1;
  NamedLock result = NAMED_LOCK_FAILED;
  std::thread waiter([&]() {
    result = lock_named_file(
        file, 60000,
        [&]() {
          std::lock_guard<std::mutex> g(m);
          waiting = true;
          cv.notify_one();
        },
        fd);
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&]() { return waiting || done; });
  }
  if (!waiting) {
    waiter.join();
    FAIL() << "the lock was not waited for: " << result;
  }
  ASSERT_EQ(0, ::rename(next.c_str(), file.c_str()));
  holder.release();
  waiter.join();
  ASSERT_EQ(NAMED_LOCK_TAKEN, result);
  EXPECT_EQ(newInode, inodeOf(fd));
  Holder other(file);
  EXPECT_FALSE(other.lock());
  ::close(fd);
}

}  // namespace
