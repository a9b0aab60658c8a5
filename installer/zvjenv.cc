// The server's environment file ZVJENV: the "-c" settings, the update step
// with its backup, and the VZQ_RUN module list.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "file_attributes.h"
#include "file_lock.h"
#include "install_util.h"
#include "installer.h"
#include "step_paths.h"
#include "temp_file.h"
#include "zvj_trace.h"
#include "zvjenv_text.h"

TYK1_DEFINE_UNIT(zj9zvjenv_unit, "zj9zvjenv");
TYK1_DEFINE_RECORD(backup_rec, zj9zvjenv_unit, "Installer610::make_backup");
TYK1_DEFINE_RECORD(addvar_rec, zj9zvjenv_unit, "Installer610::addVar");
TYK1_DEFINE_RECORD(update_rec, zj9zvjenv_unit, "Installer610::update_zvjenv");
TYK1_DEFINE_RECORD(vzqrun_rec, zj9zvjenv_unit,
                   "Installer610::update_vzq_run");

namespace {

// Seconds from 1901-01-01 00:00:00 UTC to 1970-01-01 00:00:00 UTC.
const uint64_t kSecondsBefore1970 = 2177452800u;

bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The pieces of text between ";" (a run of ";" is one separator, one at
// either end gives no piece), each trimmed of blanks; a piece of blanks alone
// gives an empty entry.
std::vector<std::string> split_modules(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find_first_not_of(';', pos);
    if (start == std::string::npos) break;
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(InstallUtil::trim_blanks(text.substr(start, end - start)));
    pos = end;
  }
  return pieces;
}

// dir, then "/" unless dir ends with one, then name.
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

enum FileRead { FILE_READ = 0, FILE_NOT_OPENED, FILE_READ_ERROR };

// Reads the file open as fd from its start to its end, whatever its offset.
// st is its state as fstat gives it before the first byte is read, so that
// any change made since the text began to be read shows in it (still_as_read).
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

// A file's text as read through its open descriptor fd, with the file's
// state as read_open_file took it before the read.
struct FileAsRead {
  int fd = -1;
  struct stat state = {};
  std::string text;
};

// Whether the name path still leads to the file read, and that file is as
// it was read: the same size, mode, owner, group and change time (to the
// nanosecond; every write, truncate, chmod, chown and attribute change
// moves it), and its bytes still read as its text. A rewrite that truncates
// and writes again, and a chmod, chown or attribute change, thus show even
// where the bytes end as they were.
bool still_as_read(const std::string& path, const FileAsRead& read) {
  const struct stat& asRead = read.state;
  const std::string& text = read.text;
  struct stat named, held;
  if (::stat(path.c_str(), &named) != 0 || ::fstat(read.fd, &held) != 0 ||
      named.st_dev != asRead.st_dev || named.st_ino != asRead.st_ino ||
      held.st_dev != asRead.st_dev || held.st_ino != asRead.st_ino ||
      held.st_size != asRead.st_size || held.st_mode != asRead.st_mode ||
      held.st_uid != asRead.st_uid || held.st_gid != asRead.st_gid ||
      held.st_ctim.tv_sec != asRead.st_ctim.tv_sec ||
      held.st_ctim.tv_nsec != asRead.st_ctim.tv_nsec ||
      held.st_size != static_cast<off_t>(text.size()))
    return false;
  std::string now;
  struct stat ignored;
  return read_open_file(read.fd, now, ignored) == FILE_READ && now == text;
}

// Reads the whole file at path.
FileRead read_whole_file(const std::string& path, std::string& text,
                         struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FILE_NOT_OPENED;
  FileRead rc = read_open_file(fd, text, st);
  ::close(fd);
  return rc;
}

// Forces the directory at path to disk, so that a name made or renamed in
// it lasts. A directory we may not open for reading cannot be flushed, and
// counts as done, as does one on a file system that cannot flush
// directories (flush_fd); 0, or -1 with errno for a real fault.
int flush_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return errno == EACCES ? 0 : -1;
  int rc = flush_fd(fd);
  int saved = errno;
  if (::close(fd) != 0 && rc == 0) return -1;
  errno = saved;
  return rc;
}

