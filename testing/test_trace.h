// The framework's trace as the tests set it and read it back.
#ifndef TESTING_TEST_TRACE_H
#define TESTING_TEST_TRACE_H

#include <string>
#include <vector>

namespace vqxtest {

// How ScopedTrace sets ZVJ_TYK1: straight in the process environment, or
// through the settings layer (QSV1_PutEnv) for code that puts it there
// itself, as the installer does, so that the layer owns every text it put.
enum class TraceSetting { kEnvironment, kSettingsLayer };

// Points the trace at `file` (ZVJ_TRACE_FILE) with the trace specification
// `spec` (ZVJ_TYK1) while it lives, and puts both settings back as they were
// when it goes. Each change refreshes the flags every trace record caches.
// The trace keeps `file` open while the path stays the same: truncate it,
// never remove it, to start afresh.
class ScopedTrace {
 public:
  ScopedTrace(const std::string& file, const char* spec,
              TraceSetting setting = TraceSetting::kEnvironment);
  ~ScopedTrace();
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

  // Another specification for the rest of the scope.
  void setSpec(const char* spec);

  const std::string& path() const { return file_; }
  // The whole file as written so far.
  std::string text() const;
  // True when `part` occurs in the file.
  bool has(const std::string& part) const;

 private:
  std::string file_;
  TraceSetting setting_;
  // ZVJ_TRACE_FILE and ZVJ_TYK1 as they were, and whether they were set.
  std::string oldFile_, oldSpec_;
  bool hadFile_ = false, hadSpec_ = false;
};

// One trace line: unit, function and message (a message that spans several
// lines keeps its line ends).
struct TraceLine {
  std::string unit;
  std::string function;
  std::string message;
};

std::vector<TraceLine> readTrace(const std::string& path);
// The messages only, in order.
std::vector<std::string> traceMessages(const std::string& path);
// How many messages equal `message`.
int countMessage(const std::vector<std::string>& messages,
                 const std::string& message);
// True when `before` and then `after` appear among the messages.
bool inOrder(const std::vector<std::string>& messages,
             const std::string& before, const std::string& after);

}  // namespace vqxtest

#endif  // TESTING_TEST_TRACE_H
