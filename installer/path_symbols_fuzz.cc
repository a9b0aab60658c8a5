// Fuzzes the expansion of path patterns with the four symbols defined. The
// input is up to four values (HOMEPATH, SRCPATH, BINARCH, HVNNAME) and the
// pattern, separated by zero bytes.
//
// Properties: a pattern without "${" comes out unchanged; what was in out
// before stays in front; the result does not depend on the values; and
// expanding with stand-in markers, then putting the real values in for the
// markers, gives the same text, so a value is inserted as it stands and never
// scanned again.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "installer.h"
#include "zvj.h"
#include "full_trace.h"

namespace {

const char* const kNames[4] = {"HOMEPATH", "SRCPATH", "BINARCH", "HVNNAME"};
const char kMark = '\x01';

// Defines the four symbols as init does: the two paths lose one trailing "/".
void define(Installer610& inst, const std::vector<std::string>& values) {
  inst.add_path_symbol(kNames[0], values[0].c_str());
  inst.add_path_symbol(kNames[1], values[1].c_str());
  inst.add_symbol(kNames[2], values[2].c_str());
  inst.add_symbol(kNames[3], values[3].c_str());
}

}  // namespace

VQX_FUZZ_INIT_FULL_TRACE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values = {"/opt/q/", "/img/QORB/", "sol2", "HUB"};
  std::string::size_type start = 0;
  for (int i = 0; i < 4; ++i) {
    std::string::size_type end = text.find('\0', start);
    if (end == std::string::npos) break;
    values[i] = text.substr(start, end - start);
    start = end + 1;
  }
  std::string pattern = text.substr(start);

  Installer610 real;
  define(real, values);
  std::string realValue[4];
  for (int i = 0; i < 4; ++i)
    if (real.find_symbol(kNames[i], realValue[i]) != 0) abort();

  const std::string prefix = "kept:";
  std::string out = prefix;
  int rc = real.resolve(pattern, out);
  if (rc != 0 && rc != -1) abort();
  if (out.compare(0, prefix.size(), prefix) != 0) abort();
  out.erase(0, prefix.size());
  if (pattern.find("${") == std::string::npos && (rc != 0 || out != pattern))
    abort();

  // The same pattern with each value a marker of its own: kMark, the
  // symbol's index, kMark (patterns holding kMark are left out).
  if (pattern.find(kMark) != std::string::npos) return 0;
  Installer610 marked;
  std::vector<std::string> markers;
  for (int i = 0; i < 4; ++i)
    markers.push_back(std::string(1, kMark) + char('0' + i) + kMark);
  define(marked, markers);
  std::string skeleton;
  if (marked.resolve(pattern, skeleton) != rc) abort();
  if (rc != 0) return 0;
  std::string filled;
  for (std::string::size_type i = 0; i < skeleton.size(); ++i) {
    if (skeleton[i] != kMark) {
      filled += skeleton[i];
      continue;
    }
    if (i + 2 >= skeleton.size() || skeleton[i + 2] != kMark) abort();
    int index = skeleton[i + 1] - '0';
    if (index < 0 || index > 3) abort();
    filled += realValue[index];
    i += 2;
  }
  if (filled != out) abort();
  return 0;
}
