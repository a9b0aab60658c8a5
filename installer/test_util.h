// Small helpers for the installer's tests: a temporary folder,
// whole-file reads and writes, and a capture of the trace.
#ifndef INSTALLER_TEST_UTIL_H
#define INSTALLER_TEST_UTIL_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zvj.h"

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zj9testXXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? std::string(made) : std::string();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

inline bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_bits(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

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
  std::string text() const { return read_file(file_); }
  bool has(const std::string& message) const {
    return text().find(message) != std::string::npos;
  }

 private:
  std::string file_;
};

#endif  // INSTALLER_TEST_UTIL_H
