// Runs of the real jqzinst stopped at chosen system calls: another program
// changes ZVJENV between the run's read and its replacement, a folder is
// made or a link planted at the moment the run works there, and flushes,
// locks and attributes fail as file systems make them fail.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "install_result.h"
#include "jqzinst_test_util.h"
#include "test_files.h"
#include "test_process.h"
#include "test_syscalls.h"
#include "test_text.h"

namespace {

using namespace vqxtest;

namespace fs = std::filesystem;

// p as the process sees it: symbolic links resolved, for what
// TraceeFdPath gives; p itself when it does not exist.
std::string Real(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  return ec ? p.string() : real.string();
}

// Whether a path the program passed names p.
bool Names(const std::string& passed, const fs::path& p) {
  return fs::path(passed).lexically_normal() == p.lexically_normal();
}

// Whether call makes the directory p.
bool MakesDirectory(const SyscallEntry& call, const fs::path& p) {
#ifdef SYS_mkdir
  if (call.nr == SYS_mkdir) return Names(SyscallPaths(call)[0], p);
#endif
  return call.nr == SYS_mkdirat && Names(SyscallPaths(call)[0], p);
}

// Whether call opens a file; its path and flags then.
bool OpensFile(const SyscallEntry& call, fs::path& path, unsigned long long& flags) {
  if (call.nr == SYS_openat) {
    flags = call.args[2];
#ifdef SYS_open
  } else if (call.nr == SYS_open) {
    flags = call.args[1];
#endif
  } else {
    return false;
  }
  path = SyscallPaths(call)[0];
  return true;
}

// Whether call opens the directory p, as a flush of it does.
bool OpensDirectory(const SyscallEntry& call, const fs::path& p) {
  fs::path path;
  unsigned long long flags = 0;
  return OpensFile(call, path, flags) && (flags & O_DIRECTORY) != 0 && Names(path, p);
}

// Whether call is `nr` on a descriptor of the file or folder p.
bool OnDescriptorOf(const SyscallEntry& call, unsigned long long nr, const fs::path& p) {
  return call.nr == nr &&
         TraceeFdPath(call.pid, static_cast<long long>(call.args[0])) == Real(p);
}

// Writes text over p in place: truncated, then written, as `cat new > p`
// does. Whether it was written whole.
bool RewriteInPlace(const fs::path& p, const std::string& text) {
  const int fd = open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return done;
}

class JqzinstTracedTest : public JqzinstTest {
 public:
  // Runs SetA() (or args) traced by watch; fails the test when it cannot be
  // traced here. The shell's status.
  int Run(const SyscallWatch& watch, std::vector<std::string> args = {}) {
    if (args.empty()) args = SetA();
    int status = -1;
    const TraceEnd end = TraceRun(args, watch, &status);
    if (end == TraceEnd::kUntraceable) untraceable = true;
    return end == TraceEnd::kFinished ? status : -1;
  }

  // Appends line to ZVJENV in place, as a shell's ">>" does.
  void AppendToEnv(const std::string& line) {
    const int fd = open(Env().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  }

  // Whether call creates the run's temporary text: an exclusive open of a
  // name "ZVJENV.new<random>" outside ZVJENV's folder.
  bool CreatesTemporaryText(const SyscallEntry& call) const {
    fs::path passed;
    unsigned long long flags = 0;
    return OpensFile(call, passed, flags) && (flags & O_EXCL) != 0 &&
           passed.filename().string().rfind("ZVJENV.new", 0) == 0 &&
           !Names(passed.parent_path().string(), Env().parent_path());
  }

  // Whether call flushes the new file made beside ZVJENV to replace it: the
  // last thing the run does before its last look at ZVJENV.
  bool FlushesNewFileBeside(const SyscallEntry& call) const {
    return call.nr == SYS_fsync &&
           TraceeFdPath(call.pid, static_cast<long long>(call.args[0]))
                   .rfind(Real(Env()) + ".new", 0) == 0;
  }

  // How often the run started its update again.
  int Restarts() const {
    return countOf(readFile(Trace()),
                   "<" + Env().string() + "> changed during the update: starting again");
  }

  // Puts a link to victim (symbolic, else hard) at the backup's private name
  // ".ZVJENV.part<random>" in .archive, as someone who may write there can.
  // How many were planted.
  int PlantAtPrivateName(const fs::path& victim, bool symbolic) {
    int planted = 0;
    for (const std::string& name : namesIn(Archive())) {
      if (name.rfind(".ZVJENV.part", 0) != 0) continue;
      const fs::path link = Archive() / "planted";
      if (symbolic)
        fs::create_symlink(victim, link);
      else
        fs::create_hard_link(victim, link);
      fs::rename(link, Archive() / name);
      ++planted;
    }
    return planted;
  }

  // What a run whose backup could not be named leaves: it failed the backup
  // and said so, the victim and ZVJENV read as before, and .archive holds no
  // backup name and no link.
  void ExpectUnnamedBackupFailed(int status, const fs::path& victim,
                                 const std::string& victimText, const std::string& old) {
    const std::string trace = readFile(Trace());
    EXPECT_EQ(status, 256 + RESULT_BACKUP_FAILED) << ErrorLines(trace);
    EXPECT_NE(trace.find("Error: Can't back up <" + Env().string() + "> to <"),
              std::string::npos)
        << ErrorLines(trace);
    EXPECT_EQ(readFile(victim), victimText);
    EXPECT_EQ(readFile(Env()), old);
    for (const std::string& name : namesIn(Archive())) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Archive() / name))) << name;
      EXPECT_NE(name.rfind("ZVJENV_", 0), 0u) << name;
    }
  }

  // The standard server anew, with no trace of an earlier case.
  void FreshServer() {
    fs::remove_all(home);
    fs::remove(Trace());
    MakeServer(home);
  }

  bool untraceable = false;
};