// Closes a descriptor at the end of its scope; closing it releases the
// lock it may hold.
struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// How long a run waits for another run's lock on ZVJENV: a run holds it
// for milliseconds, a hung one for ever.
const int kZvjenvLockWaitMs = 60 * 1000;

// The most backups of one file that one second can name.
const unsigned kMaxBackupsPerStamp = 100000;

// Makes a backup name exclusively with make(name), which fails with EEXIST
// on a name that is taken: first `first`, then first + "_1", "_2" ..., so
// that no backup ever lands on another. make's result (>= 0) and the name
// made; -1 with errno when none could be made, and made = first.
template <typename Make>
int make_backup_name(const std::string& first, std::string& made, Make make) {
  made = first;
  for (unsigned n = 1; n <= kMaxBackupsPerStamp; ++n) {
    int rc = make(made);
    if (rc >= 0 || errno != EEXIST) {
      if (rc < 0) made = first;
      return rc;
    }
    made = first + "_" + std::to_string(n);
  }
  made = first;
  errno = EEXIST;
  return -1;
}

// Writes text into the file that this run made and holds open as fd, never
// through its name, so that no link planted there is followed; gives it
// mode and forces it to disk. fd stays open. 0 or -1.
int fill_backup(int fd, const std::string& text, mode_t mode) {
  (void)::fchmod(fd, mode);
  return write_all(fd, text, true);
}

// Gives the file open as fd the further name `name`, linked from the
// descriptor itself (/proc/self/fd, AT_SYMLINK_FOLLOW), so that whatever
// stands at its private name `part` by now is never what gets the name;
// only without /proc is part's name linked. Either way the new name must
// then lead to this very file, a regular one, else it is removed again.
// 0, or -1 with errno (EEXIST: the name is taken; ESTALE: the name led to
// another file).
int link_open_file(int fd, const std::string& part, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
                    AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0)
    rc = ::link(part.c_str(), name.c_str());
  if (rc != 0) return -1;
  struct stat named, held;
  if (::lstat(name.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
      S_ISREG(named.st_mode) && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    return 0;
  ::unlink(name.c_str());
  errno = ESTALE;
  return -1;
}

// A link(2) refused because the file system has no hard links (both names
// lie in .archive, so EXDEV cannot arise).
bool links_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP;
}

enum Replaced {
  REPLACED = 0,
  REPLACE_FAILED,
  REPLACE_IN_PLACE,
  REPLACE_CHANGED,      // the file changed since it was read: not replaced
  REPLACED_NOT_FLUSHED  // renamed, but its folder could not be forced to disk
};

// Replaces the regular file read, which path names (through any symbolic
// links), by a new file made exclusively beside it, with the owner, group
// and permission bits (plus the owner-write bit) it had when it was read and
// the extended attributes it holds, flushed and
// renamed over it: whatever stops the run, the file then reads whole, old
// or new. REPLACE_IN_PLACE, with nothing changed, where a rename would lose
// what a copy in place keeps or cannot be made: the directory is closed to
// us, the file is writable and has other hard links or an owner, group or
// attribute we cannot give, or the rename itself fails (a file mounted over
// its name gives EBUSY). A file we may not write cannot be written in
// place: it is replaced, owned by us where its owner cannot be given, with
// its group where we may give that, and readable to us, as a copy that
// makes it anew would leave it. Right before the rename, still_as_read must
// hold, which vouches for all that the new file was given; else
// REPLACE_CHANGED. REPLACE_FAILED and REPLACE_CHANGED leave the
// file untouched and nothing beside it. folder is the folder the rename
// changed, named by REPLACED_NOT_FLUSHED.
Replaced replace_by_rename(const std::string& path, const FileAsRead& old,
                           const std::string& text, std::string& folder) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return REPLACE_IN_PLACE;
  std::string target(resolved);
  ::free(resolved);
  folder = target.substr(0, target.rfind('/') + 1);
  const struct stat& st = old.state;
  if (!S_ISREG(st.st_mode)) return REPLACE_IN_PLACE;
  bool writable = ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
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
  bool attributed = copy_attributes(old.fd, fd) == 0;
  if (!(owned && attributed) && writable) {
    ::close(fd);
    ::unlink(beside.c_str());
    return REPLACE_IN_PLACE;
  }
  mode_t mode = (st.st_mode & 07777) | S_IWUSR | (writable ? 0 : S_IRUSR);
  bool done = ::fchmod(fd, mode) == 0;
  if (write_all_and_close(fd, text, true) != 0 || !done) {
    ::unlink(beside.c_str());
    return REPLACE_FAILED;
  }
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

