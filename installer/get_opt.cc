#include "get_opt.h"

#include <cstring>

GetOpt::GetOpt(int argc_, char** argv_, const char* optstring_)
    : optarg(nullptr), optind(1), argc(argc_), argv(argv_),
      optstring(optstring_) {}

char GetOpt::next() {
  optarg = nullptr;
  if (optind >= argc) return 0;
  const char* word = argv[optind];
  if (word[0] != '-') return 0;  // the first operand; optind stays on it
  if (word[1] == '-') {          // "--..." ends the options and is skipped
    ++optind;
    return 0;
  }
  // A lone "-" has no letter, and ':' only marks arguments: neither is an
  // option (strchr would find the terminator or the marker).
  char letter = word[1];
  const char* entry =
      (letter == '\0' || letter == ':') ? nullptr : std::strchr(optstring, letter);
  if (entry == nullptr) return '?';
  if (entry[1] == ':') {
    if (word[2] != '\0') {
      optarg = const_cast<char*>(word + 2);
    } else {
      ++optind;
      if (optind >= argc) return '?';
      optarg = argv[optind];
    }
  }
  ++optind;
  return letter;
}
