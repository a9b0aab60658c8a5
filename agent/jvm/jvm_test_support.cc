/*
 * Fixture start that gives each test its own trace.log in a temporary folder, reads and truncates
 * that trace, and builds Java homes out of symbolic links.
 */
#include "jvm_test_support.h"

#include <filesystem>

const char kLogPath[] = "/opt/quorla/logs/hub_zq_tyk1java_5f0a1b2c-01.log";

void TracedJvmTest::SetUp() {
  ASSERT_FALSE(tmp_.path().empty());
  trace_ = tmp_ / "trace.log";
  traced_.emplace(trace_, "ALL");
}

std::vector<std::string> TracedJvmTest::messages() const {
  return vqxtest::traceMessages(trace_);
}

void TracedJvmTest::clearTrace() const { vqxtest::writeFile(trace_, ""); }

void makeJavaHome(const std::string& home, const std::string& library) {
  std::filesystem::create_directories(home + "/lib/sparc/client");
  std::filesystem::create_symlink(library, home + "/lib/sparc/client/libjvm.so");
  // A relative target, so lib/sparc/libjvm.so resolves through lib/sparc/client.
  std::filesystem::create_symlink("client/libjvm.so",
                                  home + "/lib/sparc/libjvm.so");
}