// Writes text over the file that path leads to, through its name and any
// symbolic links, never replacing a link or the file itself: a file that
// cannot be opened for writing stays exactly as it was. The file gains the
// owner-write bit, as every installed file does. 0 or -1.
int write_in_place(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0)
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  return write_all_and_close(fd, text, true);
}

// A note that writes each message at the detail level of the step.
ZvjenvNote detail_note(const InstallLevels& t) {
  return [&t](const std::string& message) {
    TRACE_DETAIL(t, "%s", message.c_str());
  };
}

// After a failed copy in place over path: when the file no longer reads as
// oldText, writes the backup's text back over it and says so.
void put_back(const InstallLevels& t, const std::string& path,
              const std::string& oldText, const std::string& backup) {
  std::string now, saved;
  struct stat ignored;
  if (read_whole_file(path, now, ignored) == FILE_READ && now == oldText)
    return;
  if (read_whole_file(backup, saved, ignored) == FILE_READ &&
      write_in_place(path, saved) == 0)
    TRACE_ERROR(t, "Error: Restored <%s> from <%s>", path.c_str(),
                backup.c_str());
  else
    TRACE_ERROR(t, "Error: Can't restore <%s> from <%s>", path.c_str(),
                backup.c_str());
}

}  // namespace

std::string zvjenv_upper(const std::string& text) {
  std::string up = text;
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up;
}

uint32_t zvjenv_backup_stamp(std::time_t unixSeconds) {
  return static_cast<uint32_t>(static_cast<uint64_t>(unixSeconds) +
                               kSecondsBefore1970);
}

int zvjenv_vzq_run_line(const std::string& line, const std::string& modules,
                        std::string& out, const ZvjenvNote& note) {
  auto tell = [&note](const std::string& m) {
    if (note) note(m);
  };
  out = line;
  std::string copy = line;
  while (!copy.empty() && is_white(copy.back())) copy.pop_back();
  tell("old VZQ_RUN <" + copy + ">");
  std::size_t eq = copy.find('=');
  if (eq == std::string::npos) return 0;
  std::string oldValue = copy.substr(eq + 1);

  std::vector<std::string> pending = split_modules(modules);
  int count = 0;
  for (const std::string& entry : split_modules(oldValue)) {
    if (entry.empty()) continue;
    ++count;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (*it == entry) {
        pending.erase(it);
        tell("<" + entry + "> is already part of VZQ_RUN");
        break;
      }
    }
  }
  if (pending.empty()) {
    tell("VZQ_RUN unchanged");
    return 0;
  }
  std::string newLine = "VZQ_RUN=" + oldValue;
  for (const std::string& entry : pending) {
    if (count > 0) newLine += ";";
    newLine += entry;
    ++count;
  }
  tell("new VZQ_RUN <" + newLine + ">");
  out = newLine + "\n";
  return 1;
}

