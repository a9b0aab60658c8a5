/*
 * Filesystem helpers for the tests: a temporary folder removed with its contents, whole-file reads
 * and writes, and stat-based checks of existence, permission bits and change time.
 * changeUntilTimeMoves builds on changeTime. It repeats a caller's change until the stat change
 * time differs from one taken earlier.
 */
#include "test_files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vqxtest {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "vqxtest.XXXXXX").string();
  // mkdtemp replaces the six X's in place and creates the folder. On failure, path_ stays empty,
  // which the destructor checks.
  if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // A failure to create folders is not checked itself. It shows as a failed open and so a false
  // result.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Closing flushes first, so a failed write shows in the stream state.
  return static_cast<bool>(out);
}

std::set<std::string> namesIn(const std::string& path) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.insert(e.path().filename().string());
  return names;
}

bool pathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts.
  return lstat(path.c_str(), &st) == 0;
}

unsigned modeBits(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

struct timespec changeTime(const std::string& path) {
  struct stat st = {};
  if (stat(path.c_str(), &st) != 0) return {};
  return st.st_ctim;
}

bool changeUntilTimeMoves(const std::string& path, const struct timespec& seen,
                          const std::function<bool()>& change) {
  // Up to 100000 tries with 100 µs sleeps between them, so at least 10 s of sleeping before giving
  // up.
  for (int i = 0; i < 100000; ++i) {
    if (!change()) return false;
    const struct timespec now = changeTime(path);
    if (now.tv_sec != seen.tv_sec || now.tv_nsec != seen.tv_nsec) return true;
    usleep(100);
  }
  return false;
}

}  // namespace vqxtest
