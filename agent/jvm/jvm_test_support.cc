#include "jvm_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "zvj.h"

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/vqxjvm-XXXXXX";
  if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void makeJavaHome(const std::string& home, const std::string& library) {
  std::filesystem::create_directories(home + "/lib/sparc/client");
  std::filesystem::create_symlink(library, home + "/lib/sparc/client/libjvm.so");
  std::filesystem::create_symlink("client/libjvm.so",
                                  home + "/lib/sparc/libjvm.so");
}

std::vector<TraceLine> readTrace(const std::string& path) {
  static const std::regex prefix(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[^\]]*\] (\S+) (\S+)\(\d+\): (.*)$)");
  std::vector<TraceLine> lines;
  std::istringstream in(readFile(path));
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_match(line, match, prefix))
      lines.push_back({match[1], match[2], match[3]});
    else if (!lines.empty())
      lines.back().message += "\n" + line;
  }
  return lines;
}

std::vector<std::string> traceMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const TraceLine& line : readTrace(path)) messages.push_back(line.message);
  return messages;
}

int countMessage(const std::vector<std::string>& messages,
                 const std::string& message) {
  return static_cast<int>(
      std::count(messages.begin(), messages.end(), message));
}

bool inOrder(const std::vector<std::string>& messages,
             const std::string& before, const std::string& after) {
  auto first = std::find(messages.begin(), messages.end(), before);
  return first != messages.end() &&
         std::find(first + 1, messages.end(), after) != messages.end();
}

void traceTo(const std::string& file, const char* spec) {
  setenv("ZVJ_TRACE_FILE", file.c_str(), 1);
  setenv("ZVJ_TYK1", spec, 1);
  TYK1_Refresh();
}
