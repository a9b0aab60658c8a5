// The framework's trace as the tests set it and read it back.
#ifndef TESTING_TEST_TRACE_H
#define TESTING_TEST_TRACE_H

#include <string>
#include <vector>

namespace vqxtest {

// Points the trace at `file` with the trace setting `spec` (ZVJ_TYK1).
void traceTo(const std::string& file, const char* spec);
// Takes both settings away again: the trace goes back to its default.
void traceOff();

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
