// Extended attributes read from a file and given to the file that replaces
// it.
#include "file_attributes.h"

#include <errno.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <set>
#include <string>
#include <vector>

namespace {

bool none_offered(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Reads a list or a value through get(buffer, size), which works as
// listxattr or getxattr does, growing the buffer while the item grows.
// 0, or -1 with errno.
template <typename Get>
int read_item(std::string& out, Get get) {
  for (;;) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) return -1;
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    ssize_t got = get(buf.data(), buf.size());
    if (got >= 0) {
      out.assign(buf.data(), static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
}

// The names of a list as listxattr gives it: each ends with a NUL.
std::set<std::string> split_names(const std::string& list) {
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) names.insert(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

}  // namespace

int read_attributes(int fd, FileAttributes& attributes) {
  attributes.clear();
  std::string list;
  if (read_item(list, [fd](char* b, std::size_t n) {
        return ::flistxattr(fd, b, n);
      }) != 0)
    return none_offered(errno) ? 0 : -1;
  for (const std::string& name : split_names(list)) {
    const char* key = name.c_str();
    std::string value;
    if (read_item(value, [fd, key](char* b, std::size_t n) {
          return ::fgetxattr(fd, key, b, n);
        }) == 0)
      attributes[name] = value;
    else if (errno != ENODATA)  // else taken away since the list was read
      return -1;
  }
  return 0;
}

int give_attributes(int fd, const FileAttributes& wanted) {
  FileAttributes have;
  if (read_attributes(fd, have) != 0) return -1;
  for (const auto& kv : have) {
    if (wanted.count(kv.first) != 0) continue;
    if (::fremovexattr(fd, kv.first.c_str()) != 0 && errno != ENODATA)
      return -1;
  }
  for (const auto& kv : wanted) {
    auto held = have.find(kv.first);
    if (held != have.end() && held->second == kv.second) continue;
    if (::fsetxattr(fd, kv.first.c_str(), kv.second.data(), kv.second.size(),
                    0) != 0)
      return -1;
  }
  return 0;
}
