// The server's environment file ZVJENV: the "-c" settings, the update step
// with its backup, and the VZQ_RUN module list.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_lock.h"
#include "file_replace.h"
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

// A run that finds ZVJENV changed by another program at every pass keeps
// starting again for this long from the start of its first pass, then
// gives up.
const auto kZvjenvChangeWindow = std::chrono::seconds(15);

// The wait between passes, without the lock: the first at most this long,
// each later one up to twice the one before, none longer than the longest.
// Each is drawn from its upper half, so that runs which met the same
// change do not all come back at the same instant.
const int kFirstPassWaitMs = 10;
const int kLongestPassWaitMs = 500;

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
  if (read_held_file(old) != FILE_READ) {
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
      // Nothing was replaced: the backup of a text that stays goes.
      InstallUtil::delete_file(backup.c_str());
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
// the update again from the lock after a wait without it, for as long as
// kZvjenvChangeWindow allows.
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
  const auto start = std::chrono::steady_clock::now();
  std::minstd_rand draw(static_cast<unsigned>(::getpid()) ^
                        static_cast<unsigned>(std::time(nullptr)));
  for (int waitMs = kFirstPassWaitMs;;
       waitMs = std::min(2 * waitMs, kLongestPassWaitMs)) {
    std::vector<std::string> found;
    bool changed = false;
    int rc = update_pass(*this, t, dir, envPath, settings, found, changed);
    if (changed &&
        std::chrono::steady_clock::now() - start >= kZvjenvChangeWindow) {
      TRACE_ERROR(t,
                  "Error: <%s> kept changing during the update: left as it is",
                  envPath.c_str());
      rc = RESULT_COPY_FAILED;
    } else if (changed) {
      TRACE_DETAIL(t, "<%s> changed during the update: starting again",
                   envPath.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(
          waitMs / 2 + static_cast<int>(draw() % (waitMs / 2 + 1))));
      continue;
    }
    for (const std::string& key : found) vars.remove(key);
    return t.exitWith(__LINE__, rc);
  }
}
