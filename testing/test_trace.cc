/*
 * ScopedTrace saves ZVJ_TRACE_FILE and ZVJ_TYK1, overwrites them, and in its destructor restores
 * or unsets them, calling TYK1_Refresh after each change of the specification. readTrace splits
 * the file into records by their timestamped prefix, and the message helpers work on the list it
 * returns.
 */
#include "test_trace.h"

#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "test_files.h"
#include "zvj.h"

namespace vqxtest {

namespace {

// The value of `name`, and whether it was set at all.
bool savedSetting(const char* name, std::string* value) {
  // The value is copied out at once, because the setenv calls that follow can change what getenv
  // pointed to.
  const char* text = getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

// The settings layer takes a whole NAME=value text; the environment takes the name and the value
// apart.
void putSpec(const char* spec, TraceSetting setting) {
  if (setting == TraceSetting::kSettingsLayer)
    QSV1_PutEnv((std::string("ZVJ_TYK1=") + spec).c_str());
  else
    setenv("ZVJ_TYK1", spec, 1);
}

}  // namespace

ScopedTrace::ScopedTrace(const std::string& file, const char* traceSpec,
                         TraceSetting setting)
    : file_(file), setting_(setting) {
  // Both settings are saved before they are overwritten, so the destructor can put back the exact
  // values.
  hadFile_ = savedSetting("ZVJ_TRACE_FILE", &oldFile_);
  hadSpec_ = savedSetting("ZVJ_TYK1", &oldSpec_);
  setenv("ZVJ_TRACE_FILE", file_.c_str(), 1);
  setSpec(traceSpec);
}

ScopedTrace::~ScopedTrace() {
  if (hadFile_)
    setenv("ZVJ_TRACE_FILE", oldFile_.c_str(), 1);
  else
    unsetenv("ZVJ_TRACE_FILE");
  // The settings layer cannot take a setting away; unsetenv only drops the
  // entry, and the layer still owns the text it put.
  if (hadSpec_)
    putSpec(oldSpec_.c_str(), setting_);
  else
    unsetenv("ZVJ_TYK1");
  // The refresh runs after both settings are back, so the cached flags match the restored
  // specification.
  TYK1_Refresh();
}

void ScopedTrace::setSpec(const char* spec) {
  putSpec(spec, setting_);
  TYK1_Refresh();
}

std::string ScopedTrace::text() const { return readFile(file_); }

bool ScopedTrace::has(const std::string& part) const {
  return text().find(part) != std::string::npos;
}

std::vector<TraceLine> readTrace(const std::string& path) {
  // Groups 1 to 3 take the unit, the function name before its parenthesised number, and the rest
  // of the line as the message.
  static const std::regex prefix(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[^\]]*\] (\S+) (\S+)\(\d+\): (.*)$)");
  std::vector<TraceLine> lines;
  std::istringstream in(readFile(path));
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    // A line without the prefix continues the previous message; lines before the first record are
    // dropped.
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
  // Messages are compared whole, not searched for a part.
  return static_cast<int>(
      std::count(messages.begin(), messages.end(), message));
}

bool inOrder(const std::vector<std::string>& messages,
             const std::string& before, const std::string& after) {
  auto first = std::find(messages.begin(), messages.end(), before);
  // after is looked for only beyond the first before; with before "b" and after "a", the list a, b
  // gives false.
  return first != messages.end() &&
         std::find(first + 1, messages.end(), after) != messages.end();
}

}  // namespace vqxtest
