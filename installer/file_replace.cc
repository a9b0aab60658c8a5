// A file's text replaced whole: reads with their state, the last look, the
// replacement by a rename or in place, links checked, folders flushed.
#include "file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_attributes.h"
#include "temp_file.h"

// Reads with pread from offset 0, so the descriptor's own offset is neither used nor moved; an
// interrupted read is retried, and a read of 0 bytes ends the text. A 20000-byte file takes reads
// of 8192, 8192 and 3616 bytes, then the 0. text is cleared only once fstat has succeeded.
FileRead read_open_file(int fd, std::string& text, struct stat& st) {
  if (::fstat(fd, &st) != 0) return FILE_READ_ERROR;
  text.clear();
  char buf[8192];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    } else if (n == 0) {
      return FILE_READ;
    } else if (errno != EINTR) {
      return FILE_READ_ERROR;
    }
  }
}

FileRead read_held_file(FileAsRead& read) {
  struct stat st;
  if (::fstat(read.fd, &st) != 0 ||
      read_attributes(read.fd, read.attributes) != 0)
    return FILE_READ_ERROR;
  FileRead rc = read_open_file(read.fd, read.text, read.state);
  // The state taken before the attributes, so that a change made while
  // they were read shows in it too.
  read.state = st;
  return rc;
}

// Any failed stat, fstat, attribute read or reread gives false, so a file that cannot be checked
// never counts as unchanged; both the name and the descriptor must match the device and inode as
// read.
bool still_as_read(const std::string& path, const FileAsRead& read) {
  const struct stat& asRead = read.state;
  struct stat named, held;
  if (::stat(path.c_str(), &named) != 0 || ::fstat(read.fd, &held) != 0 ||
      named.st_dev != asRead.st_dev || named.st_ino != asRead.st_ino ||
      held.st_dev != asRead.st_dev || held.st_ino != asRead.st_ino ||
      held.st_size != asRead.st_size || held.st_mode != asRead.st_mode ||
      held.st_uid != asRead.st_uid || held.st_gid != asRead.st_gid ||
      held.st_nlink != asRead.st_nlink ||
      held.st_ctim.tv_sec != asRead.st_ctim.tv_sec ||
      held.st_ctim.tv_nsec != asRead.st_ctim.tv_nsec)
    return false;
  FileAttributes attributes;
  if (read_attributes(read.fd, attributes) != 0 ||
      attributes != read.attributes)
    return false;
  std::string now;
  struct stat ignored;
  return read_open_file(read.fd, now, ignored) == FILE_READ && now == read.text;
}

FileRead read_whole_file(const std::string& path, std::string& text,
                         struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FILE_NOT_OPENED;
  FileRead rc = read_open_file(fd, text, st);
  ::close(fd);
  return rc;
}

int flush_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  // A directory we may not open counts as flushed (0); any other open failure is -1 with errno.
  if (fd < 0) return errno == EACCES ? 0 : -1;
  int rc = flush_fd(fd);
  // errno is kept across close so the caller sees the flush's error; a failing close is reported
  // only when the flush itself succeeded.
  int saved = errno;
  if (::close(fd) != 0 && rc == 0) return -1;
  errno = saved;
  return rc;
}

ScopedFd::~ScopedFd() {
  if (fd >= 0) ::close(fd);
}

int link_open_file(int fd, const std::string& part, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
                    AT_SYMLINK_FOLLOW);
  // The name of part is linked only when the descriptor path gave ENOENT and /proc/self/fd cannot
  // be searched.
  if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0)
    rc = ::link(part.c_str(), name.c_str());
  if (rc != 0) return -1;
  struct stat named, held;
  // lstat, not stat: a symbolic link placed at name fails S_ISREG instead of being followed to the
  // file.
  if (::lstat(name.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
      S_ISREG(named.st_mode) && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    return 0;
  ::unlink(name.c_str());
  errno = ESTALE;
  return -1;
}

bool links_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP;
}

Replaced replace_by_rename(const std::string& path, const FileAsRead& old,
                           const std::string& text, std::string& folder) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return REPLACE_IN_PLACE;
  std::string target(resolved);
  ::free(resolved);
  // folder keeps the trailing slash, so a target of /a/b/ZVJENV gives /a/b/.
  folder = target.substr(0, target.rfind('/') + 1);
  const struct stat& st = old.state;
  if (!S_ISREG(st.st_mode)) return REPLACE_IN_PLACE;
  // AT_EACCESS checks write access with the effective user and group IDs.
  bool writable = ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
  // A writable file with other hard links is written in place, since a rename would leave those
  // links on the old text.
  if (writable && st.st_nlink > 1) return REPLACE_IN_PLACE;

  std::string beside;
  int fd = create_private_file(target + ".new", "", beside);
  if (fd < 0)
    return errno == EACCES || errno == EPERM || errno == EROFS
               ? REPLACE_IN_PLACE
               : REPLACE_FAILED;
  bool owned = ::fchown(fd, st.st_uid, st.st_gid) == 0;
  // An account that may not give the owner may still give a group it is
  // in, so that the group keeps reading the file.
  if (!owned) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  // Attributes before the mode: an access list sets the group bits.
  bool attributed = give_attributes(fd, old.attributes) == 0;
  // Where the owner or attributes could not be given but the file may be written in place, the new
  // file is removed and the caller writes in place instead.
  if (!(owned && attributed) && writable) {
    ::close(fd);
    ::unlink(beside.c_str());
    return REPLACE_IN_PLACE;
  }
  // Permission bits as read, plus owner-write, plus owner-read when we may not write the file: an
  // unwritable 0444 gives 0644, and a writable 0640 stays 0640.
  mode_t mode = (st.st_mode & 07777) | S_IWUSR | (writable ? 0 : S_IRUSR);
  bool done = ::fchmod(fd, mode) == 0;
  if (write_all_and_close(fd, text, true) != 0 || !done) {
    ::unlink(beside.c_str());
    return REPLACE_FAILED;
  }
  // The last look comes only once the new file is written, right before the rename.
  if (!still_as_read(path, old)) {
    ::unlink(beside.c_str());
    return REPLACE_CHANGED;
  }
  if (::rename(beside.c_str(), target.c_str()) != 0) {
    ::unlink(beside.c_str());
    return REPLACE_IN_PLACE;
  }
  // The rename itself lasts only once the directory is on disk.
  return flush_directory(folder) == 0 ? REPLACED : REPLACED_NOT_FLUSHED;
}

int write_in_place(const std::string& path, const std::string& text) {
  // O_TRUNC empties the file at open, before any byte of text is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // The owner-write bit is added through the descriptor already open for writing; a failed fstat
  // or fchmod does not stop the write.
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0)
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  return write_all_and_close(fd, text, true);
}