#define SKIP_WHEN_UNTRACEABLE() \
  if (untraceable) GTEST_SKIP() << "this system lets no process trace its child"

// Between a run's backup and its replacement of ZVJENV, another program
// changes ZVJENV: the run sees it and starts again, so that the new text
// keeps that change and its own.
TEST_F(JqzinstTracedTest, ChangeByAnotherProgramDuringTheRunIsKept) {
  struct Case {
    const char* name;
    bool hardLinked;
    std::function<void(JqzinstTracedTest&)> change;
    const char* added;  // what the change adds at the end of ZVJENV
    size_t runs;        // the runs that replaced ZVJENV
  };
  const Case cases[] = {
      {"a hand edit renamed over ZVJENV, then a second run", false,
       [](JqzinstTracedTest& t) {
         const fs::path edit = t.Env().string() + ".edit";
         ASSERT_TRUE(writeFile(edit, readFile(t.Env()) + "HAND=1\n"));
         ASSERT_EQ(rename(edit.c_str(), t.Env().c_str()), 0);
         RunResult b = t.RunIt({"-e", "-c", "RUN_B=1", "-h", t.home.string(), t.img.string()},
                               {"ZVJ_TRACE_FILE=" + (t.root / "trace_b.log").string()});
         ASSERT_EQ(b.status, 0) << b.err << ErrorLines(readFile(t.root / "trace_b.log"));
       },
       "HAND=1\nRUN_B=1\n", 2},
      {"a line appended in place", false,
       [](JqzinstTracedTest& t) { t.AppendToEnv("HAND=1\n"); }, "HAND=1\n", 1},
      {"a line appended in place to a hard-linked ZVJENV", true,
       [](JqzinstTracedTest& t) { t.AppendToEnv("HAND=1\n"); }, "HAND=1\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshServer();
    const fs::path peer = home / "peer";
    if (c.hardLinked) fs::create_hard_link(Env(), peer);
    int stops = 0;
    // The backup ends with the flush of .archive.
    const int status = Run([&](const SyscallEntry& call) {
      if (stops == 0 && OpensDirectory(call, Archive())) {
        ++stops;
        c.change(*this);
      }
      return SyscallVerdict::GoOn();
    });
    SKIP_WHEN_UNTRACEABLE();
    const std::string trace = readFile(Trace());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(status, 0) << ErrorLines(trace);
    EXPECT_EQ(readFile(Env()), std::string(kNewText) + c.added);
    EXPECT_EQ(countOf(trace, "<" + Env().string() + "> changed during the update: starting again"),
              1);
    // One backup a run, of the text it replaced.
    EXPECT_EQ(Backups().size(), c.runs);
    if (c.hardLinked) {
      struct stat a, b;
      ASSERT_EQ(stat(Env().c_str(), &a), 0);
      ASSERT_EQ(stat(peer.c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
    if (HasFailure()) break;
  }
}

// A ZVJENV that another program changes at every pass is left as that
// program left it: the run starts again after waits that grow, each
// without the lock, for fifteen seconds, then fails, and leaves no backup.
TEST_F(JqzinstTracedTest, ZvjenvThatKeepsChangingIsLeftToTheOtherProgram) {
  using Clock = std::chrono::steady_clock;
  const std::string old = readFile(Env());
  std::string appended;
  std::vector<Clock::time_point> changes;
  int waits = 0, waitsLocked = 0;
  const int status = Run([&](const SyscallEntry& call) {
    if (OpensDirectory(call, Archive())) {
      const std::string line = "HAND" + std::to_string(countOf(appended, "\n") + 1) + "=1\n";
      AppendToEnv(line);
      appended += line;
      changes.push_back(Clock::now());
    } else if (call.nr == SYS_clock_nanosleep || call.nr == SYS_nanosleep) {
      // Another program may take the lock while the run waits.
      ++waits;
      const int fd = open(Env().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) ++waitsLocked;
      if (fd >= 0) close(fd);
    }
    return SyscallVerdict::GoOn();
  });
  const Clock::time_point end = Clock::now();
  SKIP_WHEN_UNTRACEABLE();
  const std::string trace = readFile(Trace());
  EXPECT_EQ(status, 256 + RESULT_COPY_FAILED) << ErrorLines(trace);
  EXPECT_EQ(readFile(Env()), old + appended);
  const int passes = countOf(appended, "\n");
  EXPECT_EQ(countOf(trace, "changed during the update: starting again"), passes - 1);
  EXPECT_EQ(waits, passes - 1);
  EXPECT_EQ(waitsLocked, 0);
  EXPECT_NE(trace.find("Error: <" + Env().string() +
                       "> kept changing during the update: left as it is"),
            std::string::npos)
      << ErrorLines(trace);
  EXPECT_EQ(Log(), "Calling go\nExiting with rc <-5>\n");
  EXPECT_TRUE(Backups().empty());
  ASSERT_GE(changes.size(), 8u);
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // Fifteen seconds of changes ridden out, and the end soon after.
  EXPECT_GE(ms(changes.back() - changes.front()), 14900);
  EXPECT_LT(ms(end - changes.front()), 30000);
  // The waits grow to a quarter of a second and more, so the passes are few.
  EXPECT_LE(passes, 90);
  for (size_t i = changes.size() - 5; i < changes.size(); ++i)
    EXPECT_GE(ms(changes[i] - changes[i - 1]), 250) << "pass " << i;
  EXPECT_LT(changes[1] - changes[0], changes.back() - changes[changes.size() - 2]);
}

// A flush that fails for real fails the run: the folder's after the rename
// (the new text is in place but may not last), and the file's after a
// write in place on a file system turned read-only, whose old text is put
// back.
TEST_F(JqzinstTracedTest, FailedFlushFailsTheRun) {
  struct Case {
    const char* name;
    bool hardLinked;  // ZVJENV is written in place
    bool folder;      // the flush of ZVJENV's folder, else of ZVJENV
    int error;
    std::string traced;
    bool newText;  // ZVJENV ends with the new text, else the old
  };
  const std::string dir = Real(home / "tables/SRV") + "/";
  const std::string notLasting = "Error: Can't flush <" + dir +
                                 ">: the new text of ZVJENV is in place but may not last";
  const Case cases[] = {
      {"folder after the rename, EIO", false, true, EIO, notLasting, true},
      {"folder after the rename, EROFS", false, true, EROFS, notLasting, true},
      {"ZVJENV written in place, EROFS", true, false, EROFS, "Error: Restored <", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshServer();
    const std::string old = readFile(Env());
    if (c.hardLinked) fs::create_hard_link(Env(), home / "peer");
    const fs::path target = c.folder ? home / "tables/SRV" : Env();
    int failed = 0;
    const int status = Run([&](const SyscallEntry& call) {
      if (failed == 0 && OnDescriptorOf(call, SYS_fsync, target)) {
        ++failed;
        return SyscallVerdict::Fail(c.error);
      }
      return SyscallVerdict::GoOn();
    });
    SKIP_WHEN_UNTRACEABLE();
    const std::string trace = readFile(Trace());
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(status, 256 + RESULT_COPY_FAILED) << ErrorLines(trace);
    EXPECT_NE(trace.find(c.traced), std::string::npos) << ErrorLines(trace);
    EXPECT_EQ(readFile(Env()), c.newText ? std::string(kNewText) : old);
    EXPECT_EQ(Backups(), std::vector<std::string>{old});
    if (HasFailure()) break;
  }
}

// A run that changes nothing opens ZVJENV for reading only: no write
// event, the same bytes, inode and times, no backup.
TEST_F(JqzinstTracedTest, RunThatChangesNothingWritesNothing) {
  const std::string old = readFile(Env());
  struct stat before;
  ASSERT_EQ(stat(Env().c_str(), &before), 0);
  const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watcher, Env().c_str(),
                              IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                  IN_DELETE_SELF),
            0);

  RunResult r = RunIt({"-e", "-c", "a=old", "-m", "base", "-h", home.string(), img.string()});
  const std::string trace = readFile(Trace());
  EXPECT_EQ(r.status, 0) << r.err << ErrorLines(trace);
  EXPECT_NE(trace.find("ZVJENV is unmodified"), std::string::npos);
  char events[4096];
  const ssize_t got = read(watcher, events, sizeof events);
  close(watcher);
  EXPECT_LT(got, 0) << "ZVJENV had write events";
  struct stat after;
  ASSERT_EQ(stat(Env().c_str(), &after), 0);
  EXPECT_EQ(readFile(Env()), old);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_FALSE(fs::exists(Archive()));
}

// Where locks are refused: to a reader alone (NFS gives EBADF), the run
// locks ZVJENV through a descriptor opened for writing; where the file
// system offers none, it goes on without one and says so.
TEST_F(JqzinstTracedTest, RefusedLocks) {
  struct Case {
    const char* name;
    int error;
    bool readersOnly;
    const char* traced;  // null: no "No lock on" line
  };
  const Case cases[] = {
      {"refused to a reader (EBADF)", EBADF, true, nullptr},
      {"none offered (ENOLCK)", ENOLCK, false, "(No locks available): going on without one"},
      {"none offered (EOPNOTSUPP)", EOPNOTSUPP, false,
       "(Operation not supported): going on without one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshServer();
    std::vector<int> modes;  // of the descriptors the run locked ZVJENV through
    const int status = Run([&](const SyscallEntry& call) {
      if (!OnDescriptorOf(call, SYS_flock, Env())) return SyscallVerdict::GoOn();
      const int mode = TraceeFdAccess(call.pid, static_cast<long long>(call.args[0]));
      modes.push_back(mode);
      return !c.readersOnly || mode == O_RDONLY ? SyscallVerdict::Fail(c.error)
                                                : SyscallVerdict::GoOn();
    });
    SKIP_WHEN_UNTRACEABLE();
    const std::string trace = readFile(Trace());
    EXPECT_EQ(status, 0) << ErrorLines(trace);
    EXPECT_EQ(readFile(Env()), kNewText);
    const std::string noLock = "No lock on <" + Env().string() + "> ";
    if (c.traced != nullptr) {
      EXPECT_NE(trace.find(noLock + c.traced), std::string::npos) << trace;
      EXPECT_EQ(modes, std::vector<int>{O_RDONLY});
    } else {
      EXPECT_EQ(trace.find(noLock), std::string::npos) << trace;
      EXPECT_EQ(modes, (std::vector<int>{O_RDONLY, O_RDWR}));
    }
    if (HasFailure()) break;
  }
}

// Another run makes .archive between the run's lookup and its mkdir: a
// folder is used, anything else fails the backup.
TEST_F(JqzinstTracedTest, ArchiveMadeByAnotherRunMeanwhile) {
  struct Case {
    const char* name;
    bool folder;
  };
  for (const Case& c : {Case{"a folder", true}, Case{"a file", false}}) {
    SCOPED_TRACE(c.name);
    FreshServer();
    const std::string old = readFile(Env());
    int stops = 0;
    const int status = Run([&](const SyscallEntry& call) {
      if (stops == 0 && MakesDirectory(call, Archive())) {
        ++stops;
        if (c.folder)
          fs::create_directory(Archive());
        else
          writeFile(Archive(), "not a folder\n");
      }
      return SyscallVerdict::GoOn();
    });
    SKIP_WHEN_UNTRACEABLE();
    const std::string trace = readFile(Trace());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(trace.find("Unable to create backup directory"), std::string::npos);
    if (c.folder) {
      EXPECT_EQ(status, 0) << ErrorLines(trace);
      EXPECT_EQ(readFile(Env()), kNewText);
      EXPECT_EQ(Backups(), std::vector<std::string>{old});
    } else {
      EXPECT_EQ(status, 256 + RESULT_BACKUP_FAILED) << ErrorLines(trace);
      EXPECT_NE(trace.find("Error: <" + Archive().string() + "> is not a directory"),
                std::string::npos)
          << ErrorLines(trace);
      EXPECT_EQ(readFile(Env()), old);
    }
    if (HasFailure()) break;
  }
}

// Another run makes a folder of a copy step between the run's lookup and
// its mkdir: a folder is used, and the files go into it; anything else
// fails the copy.
TEST_F(JqzinstTracedTest, CopyStepFolderMadeByAnotherRunMeanwhile) {
  struct Case {
    const char* name;
    bool folder;
  };
  const fs::path newDir = home / "tables/SRV/NEWDIR";
  for (const Case& c : {Case{"a folder", true}, Case{"a file", false}}) {
    SCOPED_TRACE(c.name);
    FreshServer();
    ASSERT_TRUE(writeFile(img / "QORB/arch/TABLE/NEWDIR/f", "new dir f\r\n"));
    int stops = 0;
    const int status = Run([&](const SyscallEntry& call) {
      if (stops == 0 && MakesDirectory(call, newDir)) {
        ++stops;
        if (c.folder)
          fs::create_directory(newDir);
        else
          writeFile(newDir, "mine\n");
      }
      return SyscallVerdict::GoOn();
    });
    SKIP_WHEN_UNTRACEABLE();
    const std::string trace = readFile(Trace());
    EXPECT_EQ(stops, 1);
    if (c.folder) {
      EXPECT_EQ(status, 0) << ErrorLines(trace);
      EXPECT_EQ(readFile(newDir / "f"), "new dir f\r\n");
      EXPECT_EQ(readFile(Env()), kNewText);
    } else {
      EXPECT_EQ(status, 256 + RESULT_COPY_FAILED) << ErrorLines(trace);
      EXPECT_EQ(readFile(newDir), "mine\n");
      EXPECT_EQ(Log(), "Calling go\nExiting with rc <-5>\n");
    }
    if (HasFailure()) break;
  }
}

// An access list that the new file inherits from the folder's default
// list, and ZVJENV never had, is taken off it.
TEST_F(JqzinstTracedTest, InheritedAccessListIsTakenOff) {
  const uint32_t kNoId = 0xFFFFFFFFu;
  // Owner rw, user 12345 rw, group r, mask rw, others r.
  const std::string acl = AccessListValue(
      {{0x01, 6, kNoId}, {0x02, 6, 12345}, {0x04, 4, kNoId}, {0x10, 6, kNoId}, {0x20, 4, kNoId}});
  const fs::path dir = Env().parent_path();
  if (setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP)
      GTEST_SKIP() << "the temporary folder's file system has no access lists";
    FAIL() << std::strerror(errno);
  }
  ASSERT_TRUE(Attribute(Env(), "system.posix_acl_access").empty());
  const unsigned mode = modeBits(Env());

  RunResult r = RunIt(SetA());
  EXPECT_EQ(r.status, 0) << r.err << ErrorLines(readFile(Trace()));
  EXPECT_EQ(readFile(Env()), kNewText);
  EXPECT_EQ(getxattr(Env().c_str(), "system.posix_acl_access", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(modeBits(Env()), mode);
}

// Where an attribute cannot be given to a new file, a ZVJENV the run may
// write is written in place, and keeps its attributes.
TEST_F(JqzinstTracedTest, AttributeThatCannotBeGivenKeepsZvjenvInPlace) {
  const std::string value = "kept in place";
  if (setxattr(Env().c_str(), "user.vqx.test", value.data(), value.size(), 0) != 0) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP)
      GTEST_SKIP() << "the temporary folder's file system has no user attributes";
    FAIL() << std::strerror(errno);
  }
  struct stat before;
  ASSERT_EQ(stat(Env().c_str(), &before), 0);
  int refused = 0;
  const int status = Run([&](const SyscallEntry& call) {
    if (call.nr != SYS_fsetxattr) return SyscallVerdict::GoOn();
    ++refused;
    return SyscallVerdict::Fail(EPERM);
  });
  SKIP_WHEN_UNTRACEABLE();
  EXPECT_EQ(status, 0) << ErrorLines(readFile(Trace()));
  EXPECT_GE(refused, 1);
  EXPECT_EQ(readFile(Env()), kNewText);
  EXPECT_EQ(Attribute(Env(), "user.vqx.test"), value);
  struct stat after;
  ASSERT_EQ(stat(Env().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Someone who may write into .archive puts a link to their own file at the
// backup's private name while the run works there. The backup is written
// through the run's own descriptor and named from it, so no link is
// followed or named; the run's file has lost its name with that, so it
// cannot be named either, and the backup fails, leaving no backup name.
TEST_F(JqzinstTracedTest, LinkPlantedAtThePrivateBackupNameFailsTheBackup) {
  // Whether call creates the private file: an exclusive open of a name
  // ".ZVJENV.part<random>" in .archive.
  auto createsPart = [this](const SyscallEntry& call) {
    fs::path passed;
    unsigned long long flags = 0;
    return OpensFile(call, passed, flags) && (flags & O_EXCL) != 0 &&
           Names(passed.parent_path().string(), Archive()) &&
           passed.filename().string().rfind(".ZVJENV.part", 0) == 0;
  };
  struct Case {
    const char* name;
    bool afterCreate;  // else right before the link that names the backup
  };
  const Case cases[] = {
      {"between its create and its write (the very next call)", true},
      {"between its write and its link", false},
  };
  const fs::path victim = root / "victim";
  const std::string victimText = "a file outside the server\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshServer();
    ASSERT_TRUE(writeFile(victim, victimText));
    const std::string old = readFile(Env());
    int planted = 0;
    pid_t creator = 0;
    const int status = Run([&](const SyscallEntry& call) {
      bool at = false;
      if (c.afterCreate) {
        at = creator == call.pid;
        if (creator == 0 && createsPart(call)) creator = call.pid;
      } else {
        const std::vector<std::string> paths = SyscallPaths(call);
        at = (call.nr == SYS_linkat
#ifdef SYS_link
              || call.nr == SYS_link
#endif
              ) &&
             paths.size() == 2 && paths[1].rfind((Archive() / "ZVJENV_").string(), 0) == 0;
      }
      if (planted == 0 && at) planted = PlantAtPrivateName(victim, true);
      return SyscallVerdict::GoOn();
    });
    SKIP_WHEN_UNTRACEABLE();
    EXPECT_EQ(planted, 1);
    ExpectUnnamedBackupFailed(status, victim, victimText, old);
    if (HasFailure()) break;
  }
}

// ZVJENV is emptied right after the run read it under its lock and filled
// again with its old text before the run's last look: the backup holds the
// text the run read and replaces, not what the file held meanwhile.
TEST_F(JqzinstTracedTest, BackupHoldsTheTextThatIsReplaced) {
  const std::string old = readFile(Env());
  struct timespec seen = {};
  int stops = 0;
  bool moved = false;
  const int status = Run([&](const SyscallEntry& call) {
    if (stops == 0 && CreatesTemporaryText(call)) {
      ++stops;
      seen = changeTime(Env());
      RewriteInPlace(Env(), "");
    } else if (stops == 1 && OpensDirectory(call, Archive())) {
      ++stops;
      moved = changeUntilTimeMoves(Env(), seen, [this, &old] { return RewriteInPlace(Env(), old); });
    }
    return SyscallVerdict::GoOn();
  });
  SKIP_WHEN_UNTRACEABLE();
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(moved);
  EXPECT_EQ(status, 0) << ErrorLines(readFile(Trace()));
  EXPECT_EQ(readFile(Env()), kNewText);
  // The first pass's backup went with the text it did not replace.
  EXPECT_EQ(Backups(), std::vector<std::string>{old});
}

// A change by another program that the bytes or the size do not show, a
// row of its own so that one this system cannot make skips alone.
struct UnseenChange {
  const char* id;
  // Why the change cannot be made here; empty when it can.
  std::function<std::string(JqzinstTracedTest&)> cannot;
  std::function<bool(JqzinstTracedTest&)> change;  // whether it was made
  std::function<void(JqzinstTracedTest&)> check;   // of ZVJENV after the run
};

std::ostream& operator<<(std::ostream& os, const UnseenChange& c) { return os << c.id; }

std::string UnseenChangeName(const ::testing::TestParamInfo<UnseenChange>& info) {
  return info.param.id;
}

std::string CanAlways(JqzinstTracedTest&) { return {}; }

std::string NeedsRoot(JqzinstTracedTest&) {
  return geteuid() == 0 ? std::string() : "giving a file another owner needs root";
}

// Whether ZVJENV's file system takes user attributes, tried on a file of
// its own beside ZVJENV.
std::string NeedsUserAttributes(JqzinstTracedTest& t) {
  const fs::path probe = t.Env().string() + ".probe";
  if (!writeFile(probe, "")) return "cannot write beside ZVJENV";
  const int rc = setxattr(probe.c_str(), "user.vqx.test", "x", 1, 0);
  const int error = errno;
  fs::remove(probe);
  if (rc == 0) return {};
  return std::string("ZVJENV's file system refuses user attributes: ") + std::strerror(error);
}

// The changes whose every row ChangeTheBytesDoNotShowStartsTheUpdateAgain
// makes; the run sees each in ZVJENV's state.
std::vector<UnseenChange> ChangesTheBytesDoNotShow() {
  return {
      {"Chmod", CanAlways,
       [](JqzinstTracedTest& t) { return chmod(t.Env().c_str(), 0600) == 0; },
       [](JqzinstTracedTest& t) { EXPECT_EQ(modeBits(t.Env()), 0600u); }},
      {"UserAttribute", NeedsUserAttributes,
       [](JqzinstTracedTest& t) {
         return setxattr(t.Env().c_str(), "user.vqx.test", "set", 3, 0) == 0;
       },
       [](JqzinstTracedTest& t) { EXPECT_EQ(Attribute(t.Env(), "user.vqx.test"), "set"); }},
      {"OwnerAndGroup", NeedsRoot,
       [](JqzinstTracedTest& t) { return chown(t.Env().c_str(), 4321, 4322) == 0; },
       [](JqzinstTracedTest& t) {
         struct stat st;
         ASSERT_EQ(stat(t.Env().c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 4321u);
         EXPECT_EQ(st.st_gid, 4322u);
       }},
      {"SameSizeInPlace", CanAlways,
       [](JqzinstTracedTest& t) {
         const std::string text = readFile(t.Env());
         const std::size_t at = text.find("KEEP = me");
         const int fd = open(t.Env().c_str(), O_WRONLY | O_CLOEXEC);
         const bool done = at != std::string::npos && fd >= 0 &&
                           pwrite(fd, "KEEP = us", 9, static_cast<off_t>(at)) == 9;
         if (fd >= 0) close(fd);
         return done;
       },
       [](JqzinstTracedTest& t) {
         EXPECT_EQ(readFile(t.Env()), "A=new\nVZQ_RUN=core ; base\nKEEP = us\n");
       }},
  };
}

class JqzinstUnseenChangeTest : public JqzinstTracedTest,
                                public ::testing::WithParamInterface<UnseenChange> {
 public:
  void SetUp() override {
    JqzinstTracedTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string why = GetParam().cannot(*this);
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// Another program changes ZVJENV while the run writes its new file, in a
// way the bytes or the size do not show: the run sees it in the file's
// state and starts again, so that the change is kept.
TEST_P(JqzinstUnseenChangeTest, ChangeTheBytesDoNotShowStartsTheUpdateAgain) {
  const UnseenChange& c = GetParam();
  int stops = 0, error = 0;
  bool made = false;
  const int status = Run([&](const SyscallEntry& call) {
    if (stops == 0 && FlushesNewFileBeside(call)) {
      ++stops;
      made = c.change(*this);
      error = errno;
    }
    return SyscallVerdict::GoOn();
  });
  SKIP_WHEN_UNTRACEABLE();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(made) << std::strerror(error);
  EXPECT_EQ(status, 0) << ErrorLines(readFile(Trace()));
  EXPECT_EQ(Restarts(), 1);
  c.check(*this);
  EXPECT_NE(readFile(Env()).find("A=new\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, JqzinstUnseenChangeTest,
                         ::testing::ValuesIn(ChangesTheBytesDoNotShow()), UnseenChangeName);

// The other name of ZVJENV that the hard-link row makes, in another folder
// of ZVJENV's file system.
fs::path PeerOf(const JqzinstTracedTest& t) { return t.home / "peer/ZVJENV"; }

// The rows of ChangeInTheSameSecondStartsTheUpdateAgain: a hard link made
// elsewhere, then the changes the bytes do not show.
std::vector<UnseenChange> ChangesInTheSameSecond() {
  std::vector<UnseenChange> rows = {
      {"HardLinkElsewhere", CanAlways,
       [](JqzinstTracedTest& t) {
         std::error_code ec;
         fs::create_directories(PeerOf(t).parent_path(), ec);
         return !ec && link(t.Env().c_str(), PeerOf(t).c_str()) == 0;
       },
       [](JqzinstTracedTest& t) {
         struct stat a, b;
         ASSERT_EQ(stat(t.Env().c_str(), &a), 0);
         ASSERT_EQ(stat(PeerOf(t).c_str(), &b), 0);
         EXPECT_EQ(a.st_ino, b.st_ino) << "the rename broke the hard link";
         EXPECT_EQ(readFile(PeerOf(t)), kNewText);
         EXPECT_EQ(readFile(t.Env()), kNewText);
       }},
  };
  for (const UnseenChange& c : ChangesTheBytesDoNotShow()) rows.push_back(c);
  return rows;
}

// Sleeps until a little past the next whole second of the wall clock, late
// enough that the coarse clock file systems stamp times with is there too.
void SleepPastTheNextSecond() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec wait = {0, 1000000000L - now.tv_nsec + 30000000L};
  if (wait.tv_nsec >= 1000000000L) {
    wait.tv_sec = 1;
    wait.tv_nsec -= 1000000000L;
  }
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// The server tree on ext4 made with 128-byte inodes, whose times count
// whole seconds: a change made in the same second as ZVJENV's last change
// leaves its change time as it was. The image lies in the test's folder
// and is loop-mounted in a mount namespace of this test process's own, so
// that nothing stays mounted whatever ends the test.
class JqzinstWholeSecondsTest : public JqzinstTracedTest,
                                public ::testing::WithParamInterface<UnseenChange> {
 public:
  void SetUp() override {
    JqzinstTracedTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    if (unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
    if (runProgram("/bin/sh", {"-c", "command -v mkfs.ext4"}).status != 0)
      GTEST_SKIP() << "no mkfs.ext4";
    if (!fs::exists("/dev/loop-control") && !fs::exists("/dev/loop0"))
      GTEST_SKIP() << "no loop device";
    const fs::path image = root / "ext4.img", at = root / "ext4";
    std::error_code ec;
    fs::create_directories(at, ec);
    ASSERT_TRUE(writeFile(image.string(), ""));
    fs::resize_file(image, 16 << 20, ec);
    ASSERT_FALSE(ec) << ec.message();
    RunResult made = runProgram("/bin/sh", {"-c", "mkfs.ext4 -q -F -I 128 " + Q(image.string())});
    if (made.status != 0) GTEST_SKIP() << "mkfs.ext4 failed: " << made.out << made.err;
    RunResult mounted =
        runProgram("/bin/sh", {"-c", "mount -o loop " + Q(image.string()) + " " + Q(at.string())});
    if (mounted.status != 0) GTEST_SKIP() << "the loop mount was refused: " << mounted.err;
    unmount_.at = at;
    fs::remove_all(home);
    home = at / "home";
    MakeServer(home);
    const std::string why = GetParam().cannot(*this);
    if (!why.empty()) GTEST_SKIP() << why;
  }

 private:
  Unmount unmount_;  // before the test's folder goes
};

// Another program changes ZVJENV while the run flushes its new file, in the
// same second as the change time the run read, so that the change time
// does not show it: the run sees it all the same and starts again, so the
// change is kept. At the run's lock ZVJENV is given its own mode just past
// a whole second, which sets its change time to that second; a try whose
// change came too late for that second does not count.
TEST_P(JqzinstWholeSecondsTest, ChangeInTheSameSecondStartsTheUpdateAgain) {
  const UnseenChange& c = GetParam();
  const int kTries = 5;
  int status = -1;
  std::string changed;  // ZVJENV's text right after the change
  for (int tries = 1;; ++tries) {
    FreshServer();
    struct timespec asRead = {};
    int locks = 0, stops = 0, error = 0;
    bool stamped = false, made = false, sameSecond = false;
    status = Run([&](const SyscallEntry& call) {
      if (locks == 0 && OnDescriptorOf(call, SYS_flock, Env())) {
        ++locks;
        SleepPastTheNextSecond();
        stamped = chmod(Env().c_str(), modeBits(Env())) == 0;
        asRead = changeTime(Env());
      } else if (locks == 1 && stops == 0 && FlushesNewFileBeside(call)) {
        ++stops;
        made = c.change(*this);
        error = errno;
        changed = readFile(Env());
        const struct timespec now = changeTime(Env());
        sameSecond = now.tv_sec == asRead.tv_sec && now.tv_nsec == asRead.tv_nsec;
      }
      return SyscallVerdict::GoOn();
    });
    SKIP_WHEN_UNTRACEABLE();
    ASSERT_EQ(locks, 1);
    ASSERT_EQ(stops, 1);
    ASSERT_TRUE(stamped);
    ASSERT_TRUE(made) << std::strerror(error);
    ASSERT_EQ(asRead.tv_nsec, 0) << "this file system's times are finer than a second";
    if (sameSecond) break;
    ASSERT_LT(tries, kTries) << "the change never came within the second of the read";
  }
  const std::string trace = readFile(Trace());
  EXPECT_EQ(status, 0) << ErrorLines(trace);
  EXPECT_EQ(Restarts(), 1);
  c.check(*this);
  EXPECT_NE(readFile(Env()).find("A=new\n"), std::string::npos);
  EXPECT_EQ(Backups(), std::vector<std::string>{changed});
}

INSTANTIATE_TEST_SUITE_P(Rows, JqzinstWholeSecondsTest,
                         ::testing::ValuesIn(ChangesInTheSameSecond()), UnseenChangeName);

// A rewrite in place (truncate, then write) met twice at its empty instant:
// ZVJENV is emptied as the run locks it, so the run reads it empty, and it
// is written and emptied again before the run's last look. Size and bytes
// match; the change time does not, and the update starts again.
TEST_F(JqzinstTracedTest, RewriteSeenEmptyTwiceStartsTheUpdateAgain) {
  int stops = 0;
  bool moved = false;
  const int status = Run([&](const SyscallEntry& call) {
    if (stops == 0 && OnDescriptorOf(call, SYS_flock, Env())) {
      ++stops;
      RewriteInPlace(Env(), "");
    } else if (stops == 1 && FlushesNewFileBeside(call)) {
      ++stops;
      moved = changeUntilTimeMoves(Env(), changeTime(Env()), [this] {
        return RewriteInPlace(Env(), "A=old\nKEEP = me\n") && RewriteInPlace(Env(), "");
      });
    }
    return SyscallVerdict::GoOn();
  });
  SKIP_WHEN_UNTRACEABLE();
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(moved);
  EXPECT_EQ(status, 0) << ErrorLines(readFile(Trace()));
  EXPECT_EQ(Restarts(), 1);
  EXPECT_EQ(readFile(Env()), "\nA=new\n");
}

// Where /proc cannot name the backup's file (the link from its descriptor
// fails, and /proc/self/fd is not there), the private name is linked, and
// the name made must then lead to the run's own file: a link planted at the
// private name fails the backup and leaves no backup name.
TEST_F(JqzinstTracedTest, LinkPlantedAtThePrivateNameWithoutProcFailsTheBackup) {
  struct Case {
    const char* name;
    bool symbolic;  // a symbolic link to the victim, else a hard link
  };
  const fs::path victim = root / "victim";
  const std::string victimText = "a file outside the server\n";
  for (const Case& c : {Case{"a symbolic link", true}, Case{"a hard link", false}}) {
    SCOPED_TRACE(c.name);
    FreshServer();
    fs::remove(victim);
    ASSERT_TRUE(writeFile(victim, victimText));
    const std::string old = readFile(Env());
    int planted = 0, refused = 0;
    const int status = Run([&](const SyscallEntry& call) {
      const std::vector<std::string> paths = SyscallPaths(call);
      if (paths.empty() || paths[0].rfind("/proc/self/fd", 0) != 0)
        return SyscallVerdict::GoOn();
      if (call.nr == SYS_linkat && planted == 0) planted = PlantAtPrivateName(victim, c.symbolic);
      ++refused;
      return SyscallVerdict::Fail(ENOENT);
    });
    SKIP_WHEN_UNTRACEABLE();
    EXPECT_EQ(planted, 1);
    EXPECT_GE(refused, 2);  // the link from /proc and the look for /proc/self/fd
    ExpectUnnamedBackupFailed(status, victim, victimText, old);
    if (HasFailure()) break;
  }
}

}  // namespace
