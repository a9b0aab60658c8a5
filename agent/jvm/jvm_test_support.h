// Helpers shared by the Java runtime tests: temporary folders, files, Java
// home layouts and the trace file's messages.
#ifndef AGENT_JVM_JVM_TEST_SUPPORT_H
#define AGENT_JVM_JVM_TEST_SUPPORT_H

#include <string>
#include <vector>

// A fresh folder under TMPDIR (else /tmp), removed with its contents when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// Makes `home` a Java home whose lib/sparc/client/libjvm.so links to
// `library` and whose lib/sparc/libjvm.so links to client/libjvm.so.
void makeJavaHome(const std::string& home, const std::string& library);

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

// Points the trace at `file` with the trace setting `spec` (ZVJ_TYK1).
void traceTo(const std::string& file, const char* spec);

// A modifiable copy of a text, for the char* parameters of the runtime.
class Arg {
 public:
  Arg(std::string text) : text_(std::move(text)) {}
  operator char*() { return &text_[0]; }

 private:
  std::string text_;
};

#endif  // AGENT_JVM_JVM_TEST_SUPPORT_H
