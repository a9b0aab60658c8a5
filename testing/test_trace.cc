#include "test_trace.h"

#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "test_files.h"
#include "zvj.h"

namespace vqxtest {

void traceTo(const std::string& file, const char* spec) {
  setenv("ZVJ_TRACE_FILE", file.c_str(), 1);
  setenv("ZVJ_TYK1", spec, 1);
  TYK1_Refresh();
}

void traceOff() {
  unsetenv("ZVJ_TRACE_FILE");
  unsetenv("ZVJ_TYK1");
  TYK1_Refresh();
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

}  // namespace vqxtest
