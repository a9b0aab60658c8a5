// What the Java runtime tests share: the fixture start with its traced
// temporary folder, and Java home layouts.
#ifndef AGENT_JVM_JVM_TEST_SUPPORT_H
#define AGENT_JVM_JVM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_trace.h"

// A Java trace-log path of the form the loader makes.
extern const char kLogPath[];

// A test with a temporary folder whose trace.log gets the whole trace.
class TracedJvmTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Another trace specification for the rest of the test.
  void setTraceSpec(const char* traceSpec) { traced_->setSpec(traceSpec); }
  std::vector<std::string> messages() const;
  // Truncated, not removed: the trace keeps its file open.
  void clearTrace() const;

  vqxtest::TempDir tmp_;
  std::string trace_;
  std::optional<vqxtest::ScopedTrace> traced_;
};

// Makes `home` a Java home whose lib/sparc/client/libjvm.so links to
// `library` and whose lib/sparc/libjvm.so links to client/libjvm.so.
void makeJavaHome(const std::string& home, const std::string& library);

#endif  // AGENT_JVM_JVM_TEST_SUPPORT_H
