// Extended attributes carried from a file to the file that replaces it.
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

int copy_attributes(int from, int fd) {
  std::string list;
  if (read_item(list, [from](char* b, std::size_t n) {
        return ::flistxattr(from, b, n);
      }) != 0) {
    if (!none_offered(errno)) return -1;
    list.clear();
  }
  std::set<std::string> wanted = split_names(list);
  std::string have;
  if (read_item(have, [fd](char* b, std::size_t n) {
        return ::flistxattr(fd, b, n);
      }) != 0) {
    if (!none_offered(errno)) return -1;
    if (!wanted.empty()) return -1;
    have.clear();
  }
  for (const std::string& name : split_names(have)) {
    if (wanted.count(name) != 0) continue;
    if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return -1;
  }
  for (const std::string& name : wanted) {
    const char* key = name.c_str();
    std::string value, current;
    if (read_item(value, [from, key](char* b, std::size_t n) {
          return ::fgetxattr(from, key, b, n);
        }) != 0) {
      // Taken away since the list was read: nothing to carry.
      if (errno == ENODATA) continue;
      return -1;
    }
    if (read_item(current, [fd, key](char* b, std::size_t n) {
          return ::fgetxattr(fd, key, b, n);
        }) == 0 &&
        current == value)
      continue;
    if (::fsetxattr(fd, key, value.data(), value.size(), 0) != 0) return -1;
  }
  return 0;
}
