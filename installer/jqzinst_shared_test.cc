// Runs of the real jqzinst that share one ZVJENV: runs at once, beside a
// burst of changes too, a lock that another process holds, ZVJENV on a
// mount, behind a link or with extended attributes, a run without /proc.
// None of them loses a setting, an old line, a whole backup or a
// file that ZVJENV shares its data with.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install_result.h"
#include "jqzinst_test_util.h"
#include "test_files.h"
#include "test_process.h"
#include "test_text.h"

namespace {

using namespace vqxtest;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The safety net of every wait on a run, well beyond the lock's own minute.
const std::chrono::seconds kRunBound(200);

// The one VZQ_RUN line of the long ZVJENV.
const std::string kRunLine = "VZQ_RUN=core ; base";

// A ZVJENV of about 2,000 lines: settings, comments, empty lines and, in the
// middle, one VZQ_RUN line.
std::string LongZvjenv() {
  std::string text = "# server environment\n";
  for (int i = 0; i < 2000; ++i) {
    char line[64];
    if (i == 1000)
      std::snprintf(line, sizeof line, "%s\n", kRunLine.c_str());
    else if (i % 100 == 0)
      std::snprintf(line, sizeof line, "# part %d\n", i / 100);
    else if (i % 37 == 0)
      std::snprintf(line, sizeof line, "\n");
    else
      std::snprintf(line, sizeof line, "SETTING_%04d = value %04d\n", i, i);
    text += line;
  }
  return text;
}

// The lines of text, each with its line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// What one text of ZVJENV holds beyond the original: whole when it is the
// original with some modules "mod..." appended to its VZQ_RUN line and some
// lines "K<id>=v<id>" added at its end, none twice.
struct Version {
  bool whole = false;
  std::string why;  // why it is not whole
  std::set<std::string> keys, modules;
};

Version ReadVersion(const std::string& text, const std::string& original) {
  Version v;
  const std::vector<std::string> want = Lines(original), have = Lines(text);
  if (have.size() < want.size()) {
    v.why = "only " + std::to_string(have.size()) + " lines";
    return v;
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& line = have[i];
    if (want[i] != kRunLine + "\n") {
      if (line != want[i]) {
        v.why = "line " + std::to_string(i + 1) + " reads <" + line + ">";
        return v;
      }
      continue;
    }
    if (line.rfind(kRunLine, 0) != 0 || line.back() != '\n') {
      v.why = "VZQ_RUN line reads <" + line + ">";
      return v;
    }
    std::string added = line.substr(kRunLine.size(), line.size() - kRunLine.size() - 1);
    while (!added.empty()) {
      size_t next = added.find(';', 1);
      const std::string module = added.substr(1, next == std::string::npos ? next : next - 1);
      if (added[0] != ';' || module.rfind("mod", 0) != 0 || !v.modules.insert(module).second) {
        v.why = "VZQ_RUN line reads <" + line + ">";
        return v;
      }
      added = next == std::string::npos ? "" : added.substr(next);
    }
  }
  for (size_t i = want.size(); i < have.size(); ++i) {
    const std::string& line = have[i];
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    if (eq == std::string::npos || key.empty() || key[0] != 'K' ||
        line != key + "=v" + key.substr(1) + "\n" || !v.keys.insert(key).second) {
      v.why = "added line <" + line + ">";
      return v;
    }
  }
  v.whole = true;
  return v;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Forks a child that runs cmd through the shell as the leader of a process
// group of its own, so that a stuck run can be killed whole. With a gate
// (a pipe's read end) the child first closes the pipe's write end and waits
// for the end of file, which comes once every holder of that end closed it.
pid_t StartShell(const std::string& cmd, int gate = -1, int gateWriter = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (gateWriter >= 0) close(gateWriter);
    char c;
    while (gate >= 0 && read(gate, &c, 1) < 0 && errno == EINTR) {
    }
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // before a kill of the group can come
  return pid;
}

// Waits for the run until deadline: its status as the shell reports it, or
// -1 when it was still going then (it and its group are killed).
int WaitFor(pid_t pid, Clock::time_point deadline) {
  int raw = 0;
  for (;;) {
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    usleep(10000);
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

// True once the run has ended, without reaping it.
bool HasEnded(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// Starts every command at once: each child waits at a gate until the last
// one is forked, and closing the gate's write end lets them all go. Their
// statuses, as WaitFor gives them.
std::vector<int> RunTogether(const std::vector<std::string>& cmds) {
  std::vector<int> statuses(cmds.size(), -1);
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return statuses;
  std::vector<pid_t> pids;
  for (const std::string& cmd : cmds) pids.push_back(StartShell(cmd, gate[0], gate[1]));
  close(gate[0]);
  close(gate[1]);
  const Clock::time_point deadline = Clock::now() + kRunBound;
  for (size_t i = 0; i < pids.size(); ++i)
    if (pids[i] > 0) statuses[i] = WaitFor(pids[i], deadline);
  return statuses;
}

// An exclusive flock(2) on a file, as another installer run would hold it.
// O_CLOEXEC keeps it from the runs the test starts: a run that inherited the
// descriptor would share the lock instead of meeting it.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) : fd_(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) Release();
  }
  ~HeldLock() { Release(); }
  bool held() const { return fd_ >= 0; }
  void Release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class JqzinstSharedTest : public JqzinstTest {
 public:
  // Gives the server the long ZVJENV, and lets a first run alone make the
  // copy steps' folders, so that the runs at once share only ZVJENV and its
  // backups.
  void PrepareSharedServer() {
    original = LongZvjenv();
    ASSERT_TRUE(writeFile(Env(), original));
    RunResult r = RunIt({"-e", "-h", home.string(), img.string()});
    ASSERT_EQ(r.status, 0) << r.err << ErrorLines(readFile(Trace()));
    ASSERT_EQ(readFile(Env()), original);
    ASSERT_FALSE(fs::exists(Archive()));
  }

  // Starts `runs` runs at once, run i adding the setting K<round>_<i> and,
  // for every other run, the module mod<round>_<i>. Each must end 0.
  void RunRound(int round, int runs) {
    std::vector<std::string> cmds, ids;
    for (int i = 0; i < runs; ++i) {
      const std::string id = std::to_string(round) + "_" + std::to_string(i);
      std::vector<std::string> args = {"-e", "-c", "K" + id + "=v" + id};
      keys.insert("K" + id);
      if (i % 2 == 0) {
        args.insert(args.end(), {"-m", "mod" + id});
        modules.insert("mod" + id);
      }
      args.insert(args.end(), {"-h", home.string(), img.string()});
      cmds.push_back(Command(args, {"ZVJ_TRACE_FILE=" + TraceOf(id).string()}) + " >" +
                     Q((root / ("out_" + id)).string()) + " 2>&1");
      ids.push_back(id);
    }
    const std::vector<int> statuses = RunTogether(cmds);
    madeRuns += static_cast<size_t>(runs);
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string trace = readFile(TraceOf(ids[i]));
      EXPECT_EQ(statuses[i], 0) << "run " << ids[i] << ":\n" << ErrorLines(trace);
      // A .archive that another run made first is no failure.
      EXPECT_EQ(trace.find("Unable to create backup directory"), std::string::npos)
          << "run " << ids[i];
    }
  }

  // ZVJENV holds every old line, every setting and every module given so
  // far. .archive holds only whole backups, one for each run, and as each
  // run read what the run before it wrote, they hold no added setting, one,
  // two and so on, each version within the next.
  void ExpectEverythingKept() {
    const Version now = ReadVersion(readFile(Env()), original);
    EXPECT_TRUE(now.whole) << now.why;
    EXPECT_EQ(now.keys, keys);
    EXPECT_EQ(now.modules, modules);

    std::vector<Version> backups;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Archive(), ec)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.rfind("ZVJENV_", 0), 0u) << name;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << name;
      backups.push_back(ReadVersion(readFile(e.path()), original));
      EXPECT_TRUE(backups.back().whole) << name << ": " << backups.back().why;
    }
    std::sort(backups.begin(), backups.end(),
              [](const Version& a, const Version& b) { return a.keys.size() < b.keys.size(); });
    backups.push_back(now);
    std::vector<size_t> added, wanted;
    bool nested = true;
    for (size_t i = 0; i < backups.size(); ++i) {
      const Version& v = backups[i];
      added.push_back(v.keys.size());
      if (i == 0) continue;
      const Version& before = backups[i - 1];
      nested = nested &&
               std::includes(v.keys.begin(), v.keys.end(), before.keys.begin(), before.keys.end()) &&
               std::includes(v.modules.begin(), v.modules.end(), before.modules.begin(),
                             before.modules.end());
    }
    for (size_t n = 0; n <= madeRuns; ++n) wanted.push_back(n);
    EXPECT_EQ(added, wanted) << "settings added in each backup, then in ZVJENV: runs that read "
                                "the same version, or a backup too many or too few";
    EXPECT_TRUE(nested) << "a later version lost a setting or a module of an earlier one";
  }

