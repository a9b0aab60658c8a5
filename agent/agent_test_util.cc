#include "agent_test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vqxagent-XXXXXX").string();
  if (!mkdtemp(&pattern[0])) abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name,
                           const std::string& text) const {
  std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary);
  out << text;
  return full;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
