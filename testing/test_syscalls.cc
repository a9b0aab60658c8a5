// System calls of a traced process tree: stops, failed calls and kills.
#include "test_syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace vqxtest {

namespace {

// The text at addr in pid's memory, up to its NUL, at most 4096 bytes.
std::string TraceeString(pid_t pid, unsigned long long addr) {
  // The tracee's memory is read one machine word at a time, so the length of text doubles as the
  // offset of the next word from addr; with 8-byte words, 512 reads reach the 4096 cap exactly.
  std::string text;
  while (text.size() < 4096) {
    // PEEKDATA returns the word itself, so -1 can be real data; only errno set by the call marks a
    // failed read, which is why it is cleared before each one.
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(addr + text.size()),
                       nullptr);
    // An unreadable address ends the text with whatever was read so far, which may be empty.
    if (errno != 0) break;
    // The word's bytes lie in the same order as in the tracee's memory, so they are appended as
    // they stand up to the first NUL.
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (std::size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') return text;
      text += bytes[i];
    }
  }
  return text;
}

// Makes the call at whose entry pid stands not run; its exit is then given
// the error (FinishFailedCall). False where that cannot be done here.
bool SkipCall(pid_t pid) {
#if defined(__x86_64__)
  // At a syscall entry stop, an orig_rax of -1 makes the kernel treat the call as an unknown
  // number and not run it; the exit stop still follows, and FinishFailedCall then replaces its
  // result.
  return ptrace(PTRACE_POKEUSER, pid, offsetof(struct user, regs.orig_rax), -1L) == 0;
#else
  (void)pid;
  // On other machines this returns false, which TraceTree turns into kUntraceable.
  return false;
#endif
}

void FinishFailedCall(pid_t pid, int error) {
#if defined(__x86_64__)
  // The return register holds the negated errno, which the C library turns into -1 and errno; for
  // EACCES (13), rax becomes -13.
  ptrace(PTRACE_POKEUSER, pid, offsetof(struct user, regs.rax), static_cast<long>(-error));
#else
  (void)pid;
  (void)error;
#endif
}

}  // namespace

TraceEnd TraceTree(const std::function<int()>& body, const SyscallWatch& watch, int* status) {
  pid_t child = fork();
  if (child < 0) return TraceEnd::kUntraceable;
  if (child == 0) {
    // Its own process group lets killAll reach every descendant that stays in the group with a
    // single kill(-child).
    setpgid(0, 0);
    // If tracing is refused, the child exits instead of stopping, and the parent's check below
    // returns kUntraceable.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    // The stop holds the child still until the options are set, so no call of body escapes the
    // trace.
    raise(SIGSTOP);
    // An exit status keeps only 8 bits; a body result of 300 becomes 44.
    _exit(body() & 0xff);
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) return TraceEnd::kUntraceable;
  // TRACESYSGOOD marks syscall stops as SIGTRAP|0x80, apart from real SIGTRAPs; the fork, vfork
  // and clone options make each new process a tracee; EXITKILL kills the tracees if this tracer
  // dies.
  long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                 PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0 ||
      ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) {
    // The stopped child is killed and reaped, so no child is left behind.
    kill(child, SIGKILL);
    waitpid(child, &st, 0);
    return TraceEnd::kUntraceable;
  }
  // This stays kKilled unless the first child exits normally before any kill, so a death by a
  // signal is also reported as kKilled.
  TraceEnd end = TraceEnd::kKilled;
  bool killed = false;
  // Every pid that has stopped, so killAll also reaches tracees that left the process group.
  std::set<pid_t> seen = {child};
  std::map<pid_t, int> failing;  // processes inside a call made to fail
  auto killAll = [&]() {
    killed = true;
    kill(-child, SIGKILL);
    for (pid_t p : seen) kill(p, SIGKILL);
  };
  for (;;) {
    // __WALL also waits for clone-made threads; -1 takes any child or tracee.
    pid_t pid = waitpid(-1, &st, __WALL);
    // Waiting until ECHILD is also how every tracee gets reaped.
    if (pid < 0) break;  // no tracee and no child left
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      if (pid == child && WIFEXITED(st) && !killed) {
        end = TraceEnd::kFinished;
        *status = WEXITSTATUS(st);
      }
      continue;
    }
    if (!WIFSTOPPED(st)) continue;
    // A new tracee first shows up here as a stop, so it is recorded before anything else.
    seen.insert(pid);
    int sig = WSTOPSIG(st);
    int inject = 0;
    // After killAll, syscall stops are only resumed, never judged.
    if (sig == (SIGTRAP | 0x80) && !killed) {
      __ptrace_syscall_info info = {};
      // The call returns the size of the data it filled; zero or less leaves nothing to judge by.
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
        // Nothing to judge by: go on.
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        // This exit belongs to the call that SkipCall kept from running; its result is overwritten
        // with the chosen error.
        auto it = failing.find(pid);
        if (it != failing.end()) {
          FinishFailedCall(pid, it->second);
          failing.erase(it);
        }
      } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        SyscallEntry call;
        call.pid = pid;
        call.nr = info.entry.nr;
        for (int i = 0; i < 6; ++i) call.args[i] = info.entry.args[i];
        const SyscallVerdict verdict = watch(call);
        if (verdict.kind == SyscallVerdict::kFail) {
          if (SkipCall(pid)) {
            // The error is kept per pid, because the next stop of that process is the exit of the
            // same call.
            failing[pid] = verdict.error;
          } else {
            end = TraceEnd::kUntraceable;
            killAll();
            // The tracee is not resumed; it stays stopped until the SIGKILL ends it.
            continue;
          }
        } else if (verdict.kind == SyscallVerdict::kKill) {
          killAll();
          continue;  // a tracee left stopped dies of the kill all the same
        }
      }
    } else if ((st >> 16) == 0 && sig != SIGSTOP && sig != (SIGTRAP | 0x80)) {
      inject = sig;  // a signal of the program's own, passed on
    }
    // Resumes to the next syscall stop, delivering inject when it is nonzero.
    ptrace(PTRACE_SYSCALL, pid, nullptr, inject);
  }
  return end;
}