ZvjenvUpdate zvjenv_update_text(const std::string& text,
                                const std::vector<ZvjenvSetting>& settings,
                                const std::string& modules,
                                const ZvjenvNote& note,
                                const ZvjenvRunEdit& runEdit) {
  auto tell = [&note](const std::string& m) {
    if (note) note(m);
  };
  ZvjenvUpdate up;
  std::vector<bool> handled(settings.size(), false);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    pos = end;

    std::string key, value;
    if (InstallUtil::get_key_val(line.c_str(), key, value) != 0) {
      up.text += line;
      continue;
    }
    key = zvjenv_upper(key);
    if (key == "VZQ_RUN" && !modules.empty()) {
      std::string edited;
      int changed = runEdit ? runEdit(line, edited)
                            : zvjenv_vzq_run_line(line, modules, edited, note);
      if (changed == 1) {
        up.text += edited;
        up.modified = true;
      } else {
        up.text += line;
      }
      continue;
    }
    std::size_t i = 0;
    while (i < settings.size() && (handled[i] || settings[i].key != key)) ++i;
    if (i == settings.size()) {
      up.text += line;
      continue;
    }
    handled[i] = true;
    up.found.push_back(key);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    if (value == settings[i].value) {
      tell("Identical <" + key + "> <" + value + "> found.  No update.");
      up.text += line;
    } else {
      tell("Replacing <" + key + "> <" + value + "> with <" +
           settings[i].value + ">");
      up.text += key + "=" + settings[i].value + "\n";
      up.modified = true;
    }
  }

  bool first = true;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    if (handled[i]) continue;
    // The first added setting starts a line of its own.
    if (first && (up.text.empty() || up.text.back() != '\n')) up.text += "\n";
    first = false;
    up.text += settings[i].key + "=" + settings[i].value + "\n";
    up.modified = true;
    tell("Added <" + settings[i].key + "> <" + settings[i].value + ">");
  }
  return up;
}

namespace {

// Copies srcDir/fileName into baseDir/.archive (made when missing) as
// fileName, "_" and the seconds since 1901, or that name and "_<n>" when it
// is taken: the text *given with the file's permission bits givenMode when
// given is set, else the file's text as it reads now. The text is written
// through the descriptor of a private file whose name no backup can have,
// which is flushed and then linked to the backup name: a backup name never
// stands for a cut copy, and no link planted in .archive is ever followed.
// Where the file system has no hard links, the backup name is created
// exclusively and written through its descriptor, and a failed write
// removes it.
int backup_file(const char* srcDir, const char* fileName, const char* baseDir,
                const std::string* given, mode_t givenMode, std::string* made) {
  InstallTrace t(&backup_rec, __LINE__);
  uint32_t stamp = zvjenv_backup_stamp(std::time(nullptr));
  if (srcDir == nullptr || fileName == nullptr || baseDir == nullptr)
    return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);

  std::string archive = join_path(baseDir, ".archive");
  struct stat st;
  bool isDir = true;
  if (stat(archive.c_str(), &st) == 0) {
    isDir = S_ISDIR(st.st_mode);
  } else if (InstallUtil::make_directory(archive.c_str()) != 0) {
    if (errno != EEXIST) {
      TRACE_ERROR(t, "Error: Unable to create backup directory <%s>",
                  archive.c_str());
      return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);
    }
    isDir = false;
  }
  if (!isDir) {
    TRACE_ERROR(t, "Error: <%s> is not a directory", archive.c_str());
    return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);
  }
  std::string source = join_path(srcDir, fileName);
  std::string first = archive + "/" + fileName + "_" + std::to_string(stamp);
  std::string backup = first;
  bool done = false;
  std::string read;
  struct stat srcState;
  if (given == nullptr &&
      read_whole_file(source, read, srcState) == FILE_READ) {
    given = &read;
    givenMode = srcState.st_mode;
  }
  if (given != nullptr) {
    const std::string& text = *given;
    // The mode a copy to a new file gives: the source's under the creation
    // mask, writable by its owner.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode_t mode = (givenMode & 0777 & ~mask) | S_IWUSR;
    std::string part;
    int fd = create_private_file(archive + "/." + fileName + ".part", "", part);
    bool inPlace = false;
    if (fd >= 0) {
      if (fill_backup(fd, text, mode) == 0) {
        done = make_backup_name(first, backup,
                                [fd, &part](const std::string& name) {
                                  return link_open_file(fd, part, name);
                                }) == 0;
        inPlace = !done && links_unsupported(errno);
      }
      ::close(fd);
      ::unlink(part.c_str());
    }
    if (inPlace) {
      fd = make_backup_name(first, backup, [](const std::string& name) {
        return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0600);
      });
      if (fd >= 0) {
        done = fill_backup(fd, text, mode) == 0;
        if (::close(fd) != 0) done = false;
        if (!done) InstallUtil::delete_file(backup.c_str());
      }
    }
    // The new name lasts only once the directory is on disk.
    if (done && flush_directory(archive) != 0) {
      InstallUtil::delete_file(backup.c_str());
      done = false;
    }
  }
  if (!done) {
    TRACE_ERROR(t, "Error: Can't back up <%s> to <%s>", source.c_str(),
                backup.c_str());
    return t.exitWith(__LINE__, RESULT_BACKUP_FAILED);
  }
  TRACE_DETAIL(t, "File <%s> is backed up as <%s> successfully", source.c_str(),
               backup.c_str());
  if (made != nullptr) *made = backup;
  return t.exitWith(__LINE__, 0);
}

}  // namespace

