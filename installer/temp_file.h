// Private files of the installer: created new, never through an existing
// file or link, readable and writable by the owner only until the caller
// gives them another mode, and written through their own descriptor.
#ifndef INSTALLER_TEMP_FILE_H
#define INSTALLER_TEMP_FILE_H

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

// Creates a new file named prefix, six random characters and suffix, with
// mode 0600 and exclusive creation (mkstemps). Gives the open descriptor and
// the path; -1 when no file could be made (path then holds the name pattern
// tried, and errno says why).
inline int create_private_file(const std::string& prefix,
                               const std::string& suffix, std::string& path) {
  std::string pattern = prefix + "XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  int saved = errno;
  path = fd < 0 ? pattern : std::string(name.data());
  errno = saved;
  return fd;
}

// Forces the open file or directory to disk. A file system that cannot
// flush (EINVAL, ENOTSUP) has nothing more to offer and counts as done. A
// real fault does not: EIO, and EROFS, since every flush follows a write to
// the same file system, which has turned read-only since (a journal abort
// with errors=remount-ro) and dropped that write. 0, or -1 with errno.
inline int flush_fd(int fd) {
  if (::fsync(fd) == 0) return 0;
  if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) return 0;
  return -1;
}

// Writes all of text to fd, which stays open; with flush, the file is then
// forced to disk (flush_fd). 0 when every byte was written (and flushed),
// else -1 with errno.
inline int write_all(int fd, const std::string& text, bool flush = false) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return flush ? flush_fd(fd) : 0;
}

// write_all, then closes fd whatever happened. 0 when every byte was
// written (and flushed) and the close succeeded, else -1.
inline int write_all_and_close(int fd, const std::string& text,
                               bool flush = false) {
  int rc = write_all(fd, text, flush);
  if (::close(fd) != 0) rc = -1;
  return rc;
}

#endif  // INSTALLER_TEMP_FILE_H
