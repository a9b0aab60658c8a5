// Fuzzes the installer's option scanner on argument lists made from the
// input (words separated by zero bytes), scanned the way main does: until 0
// or '?'. Each word is a heap block of its own size and argv has no entry past
// argc, so any read outside them is caught.
//
// Properties: the scan ends within argc calls; every result is a letter of
// the option string or '?'; optind never passes argc; optarg is set exactly
// for the letters that take an argument, and is then the rest of the option's
// word or the whole next word.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "get_opt.h"

namespace {

const char kOptions[] = "c:efh:m:o:sv:V";

bool takesArgument(char letter) {
  const char* entry = strchr(kOptions, letter);
  return entry != nullptr && entry[1] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"jqzinst"};
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string::size_type start = 0;
  while (start <= text.size() && words.size() < 64) {
    std::string::size_type end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  int argc = static_cast<int>(words.size());
  char** argv = new char*[argc];
  for (int i = 0; i < argc; ++i) {
    argv[i] = new char[words[i].size() + 1];
    memcpy(argv[i], words[i].c_str(), words[i].size() + 1);
  }

  GetOpt scan(argc, argv, kOptions);
  int calls = 0;
  for (;;) {
    int before = scan.optind;
    char letter = scan.next();
    if (++calls > argc) abort();  // each option takes at least one word
    if (scan.optind < before || scan.optind > argc) abort();
    if (letter == 0) {
      if (scan.optarg != nullptr) abort();
      // The options end at the end, at an operand, or past a "--" word.
      bool atEnd = scan.optind == argc;
      bool atOperand = !atEnd && argv[scan.optind][0] != '-';
      bool pastDashes = scan.optind == before + 1 &&
                        strncmp(argv[before], "--", 2) == 0;
      if (!atEnd && !atOperand && !pastDashes) abort();
      break;
    }
    if (letter == '?') break;
    if (letter == ':' || strchr(kOptions, letter) == nullptr) abort();
    const char* word = argv[before];
    if (word[0] != '-' || word[1] != letter) abort();
    if (!takesArgument(letter)) {
      if (scan.optarg != nullptr || scan.optind != before + 1) abort();
    } else if (word[2] != '\0') {
      if (scan.optarg != word + 2 || scan.optind != before + 1) abort();
    } else if (scan.optind != before + 2 || scan.optarg != argv[before + 1]) {
      abort();
    }
  }

  for (int i = 0; i < argc; ++i) delete[] argv[i];
  delete[] argv;
  return 0;
}