  fs::path TraceOf(const std::string& id) const { return root / ("trace_" + id + ".log"); }

  std::string original;                // the long ZVJENV
  std::set<std::string> keys, modules;  // given by the runs so far
  size_t madeRuns = 0;
};

// Ten runs at once, three rounds in a row: the lock lets one run at a time
// read, back up and replace ZVJENV, so no setting is lost and no backup is
// cut. The lock is taken on ZVJENV itself: nothing is left beside it.
TEST_F(JqzinstSharedTest, RunsAtOnceKeepEverySettingAndWholeBackups) {
  PrepareSharedServer();
  if (HasFatalFailure()) return;
  const std::set<std::string> before = namesIn(Env().parent_path());
  for (int round = 1; round <= 3 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunRound(round, 10);
    ExpectEverythingKept();
  }
  std::set<std::string> after = before;
  after.insert(".archive");
  EXPECT_EQ(namesIn(Env().parent_path()), after);
}

// The same with ZVJENV hard-linked to a peer elsewhere, which the runs
// copy into in place: the peer stays the same file and reads the same.
TEST_F(JqzinstSharedTest, RunsAtOnceOverAHardLinkedZvjenvKeepThePeer) {
  PrepareSharedServer();
  if (HasFatalFailure()) return;
  const fs::path peer = root / "peer/ZVJENV";
  std::error_code ec;
  fs::create_directories(peer.parent_path(), ec);
  fs::create_hard_link(Env(), peer, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int round = 1; round <= 3 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunRound(round, 10);
    ExpectEverythingKept();
    EXPECT_TRUE(SameFile(Env(), peer));
    EXPECT_EQ(readFile(peer), readFile(Env()));
  }
}