int Installer610::make_backup(const char* srcDir, const char* fileName,
                              const char* baseDir, std::string* made) {
  return backup_file(srcDir, fileName, baseDir, nullptr, 0, made);
}

int Installer610::make_backup(const char* srcDir, const char* fileName,
                              const char* baseDir, const std::string& text,
                              mode_t mode, std::string* made) {
  return backup_file(srcDir, fileName, baseDir, &text, mode, made);
}

// Stores one "-c key=value" argument; VZQ_RUN and a key given twice are
// refused.
int Installer610::addVar(const char* text) {
  InstallTrace t(&addvar_rec, __LINE__);
  std::string key, value;
  if (text == nullptr || InstallUtil::get_key_val(text, key, value) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  // A line end would write a line of its own into ZVJENV.
  if (InstallUtil::holds_line_end(key) || InstallUtil::holds_line_end(value))
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  key = zvjenv_upper(key);
  if (key == "VZQ_RUN") {
    TRACE_ERROR(t, "Error: Use -m to modify VZQ_RUN");
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  }
  if (!vars.insert(key, value)) {
    TRACE_ERROR(t, "Error: Duplicate key <%s> specified in options",
                key.c_str());
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  }
  TRACE_DETAIL(t, "Will be adding <%s> <%s> to ZVJENV", key.c_str(),
               value.c_str());
  return t.exitWith(__LINE__, 0);
}

int Installer610::update_vzq_run(const std::string& line,
                                 std::string& output) {
  InstallTrace t(&vzqrun_rec, __LINE__);
  int rc = zvjenv_vzq_run_line(line, module_name, output, detail_note(t));
  return t.exitWith(__LINE__, rc);
}

namespace {

// How often a run starts its update again when another program changed
// ZVJENV between the run's read and its replacement.
const int kMaxZvjenvRestarts = 10;

// One update of ZVJENV at envPath, in the directory dir, from taking the
// lock to the new text in place. found gets the keys met in the text.
// changed is set, with nothing replaced, when ZVJENV was changed by another
// program after it was read, so that the update must start again.
int update_pass(Installer610& inst, const InstallLevels& t,
                const std::string& dir, const std::string& envPath,
                const std::vector<ZvjenvSetting>& settings,
                std::vector<std::string>& found, bool& changed) {
  changed = false;
  ScopedFd env;
  NamedLock lock = lock_named_file(
      envPath, kZvjenvLockWaitMs,
      [&t, &envPath]() {
        TRACE_DETAIL(t, "Waiting for the lock on <%s>", envPath.c_str());
      },
      env.fd);
  if (lock == NAMED_LOCK_NOT_OPENED) {
    TRACE_ERROR(t, "Error: Can't open <%s>", envPath.c_str());
    return RESULT_CANNOT_READ;
  }
  if (lock == NAMED_LOCK_TIMED_OUT || lock == NAMED_LOCK_FAILED) {
    TRACE_ERROR(t, "Error: Can't lock <%s>", envPath.c_str());
    return RESULT_COPY_FAILED;
  }
  if (lock == NAMED_LOCK_NOT_OFFERED)
    TRACE_DETAIL(t, "No lock on <%s> (%s): going on without one",
                 envPath.c_str(), strerror(errno));
  FileAsRead old;
  old.fd = env.fd;
  if (read_open_file(env.fd, old.text, old.state) != FILE_READ) {
    TRACE_ERROR(t, "Error: Can't read <%s>", envPath.c_str());
    return RESULT_CANNOT_READ;
  }
  std::string tmpFile;
  int fd = create_private_file(inst.tmp_path + "ZVJENV.new", "", tmpFile);
  if (fd < 0) {
    TRACE_ERROR(t, "Error: Can't open <%s>", tmpFile.c_str());
    return RESULT_CANNOT_CREATE;
  }
  TRACE_DETAIL(t, "writing to <%s>", tmpFile.c_str());

  ZvjenvUpdate up = zvjenv_update_text(
      old.text, settings, inst.module_name, detail_note(t),
      [&inst](const std::string& line, std::string& out) {
        return inst.update_vzq_run(line, out);
      });
  found = up.found;

  int rc = 0;
  std::string backup;
  if (write_all_and_close(fd, up.text) != 0) {
    TRACE_ERROR(t, "Error: Can't write <%s>", tmpFile.c_str());
    rc = RESULT_CANNOT_CREATE;
  } else if (!up.modified) {
    TRACE_DETAIL(t, "ZVJENV is unmodified");
  } else if (inst.make_backup(dir.c_str(), "ZVJENV", dir.c_str(), old.text,
                              old.state.st_mode, &backup) != 0) {
    TRACE_ERROR(t, "Error: Can't backup ZVJENV");
    rc = RESULT_BACKUP_FAILED;
  } else {
    std::string folder;
    // The last look before ZVJENV is replaced, in both ways: a change that
    // another program made since the read would otherwise be lost.
    Replaced way = replace_by_rename(envPath, old, up.text, folder);
    if (way == REPLACE_IN_PLACE) {
      if (!still_as_read(envPath, old))
        way = REPLACE_CHANGED;
      else if (write_in_place(envPath, up.text) == 0)
        way = REPLACED;
    }
    if (way == REPLACE_CHANGED) {
      changed = true;
    } else if (way == REPLACED_NOT_FLUSHED) {
      TRACE_ERROR(t,
                  "Error: Can't flush <%s>: the new text of ZVJENV is in "
                  "place but may not last",
                  folder.c_str());
      rc = RESULT_COPY_FAILED;
    } else if (way != REPLACED) {
      TRACE_ERROR(t, "Error: Can't copy <%s> to <%s>", tmpFile.c_str(),
                  envPath.c_str());
      rc = RESULT_COPY_FAILED;
      if (way == REPLACE_IN_PLACE) put_back(t, envPath, old.text, backup);
    }
  }
  InstallUtil::delete_file(tmpFile.c_str());
  return rc;
}

}  // namespace

// Takes the lock on ZVJENV, reads it and writes the updated text to a
// private temporary file; only when the text changed and every byte was
// written is ZVJENV backed up and replaced, by a rename where that keeps
// what a copy in place keeps, else by a write in place, whose failure puts
// the backup's text back. The lock is held until the new text is in place,
// so that runs at once each see the text the one before left; a change by
// a program that takes no lock, seen right before the replacement, starts
// the update again from the lock.
int Installer610::update_zvjenv(const std::string& pattern) {
  InstallTrace t(&update_rec, __LINE__);
  std::string dir;
  if (expand_step_path(*this, t, pattern, false, dir) != 0)
    return t.exitWith(__LINE__, RESULT_BAD_ARGUMENT);
  TRACE_DETAIL(t, "expanded dst path <%s>", dir.c_str());
  if (module_name.empty() && vars.isEmpty()) return t.exitWith(__LINE__, 0);

  const std::string envPath = join_path(dir, "ZVJENV");
  std::vector<ZvjenvSetting> settings;
  for (const auto& kv : vars) settings.push_back({kv.first, kv.second});
  for (int restarts = 0;; ++restarts) {
    std::vector<std::string> found;
    bool changed = false;
    int rc = update_pass(*this, t, dir, envPath, settings, found, changed);
    if (changed && restarts == kMaxZvjenvRestarts) {
      TRACE_ERROR(t,
                  "Error: <%s> kept changing during the update: left as it is",
                  envPath.c_str());
      rc = RESULT_COPY_FAILED;
    } else if (changed) {
      TRACE_DETAIL(t, "<%s> changed during the update: starting again",
                   envPath.c_str());
      continue;
    }
    for (const std::string& key : found) vars.remove(key);
    return t.exitWith(__LINE__, rc);
  }
}
