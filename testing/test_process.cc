#include "test_process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace vqxtest {
namespace {

using Clock = std::chrono::steady_clock;

// Pointers into `texts`, ended by a null pointer, as exec wants them.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Forks and execs; the child's stdout and stderr go to the given pipe ends
// (or stay as they are for -1). Everything exec needs is made before the
// fork, so that the child makes only async-signal-safe calls.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
            const RunOptions& options, int outFd, int errFd) {
  std::vector<std::string> argText;
  if (!options.noArgv) {
    argText.push_back(options.argv0 ? *options.argv0 : exe);
    argText.insert(argText.end(), args.begin(), args.end());
  }
  std::vector<char*> argv = pointersTo(argText);
  std::vector<std::string> envText;
  if (options.environment) envText = *options.environment;
  std::vector<char*> envp = pointersTo(envText);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (outFd >= 0) dup2(outFd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    if (options.environment)
      execve(exe.c_str(), argv.data(), envp.data());
    else
      execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - Clock::now())
                  .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `pid` to end until `deadline`; true with its raw status when it
// ended.
bool reapBy(pid_t pid, Clock::time_point deadline, int* raw) {
  for (;;) {
    pid_t r = waitpid(pid, raw, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    usleep(10000);
  }
}

// Reads the pipes into `sinks` until all are closed, or until `deadline`;
// true when all were closed. A pipe is closed at its end of file; an entry
// whose descriptor is -1 is not read.
bool drainBy(pollfd fds[2], std::string* sinks[2], Clock::time_point deadline) {
  for (;;) {
    int open = 0;
    for (int i = 0; i < 2; ++i) open += fds[i].fd >= 0;
    if (open == 0) return true;
    int ready = poll(fds, 2, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
}

// The end of a long output, which is where a stuck program shows why.
std::string lastPart(const std::string& text) {
  const size_t kShown = 4000;
  if (text.size() <= kShown) return text;
  return "[" + std::to_string(text.size() - kShown) +
         " bytes before left out]" + text.substr(text.size() - kShown);
}

}  // namespace

RunResult runProgram(const std::string& exe,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  RunResult run;
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (!options.keepErr && pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(options.seconds);
  pid_t pid = spawn(exe, args, options, out[1], err[1]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int raw = 0;
  if (pid > 0) {
    bool ended = drainBy(fds, sinks, deadline) && reapBy(pid, deadline, &raw);
    if (!ended) {
      kill(pid, SIGKILL);
      run.timedOut = true;
      // What it wrote before the kill is still in the pipes.
      drainBy(fds, sinks, Clock::now() + std::chrono::seconds(1));
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (pid > 0 && !run.timedOut) run.status = statusOf(raw);
  if (run.timedOut)
    ADD_FAILURE() << exe << " still ran after " << options.seconds
                  << " s and was killed; it printed\n"
                  << "--- standard output ---\n" << lastPart(run.out)
                  << "\n--- standard error ---\n" << lastPart(run.err);
  return run;
}

RunningProgram::RunningProgram(const std::string& exe,
                               const std::vector<std::string>& args) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = spawn(exe, args, RunOptions(), -1, err[1]);
  close(err[1]);
  errFd_ = err[0];
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0) close(errFd_);
}

std::string RunningProgram::readErrLine(int seconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (pending_.find('\n') == std::string::npos && errFd_ >= 0) {
    int left = millisecondsLeft(deadline);
    pollfd fd = {errFd_, POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, left) <= 0) return std::string();
    char buf[4096];
    ssize_t n = read(errFd_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  size_t nl = pending_.find('\n');
  if (nl == std::string::npos) return std::string();
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return line;
}

void RunningProgram::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int RunningProgram::wait(int seconds) {
  int raw = 0;
  if (pid_ <= 0 ||
      !reapBy(pid_, Clock::now() + std::chrono::seconds(seconds), &raw))
    return -1;
  pid_ = -1;
  return statusOf(raw);
}

}  // namespace vqxtest