// First runs at once on a server without .archive: the lock lets them take
// turns, so the first makes it and the others use it. The race between a
// run's lookup and its mkdir is ArchiveMadeByAnotherRunMeanwhile's.
TEST_F(JqzinstSharedTest, FirstRunsAtOnceShareTheNewArchive) {
  PrepareSharedServer();
  if (HasFatalFailure()) return;
  RunRound(1, 8);
  ExpectEverythingKept();
}

// How another program keeps changing ZVJENV beside the runs: change(n) is
// its n-th change, last() what it does once its burst is over.
struct BurstOfChanges {
  const char* id;
  std::function<int(const fs::path& env, int n)> change;  // 0, or -1 with errno
  std::function<void(const fs::path& env)> last;
  std::function<void(const fs::path& env)> check;  // of ZVJENV once the runs ended
};

std::ostream& operator<<(std::ostream& os, const BurstOfChanges& b) { return os << b.id; }

// The mode the chmods' burst ends with.
const unsigned kLastMode = 0604;

const BurstOfChanges kBursts[] = {
    {"Chmods",
     [](const fs::path& env, int n) { return chmod(env.c_str(), n % 2 == 0 ? 0644 : 0664); },
     // A change made between a run's last look and its rename is lost; given
     // once more when the burst is over, the last mode does not hang on that.
     [](const fs::path& env) {
       EXPECT_EQ(chmod(env.c_str(), kLastMode), 0) << std::strerror(errno);
       std::this_thread::sleep_for(std::chrono::milliseconds(100));
       EXPECT_EQ(chmod(env.c_str(), kLastMode), 0) << std::strerror(errno);
     },
     [](const fs::path& env) { EXPECT_EQ(modeBits(env), kLastMode); }},
    // Times set to now: the change time alone shows it.
    {"Touches",
     [](const fs::path& env, int) { return utimensat(AT_FDCWD, env.c_str(), nullptr, 0); },
     [](const fs::path&) {}, [](const fs::path&) {}},
};

