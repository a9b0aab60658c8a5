// Fuzzes the splitting of VQX_JAVA_ARGS (the input up to its first zero byte
// is the value).
//
// Properties: the value without its leading blanks is the tokens in order,
// each followed by a run of blanks (at least one between two tokens, maybe
// none after the last); no token is empty, starts or ends with a blank, or
// holds a blank followed by "-"; every token after the first begins with
// "-"; a token is accepted exactly when it begins with "-". Then a creation
// attempt with the value builds every option and stops at the missing Java
// home, leaving no VM.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "java_runtime.h"
#include "jvm_options.h"
#include "zvj.h"
#include "full_trace.h"

namespace {

void checkTokens(const std::string& value,
                 const std::vector<JavaArgToken>& tokens) {
  size_t at = value.find_first_not_of(' ');
  if (at == std::string::npos) at = value.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& text = tokens[i].text;
    if (text.empty() || text.front() == ' ' || text.back() == ' ') abort();
    if (text.find(" -") != std::string::npos) abort();
    if (tokens[i].accepted != (text.front() == '-')) abort();
    if (i > 0 && text.front() != '-') abort();
    if (value.compare(at, text.size(), text) != 0) abort();
    at += text.size();
    size_t blanks = at;
    while (at < value.size() && value[at] == ' ') ++at;
    if (i + 1 < tokens.size() && at == blanks) abort();
  }
  if (at != value.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TraceEverythingToNowhere();
  setenv("ATTRLIB", "/opt/attr", 1);
  setenv("LD_LIBRARY_PATH", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  value.resize(value.find('\0') == std::string::npos ? value.size()
                                                     : value.find('\0'));
  checkTokens(value, splitJavaArgs(value.c_str()));

  setenv("VQX_JAVA_ARGS", value.c_str(), 1);
  char home[] = "/nonexistent/java/home";
  char text[] = "x";
  if (javaRuntime.initialize(text, text, text, home, text, 60, text) != 1 ||
      javaRuntime.loaded != 0)
    abort();
  return 0;
}
