#include "agent_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Settings of the agent and the framework that a run gets only from `env`.
bool agentSetting(const std::string& name) {
  static const char* const prefixes[] = {"VQX_", "ZVJ_", "QJM_"};
  for (const char* prefix : prefixes)
    if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  return name == "QUORLA_HOME" || name == "ATTRLIB" ||
         name == "VEXRA_HOSTNAME" || name == "KEYFILE_DIR" ||
         name == "LD_LIBRARY_PATH";
}

}  // namespace

RunResult runProgram(const std::string& program, const char* argv0,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!agentSetting(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  std::vector<std::string> argText;
  if (argv0) {
    argText.push_back(argv0);
    argText.insert(argText.end(), args.begin(), args.end());
  }
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  RunResult result = {-1, ""};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buffer[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    struct pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) == 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, n);
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status)
                                    : 128 + WTERMSIG(status);
  return result;
}

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

std::vector<std::string> linesStarting(const std::string& out,
                                       const std::string& start) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.compare(0, start.size(), start) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

AgentRun::AgentRun(std::string program) : program_(std::move(program)) {
  mkdir(attrDir().c_str(), 0755);
  env = {{"VQX_PRODUCT", "VQXP"},
         {"QUORLA_HOME", dir.path() + "/home"},
         {"VQX_CLASSPATH", dir.path() + "/classes"},
         {"VQX_JAVA_HOME", dir.path() + "/java"},
         {"ATTRLIB", attrDir()},
         {"ZVJ_TYK1", "ALL"},
         {"ZVJ_TRACE_FILE", dir.path() + "/trace.log"},
         {"QJM_SCRIPT", dir.path() + "/script"}};
  script("");
}

void AgentRun::attr(const std::string& code, const std::string& text) const {
  writeFile(attrDir() + "/" + code + ".atr", text);
}

void AgentRun::script(const std::string& text) const {
  writeFile(dir.path() + "/script", text);
}

void AgentRun::clearTrace() const { writeFile(dir.path() + "/trace.log", ""); }

RunResult AgentRun::run(const char* argv0,
                        const std::vector<std::string>& args) const {
  return runProgram(program_, argv0, args, env);
}

std::string tracedZvjFilePath(const std::string& trace) {
  static const std::string key = "ZVJ file path=(";
  size_t at = trace.find(key);
  if (at == std::string::npos) return "<none>";
  at += key.size();
  return trace.substr(at, trace.find(")\n", at) - at);
}