// The burst's changes, one a millisecond, made by a thread of the test
// through ZVJENV's name from its start until kBurst after the first run
// opened ZVJENV to update it; joined when it goes, whatever failed.
class Burst {
 public:
  static constexpr std::chrono::milliseconds kBurst{1500};

  Burst(const BurstOfChanges& how, const fs::path& env)
      : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The changes are no opens: the first open is a run's.
    watching = watch_ >= 0 && inotify_add_watch(watch_, env.c_str(), IN_OPEN) >= 0;
    if (!watching) return;
    thread_ = std::thread([this, how, env] {
      const Clock::time_point bound = Clock::now() + kRunBound;
      Clock::time_point next = Clock::now(), end = bound;
      for (int n = 0; Clock::now() < end; ++n) {
        if (how.change(env, n) != 0) ++failed;
        char events[4096];
        if (end == bound && read(watch_, events, sizeof events) > 0) end = Clock::now() + kBurst;
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
      opened = end != bound;
      how.last(env);
    });
  }
  ~Burst() {
    Join();
    if (watch_ >= 0) close(watch_);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  bool watching = false;           // whether opens of ZVJENV can be seen
  std::atomic<bool> opened{false};  // whether a run opened ZVJENV during the burst
  std::atomic<int> failed{0};       // changes refused

 private:
  const int watch_;
  std::thread thread_;
};

class JqzinstBurstTest : public JqzinstSharedTest,
                         public ::testing::WithParamInterface<BurstOfChanges> {};

// Twelve runs at once beside another program that changes ZVJENV every
// millisecond, started before them and going on for a second and a half
// after the first of them opened ZVJENV to update it: every run waits the
// burst out and makes its update, none loses another's setting or the
// burst's last change, and each leaves one whole backup.
TEST_P(JqzinstBurstTest, RunsAtOnceBesideABurstOfChangesAllMakeTheirUpdate) {
  PrepareSharedServer();
  if (HasFatalFailure()) return;
  Burst burst(GetParam(), Env());
  ASSERT_TRUE(burst.watching) << std::strerror(errno);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RunRound(1, 12);
  burst.Join();
  EXPECT_TRUE(burst.opened) << "no run opened ZVJENV while the burst went on";
  EXPECT_EQ(burst.failed, 0);
  ExpectEverythingKept();
  GetParam().check(Env());
}

INSTANTIATE_TEST_SUITE_P(Rows, JqzinstBurstTest, ::testing::ValuesIn(kBursts),
                         [](const ::testing::TestParamInfo<BurstOfChanges>& info) {
                           return std::string(info.param.id);
                         });

// A run that meets the lock says so and waits, having read, backed up and
// replaced nothing yet; once the lock goes it makes its update.
TEST_F(JqzinstSharedTest, RunWaitsForALockHeldElsewhere) {
  const std::string old = readFile(Env());
  HeldLock lock(Env());
  ASSERT_TRUE(lock.held()) << std::strerror(errno);
  const std::string waiting = "Waiting for the lock on <" + Env().string() + ">";
  const Clock::time_point deadline = Clock::now() + kRunBound;
  const pid_t pid = StartShell(Command(SetA()) + " >/dev/null 2>&1");
  ASSERT_GT(pid, 0);
  bool waits = false;
  while (!waits && !HasEnded(pid) && Clock::now() < deadline) {
    waits = readFile(Trace()).find(waiting) != std::string::npos;
    if (!waits) usleep(20000);
  }
  EXPECT_TRUE(waits) << "the run did not wait for the lock";
  EXPECT_EQ(readFile(Env()), old);
  EXPECT_FALSE(fs::exists(Archive()));

  lock.Release();
  const int status = WaitFor(pid, deadline);
  const std::string trace = readFile(Trace());
  EXPECT_EQ(status, 0) << ErrorLines(trace);
  EXPECT_EQ(countOf(trace, waiting), 1);
  EXPECT_EQ(trace.find("Error: Can't lock"), std::string::npos);
  EXPECT_EQ(readFile(Env()), kNewText);
  EXPECT_EQ(Backups(), std::vector<std::string>{old});
}

// A lock that is never released ends the run after a minute as a failed
// copy, with ZVJENV untouched, no backup and no later step run.
TEST_F(JqzinstSharedTest, LockNeverReleasedEndsTheRunAfterAMinute) {
  const std::string old = readFile(Env());
  struct stat was;
  ASSERT_EQ(stat(Env().c_str(), &was), 0);
  HeldLock lock(Env());
  ASSERT_TRUE(lock.held()) << std::strerror(errno);
  const Clock::time_point start = Clock::now();
  const pid_t pid = StartShell(Command(SetA()) + " >/dev/null 2>&1");
  ASSERT_GT(pid, 0);
  const int status = WaitFor(pid, start + kRunBound);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  const std::string trace = readFile(Trace());

  EXPECT_EQ(status, 256 + RESULT_COPY_FAILED) << ErrorLines(trace);
  EXPECT_GE(took.count(), 59);
  EXPECT_NE(trace.find("Waiting for the lock on <" + Env().string() + ">"), std::string::npos);
  EXPECT_NE(trace.find("Error: Can't lock <" + Env().string() + ">"), std::string::npos)
      << ErrorLines(trace);
  EXPECT_EQ(Log(), "Calling go\nExiting with rc <-5>\n");
  EXPECT_EQ(readFile(Env()), old);
  struct stat now;
  ASSERT_EQ(stat(Env().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_FALSE(fs::exists(Archive()));
  // Row 16, after the update, has not run.
  EXPECT_EQ(readFile(home / "tables/mirdaksu/ZEVLIB/z.zev"), "image level z\n");
}

// A file bind-mounted over ZVJENV cannot be renamed over: it takes the new
// text in place, seen through both names.
TEST_F(JqzinstSharedTest, FileBindMountedOverZvjenvTakesTheNewText) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const std::string old = readFile(Env());
  const fs::path source = root / "mounted/ZVJENV";
  ASSERT_TRUE(writeFile(source, old));
  if (mount(source.c_str(), Env().c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
  Unmount unmount{Env()};

  RunResult r = RunIt(SetA());
  const std::string trace = readFile(Trace());
  EXPECT_EQ(r.status, 0) << r.err << ErrorLines(trace);
  EXPECT_EQ(readFile(Env()), kNewText);
  EXPECT_EQ(readFile(source), kNewText);
  EXPECT_TRUE(SameFile(Env(), source));
  EXPECT_EQ(Backups(), std::vector<std::string>{old});
}

// ZVJENV a link to a file on a read-only mount: the run fails as a copy
// that failed, and neither the link nor its target changes.
TEST_F(JqzinstSharedTest, LinkToAReadOnlyFileStaysALink) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
  const std::string old = readFile(Env());
  const fs::path store = root / "store", ro = root / "ro", target = ro / "ZVJENV";
  ASSERT_TRUE(writeFile((store / "ZVJENV").string(), old));
  std::error_code ec;
  fs::create_directories(ro, ec);
  if (mount(store.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount a folder here: " << std::strerror(errno);
  Unmount unmount{ro};
  if (mount("none", ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "cannot make a bind mount read-only here: " << std::strerror(errno);
  fs::remove(Env(), ec);
  fs::create_symlink(target, Env(), ec);
  ASSERT_FALSE(ec) << ec.message();

  RunResult r = RunIt(SetA());
  const std::string trace = readFile(Trace());
  EXPECT_EQ(r.status, 256 + RESULT_COPY_FAILED) << r.err << ErrorLines(trace);
  EXPECT_NE(trace.find("Error: Can't copy <"), std::string::npos) << ErrorLines(trace);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Env())));
  EXPECT_EQ(fs::read_symlink(Env(), ec), target);
  EXPECT_EQ(readFile(target), old);
}

// An access list and a user attribute of ZVJENV outlive the update, and so
// does its mode.
TEST_F(JqzinstSharedTest, ExtendedAttributesOutliveTheUpdate) {
  const uint32_t kNoId = 0xFFFFFFFFu;
  ASSERT_EQ(chmod(Env().c_str(), 0664), 0);
  // Owner rw, user 12345 rw, group r, mask rw, others r: mode 0664.
  const std::string acl = AccessListValue({{0x01, 6, kNoId},
                                           {0x02, 6, 12345},
                                           {0x04, 4, kNoId},
                                           {0x10, 6, kNoId},
                                           {0x20, 4, kNoId}});
  const std::string user = "kept across the update";
  const struct {
    const char* name;
    const std::string& value;
  } attributes[] = {{"system.posix_acl_access", acl}, {"user.vqx.test", user}};
  for (const auto& a : attributes) {
    if (setxattr(Env().c_str(), a.name, a.value.data(), a.value.size(), 0) == 0) continue;
    if (errno == ENOTSUP || errno == EOPNOTSUPP)
      GTEST_SKIP() << "the temporary folder's file system refuses " << a.name;
    FAIL() << a.name << ": " << std::strerror(errno);
  }
  const std::string aclBefore = Attribute(Env(), "system.posix_acl_access");
  const std::string userBefore = Attribute(Env(), "user.vqx.test");
  ASSERT_FALSE(aclBefore.empty());
  ASSERT_EQ(userBefore, user);
  ASSERT_EQ(modeBits(Env()), 0664u);

  RunResult r = RunIt(SetA());
  EXPECT_EQ(r.status, 0) << r.err << ErrorLines(readFile(Trace()));
  EXPECT_EQ(readFile(Env()), kNewText);
  EXPECT_EQ(Attribute(Env(), "system.posix_acl_access"), aclBefore);
  EXPECT_EQ(Attribute(Env(), "user.vqx.test"), userBefore);
  EXPECT_EQ(modeBits(Env()), 0664u);
}

// Where /proc is not mounted, the backup's file cannot be named from its
// descriptor: its private name is linked, and the run still leaves one
// whole backup of the text it replaced.
TEST_F(JqzinstSharedTest, BackupIsNamedWhereProcIsNotMounted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reads its options and memory map from /proc";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reads its options and memory map from /proc";
#endif
#endif
  if (geteuid() != 0) GTEST_SKIP() << "unmounting /proc in a mount namespace needs root";
  const RunResult probe =
      runProgram("/bin/sh", {"-c",
                             "unshare -m --propagation private /bin/sh -c "
                             "'umount -l /proc && test ! -e /proc/self/fd'"});
  if (probe.status != 0)
    GTEST_SKIP() << "cannot unmount /proc in a mount namespace here: " << probe.err;
  launcher = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              "umount -l /proc && exec \"$@\"", "sh"};
  const std::string old = readFile(Env());

  RunResult r = RunIt(SetA());
  EXPECT_EQ(r.status, 0) << r.err << ErrorLines(readFile(Trace()));
  EXPECT_EQ(readFile(Env()), kNewText);
  EXPECT_EQ(Backups(), std::vector<std::string>{old});
}

}  // namespace
