// Fuzzes the text helpers that take outside input: the key=value split of a
// "-c" setting or a ZVJENV line, the double-quote wrapping of a setting's
// value, and the shell's single-quote form, which a small decoder of its own
// reads back the way the shell does.
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "install_util.h"

namespace {

const char kWhite[] = " \t\n\v\f\r";

// Text with blanks only around `core`.
bool blanksAround(const std::string& text, const std::string& core) {
  std::string::size_type lead = text.find_first_not_of(' ');
  if (lead == std::string::npos) return core.empty();
  return text.compare(lead, core.size(), core) == 0 &&
         text.find_first_not_of(' ', lead + core.size()) == std::string::npos;
}

void checkKeyVal(const std::string& text) {
  std::string key = "old", value = "old";
  int rc = InstallUtil::get_key_val(text.c_str(), key, value);
  std::string::size_type eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    if (rc != -1 || !key.empty() || !value.empty()) abort();
    return;
  }
  if (rc != (key.empty() ? -1 : 0)) abort();
  if (!key.empty() && (key.front() == ' ' || key.back() == ' ')) abort();
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) abort();
  // Nothing but the blanks around each side is lost.
  if (!blanksAround(text.substr(0, eq), key)) abort();
  if (!blanksAround(text.substr(eq + 1), value)) abort();
}

void checkQuoteStr(const std::string& text) {
  if (!InstallUtil::quote_str(nullptr).empty()) abort();
  std::string quoted = InstallUtil::quote_str(text.c_str());
  if (text.find_first_of(kWhite) == std::string::npos) {
    if (quoted != text) abort();
  } else if (quoted != "\"" + text + "\"") {
    abort();
  }
}

// Reads one shell word made of single-quoted runs and \' escapes. False when
// the text holds anything else, or a quote is left open.
bool decodeSingleQuoted(const std::string& word, std::string& text) {
  text.clear();
  std::string::size_type i = 0;
  if (word.empty()) return false;
  while (i < word.size()) {
    if (word[i] == '\'') {
      std::string::size_type close = word.find('\'', i + 1);
      if (close == std::string::npos) return false;
      text.append(word, i + 1, close - i - 1);
      i = close + 1;
    } else if (word[i] == '\\' && i + 1 < word.size() && word[i + 1] == '\'') {
      text += '\'';
      i += 2;
    } else {
      return false;  // unquoted text the shell would act on
    }
  }
  return true;
}

void checkShellQuote(const std::string& text) {
  std::string word = InstallUtil::shell_quote(text);
  std::string back;
  if (!decodeSingleQuoted(word, back) || back != text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string text = bytes.c_str();  // a C text ends at its first zero byte
  checkKeyVal(text);
  checkQuoteStr(text);
  checkShellQuote(bytes);
  return 0;
}
