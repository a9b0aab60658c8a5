// System calls of a traced process tree, for tests that must meet a program
// at a chosen moment: stop it at a call and act while it stands still, make
// one call fail as a faulty file system would, or kill the whole tree just
// before a call. Built on ptrace(2); failing a call needs x86-64.
#ifndef TESTING_TEST_SYSCALLS_H
#define TESTING_TEST_SYSCALLS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vqxtest {

// One system call of a traced process, met at its entry.
struct SyscallEntry {
  pid_t pid = 0;
  unsigned long long nr = 0;
  unsigned long long args[6] = {};
};

// What becomes of a call met at its entry.
struct SyscallVerdict {
  enum Kind { kGoOn, kFail, kKill };
  Kind kind = kGoOn;
  int error = 0;  // kFail: the call is not made and gives -1 with this errno

  static SyscallVerdict GoOn() { return {}; }
  static SyscallVerdict Fail(int error) { return {kFail, error}; }
  static SyscallVerdict Kill() { return {kKill, 0}; }
};

typedef std::function<SyscallVerdict(const SyscallEntry& call)> SyscallWatch;

enum class TraceEnd { kFinished, kKilled, kUntraceable };

// Runs body in a forked child (its result is the exit status), traced with
// every process it starts, and hands watch each system call of the tree at
// its entry while that process stands stopped. kFinished with the child's
// exit status in *status when it ended by itself; kKilled when a verdict
// killed the tree; kUntraceable when this system lets no process trace its
// child, or a call cannot be failed on this machine.
TraceEnd TraceTree(const std::function<int()>& body, const SyscallWatch& watch,
                   int* status);

// TraceTree of the shell command line cmd, run by /bin/sh -c.
TraceEnd TraceShell(const std::string& cmd, const SyscallWatch& watch,
                    int* status);

// The paths that a call naming files (open, openat, creat, mkdir, mkdirat,
// link, linkat, rename, renameat, renameat2, unlink, unlinkat, symlink,
// symlinkat, access, faccessat, faccessat2) was given, as the traced process passed them; empty for any
// other call.
std::vector<std::string> SyscallPaths(const SyscallEntry& call);

// The path that the traced process's descriptor fd stands for; empty when
// it has no such descriptor.
std::string TraceeFdPath(pid_t pid, long long fd);

// The access mode (O_RDONLY, O_WRONLY or O_RDWR) of that descriptor; -1
// when it has no such descriptor.
int TraceeFdAccess(pid_t pid, long long fd);

}  // namespace vqxtest

#endif  // TESTING_TEST_SYSCALLS_H
