// The installer's tests' capture of its trace.
#ifndef INSTALLER_TEST_UTIL_H
#define INSTALLER_TEST_UTIL_H

#include <stdlib.h>

#include <string>

#include "test_files.h"
#include "zvj.h"

// Sends every installer trace line to a file while it lives. ZVJ_TYK1 goes
// through QSV1_PutEnv, as the seeding step sets it the same way, so that the
// settings library keeps owning every text it put.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& file) : file_(file) {
    setenv("ZVJ_TRACE_FILE", file_.c_str(), 1);
    QSV1_PutEnv("ZVJ_TYK1=ERROR (UNIT:zj9 ALL)");
    TYK1_Refresh();
  }
  ~TraceCapture() {
    unsetenv("ZVJ_TRACE_FILE");
    QSV1_PutEnv("ZVJ_TYK1=");
    TYK1_Refresh();
  }
  std::string text() const { return vqxtest::readFile(file_); }
  bool has(const std::string& message) const {
    return text().find(message) != std::string::npos;
  }

 private:
  std::string file_;
};

#endif  // INSTALLER_TEST_UTIL_H
