// The option table the agent's VM is created with: the agent's system
// properties, the options of VQX_JAVA_ARGS and the fixed VM options, in the
// order the VM receives them.
#ifndef AGENT_JVM_JVM_OPTIONS_H
#define AGENT_JVM_JVM_OPTIONS_H

#include <jni.h>

#include <string>
#include <vector>

#include "zvj_trace.h"

// What one creation attempt is made from: the arguments of run or
// initialize, which stay the caller's.
struct VmSettings {
  const char* quorlaHome;
  const char* productCode;
  const char* javaClassPath;
  const char* javaHome;
  const char* zvjTyk1;
  int interval;
  const char* hvnName;
};

// Room in the VM's option table; the last two places always hold the fixed
// VM options.
constexpr int kOptionTableSize = 26;

// The option table of one creation attempt; owns its option strings. Every
// entry and every failure is traced at `trace`, the levels of the function
// that makes the attempt.
class OptionTable {
 public:
  explicit OptionTable(const AgentLevels& trace);
  ~OptionTable();
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // Takes `text` (null: allocation failed, already traced) as the next entry
  // and traces it. False when there is no text.
  bool add(char* text);

  // Places left for user options, keeping room for the fixed VM options.
  int userRoom() const;

  int count() const { return count_; }
  JavaVMOption* entries() { return entries_; }
  const AgentLevels& trace() const { return trace_; }

 private:
  AgentLevels trace_;
  JavaVMOption entries_[kOptionTableSize];
  int count_ = 0;
};

// Builds every option of the VM in its order from `settings`, the Java
// trace-log path `javaTraceFile` (null: none) and the settings KEYFILE_DIR,
// ATTRLIB and VQX_JAVA_ARGS. False when the attempt fails: ATTRLIB is unset
// or a text cannot be allocated.
bool buildOptions(OptionTable* table, const VmSettings& settings,
                  const char* javaTraceFile);

// One token of a VQX_JAVA_ARGS value; accepted when it begins with "-".
struct JavaArgToken {
  std::string text;
  bool accepted;
};

// Splits a VQX_JAVA_ARGS value (null: none) into its tokens, in order:
// leading blanks are skipped, a token ends at a blank followed by "-", and
// its trailing blanks are removed. Only the space is a blank.
std::vector<JavaArgToken> splitJavaArgs(const char* value);

#endif  // AGENT_JVM_JVM_OPTIONS_H
