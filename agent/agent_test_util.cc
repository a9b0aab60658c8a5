/*
 * Sets up and runs the agent program in a temporary folder for tests, and picks pieces out of what
 * it leaves. The constructor creates the attribute folder, fills `env` with the run's settings and
 * writes an empty script; attr, script and clearTrace rewrite files there between runs. run drops
 * each inherited agent or framework setting from this process's environment, so that only `env`
 * supplies them.
 */
#include "agent_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Settings of the agent and the framework that a run gets only from `env`.
bool agentSetting(const std::string& name) {
  // A name is a setting when it starts with any of these prefixes, as "ZVJ_TRACE_FILE" does with
  // "ZVJ_".
  static const char* const prefixes[] = {"VQX_", "ZVJ_", "QJM_"};
  for (const char* prefix : prefixes)
    if (name.compare(0, strlen(prefix), prefix) == 0) return true;
  return name == "QUORLA_HOME" || name == "ATTRLIB" ||
         name == "VEXRA_HOSTNAME" || name == "KEYFILE_DIR" ||
         name == "LD_LIBRARY_PATH";
}

}  // namespace

std::vector<std::string> linesStarting(const std::string& out,
                                       const std::string& start) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    // A trailing line end adds no empty line: for "a\n", `end` is 1, `at` becomes 2 and the loop
    // stops.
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
  vqxtest::writeFile(attrDir() + "/" + code + ".atr", text);
}

void AgentRun::script(const std::string& text) const {
  vqxtest::writeFile(dir.path() + "/script", text);
}

void AgentRun::clearTrace() const {
  vqxtest::writeFile(dir.path() + "/trace.log", "");
}

vqxtest::RunResult AgentRun::run(const char* argv0,
                                 const std::vector<std::string>& args) const {
  vqxtest::RunOptions options;
  if (argv0)
    options.argv0 = argv0;
  else
    options.noArgv = true;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name is the text before the first "="; an entry without one is taken whole.
    if (!agentSetting(entry.substr(0, entry.find('='))))
      environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  options.environment = environment;
  options.keepErr = true;
  options.seconds = 120;
  return vqxtest::runProgram(program_, args, options);
}

std::string tracedZvjFilePath(const std::string& trace) {
  static const std::string key = "ZVJ file path=(";
  size_t at = trace.find(key);
  if (at == std::string::npos) return "<none>";
  at += key.size();
  // Without a ")" followed by a line end, find gives npos and the rest of the trace is returned.
  return trace.substr(at, trace.find(")\n", at) - at);
}