TraceEnd TraceShell(const std::string& cmd, const SyscallWatch& watch, int* status) {
  return TraceTree(
      [&cmd]() {
        // execl returns only when it fails, and 127 then becomes the exit status.
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        return 127;
      },
      watch, status);
}

std::vector<std::string> SyscallPaths(const SyscallEntry& call) {
  std::vector<int> at;  // the numbers of the arguments that are paths
  switch (call.nr) {
#ifdef SYS_open
    // These older calls exist only where the architecture defines SYS_open.
    case SYS_open:
    case SYS_creat:
    case SYS_mkdir:
    case SYS_unlink:
    case SYS_access:
      at = {0};
      break;
    case SYS_link:
    case SYS_rename:
    case SYS_symlink:
      at = {0, 1};
      break;
#endif
    // The at-calls take a directory descriptor first, so the path is argument 1; a relative path
    // is returned as given, not joined with that directory.
    case SYS_openat:
    case SYS_mkdirat:
    case SYS_unlinkat:
    case SYS_faccessat:
#ifdef SYS_faccessat2
    case SYS_faccessat2:
#endif
      at = {1};
      break;
    case SYS_linkat:
    case SYS_renameat:
#ifdef SYS_renameat2
    case SYS_renameat2:
#endif
      // The old and new paths follow their own directory descriptors: arguments 1 and 3.
      at = {1, 3};
      break;
    case SYS_symlinkat:
      // symlinkat takes the target, a directory descriptor and then the link path.
      at = {0, 2};
      break;
    default:
      break;
  }
  std::vector<std::string> paths;
  // Each path is read from the tracee's memory while it stands stopped at the call's entry.
  for (int i : at) paths.push_back(TraceeString(call.pid, call.args[i]));
  return paths;
}

std::string TraceeFdPath(pid_t pid, long long fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%lld", static_cast<int>(pid), fd);
  char target[4096];
  // readlink adds no NUL, so n bounds the string; a target of 4096 bytes or more comes back cut.
  ssize_t n = readlink(link, target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

int TraceeFdAccess(pid_t pid, long long fd) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/fdinfo/%lld", static_cast<int>(pid), fd);
  std::ifstream info(name);
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      // The flags field is written in octal; for 0100002, masking with O_ACCMODE leaves 2, which
      // is O_RDWR.
      return static_cast<int>(std::stol(octal, nullptr, 8)) & O_ACCMODE;
    }
  }
  // A missing fdinfo file or a file without a flags field gives -1.
  return -1;
}

}  // namespace vqxtest
