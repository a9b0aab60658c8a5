// Fuzzes the trace specification: any text gives flags, and a trailing NONE
// never changes what a non-empty specification gives.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "zvj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string spec(reinterpret_cast<const char*>(data), size);
  spec = spec.c_str();  // the setting ends at its first zero byte
  const char* units[] = {"zj9inst", "VQXAGENT", ""};
  bool hasWord = spec.find_first_not_of(" \t") != std::string::npos;
  for (const char* unit : units) {
    unsigned flags = TYK1_ParseSpec(spec.c_str(), unit);
    if (!hasWord && flags != TYK1_ERROR) abort();
    if (hasWord && TYK1_ParseSpec((spec + " NONE").c_str(), unit) != flags) abort();
  }
  return 0;
}
