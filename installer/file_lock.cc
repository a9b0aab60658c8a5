// Exclusive advisory locks on the file that a name leads to.
#include "file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(long long ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000),
                        static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Whether the name still leads to the open file.
bool still_named(const std::string& path, int fd) {
  struct stat named, held;
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

NamedLock lock_named_file(const std::string& path, int waitMs,
                          const std::function<void()>& onWait, int& fd) {
  const long long deadline = now_ms() + waitMs;
  bool told = false;
  // A holder keeps the lock for milliseconds: poll often at first, then
  // less, so that a hung holder costs little.
  long long pause = 1;
  fd = -1;
  for (;;) {
    // For reading: a run that changes nothing must not open ZVJENV for
    // writing (lease breaks, close-write events, overlay copy-ups).
    int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0) return NAMED_LOCK_NOT_OPENED;
    bool writer = false;
    for (;;) {
      if (::flock(held, LOCK_EX | LOCK_NB) == 0) break;
      int error = errno;
      if (error == EINTR) continue;
      // NFS grants an exclusive lock only to a writer and refuses a reader
      // with EBADF: lock through a descriptor opened for writing where we
      // may, else that file system offers us no lock.
      if (error == EBADF && !writer) {
        int rw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (rw >= 0) {
          ::close(held);
          held = rw;
          writer = true;
          continue;
        }
      }
      if (error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP ||
          (error == EBADF && !writer)) {
        fd = held;
        errno = error;
        return NAMED_LOCK_NOT_OFFERED;
      }
      if (error != EWOULDBLOCK) {
        ::close(held);
        errno = error;
        return NAMED_LOCK_FAILED;
      }
      long long left = deadline - now_ms();
      if (left <= 0) {
        ::close(held);
        return NAMED_LOCK_TIMED_OUT;
      }
      if (!told && onWait) onWait();
      told = true;
      pause_ms(pause < left ? pause : left);
      if (pause < 64) pause *= 2;
    }
    if (still_named(path, held)) {
      fd = held;
      return NAMED_LOCK_TAKEN;
    }
    // Replaced while we waited: the lock is on a file nobody reads now.
    ::close(held);
    if (now_ms() >= deadline) return NAMED_LOCK_TIMED_OUT;
  }
}
