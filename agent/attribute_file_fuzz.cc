// Fuzzes the attribute-file parse, in two ways per input.
//
// The input as a file: the parse ends, and every table handed over has a
// name of 1 to 63 characters without "." that follows "name " at the start
// of a line and is followed by "." there, a code of 1 to 31 characters that
// is the rest of a "tabl " line, and a column count between 0 and the number
// of "colu " lines; there are no more tables than "tabl " lines.
//
// The input as choices: a file of well-formed tables (the first as "name",
// "tabl", "colu" lines, each later one as "tabl", "name", "colu" lines, with
// lines the parse ignores in between) hands over exactly those tables.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "attribute_parse_harness.h"
#include "full_trace.h"
#include "loader.h"

namespace {

using vqxtest::ParsedTable;

// The tables the parse hands over for a file holding `text`.
std::vector<ParsedTable> parse(const std::string& text) {
  // fmemopen refuses a buffer of size 0.
  std::string copy = text.empty() ? std::string(1, '\0') : text;
  FILE* file = fmemopen(&copy[0], text.size(), "r");
  if (file == nullptr) {
    if (!text.empty()) abort();
    file = fopen("/dev/null", "r");
    if (file == nullptr) abort();
  }
  std::vector<ParsedTable> tables = vqxtest::parseTables(file);
  fclose(file);
  return tables;
}

// The lines of `text` (the text after the last line end is one more line,
// possibly empty).
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
}

int countStarting(const std::vector<std::string>& all, const char* start) {
  int count = 0;
  for (const std::string& line : all)
    if (line.compare(0, 5, start) == 0) ++count;
  return count;
}

bool anyLineIs(const std::vector<std::string>& all, const std::string& head,
               bool exact) {
  for (const std::string& line : all)
    if (exact ? line == head
              : line.compare(0, head.size(), head) == 0)
      return true;
  return false;
}

void checkAnyText(const std::string& text) {
  std::vector<ParsedTable> tables = parse(text);
  std::vector<std::string> all = lines(text);
  int colu = countStarting(all, "colu ");
  if (static_cast<int>(tables.size()) > countStarting(all, "tabl ")) abort();
  for (const ParsedTable& t : tables) {
    if (t.name.empty() || t.name.size() > VQX_NAME_SIZE - 1) abort();
    if (t.name.find_first_of(".\n") != std::string::npos) abort();
    if (t.code.empty() || t.code.size() > VQX_CODE_SIZE - 1) abort();
    if (t.code.find('\n') != std::string::npos) abort();
    if (t.columns < 0 || t.columns > colu) abort();
    if (!anyLineIs(all, "name " + t.name + ".", false)) abort();
    // The code is the rest of its line, or of the line's text before a zero
    // byte.
    if (!anyLineIs(all, "tabl " + t.code, true) &&
        !anyLineIs(all, "tabl " + t.code + std::string(1, '\0'), false))
      abort();
  }
}

// Choices taken from the input, 0 once it is used up.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  unsigned next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A character of a name or code: any but those in `banned`.
char pick(Choices& c, const char* banned) {
  char ch = static_cast<char>(c.next());
  return ch == '\0' || strchr(banned, ch) ? '_' : ch;
}

std::string text(Choices& c, size_t most, const char* banned) {
  std::string out;
  size_t length = 1 + c.next() % most;
  for (size_t i = 0; i < length; ++i) out += pick(c, banned);
  return out;
}

// Lines that change nothing, while a name is held and while none is.
const char* const kHeldNoise[] = {"", "* comment", "Name Z.z", "colux",
                                  "tabl", "name COL.x", "name T.y z"};
const char* const kFreeNoise[] = {"", "* comment", "Name Z.z", "colu c",
                                  "tabl STRAY", "name nodot", "name .lead",
                                  "tabl\tX"};

void noise(Choices& c, std::string& out, bool nameHeld, const char* eol) {
  unsigned pick = c.next();
  if (pick % 2 == 0) return;
  pick /= 2;
  if (nameHeld)
    out += kHeldNoise[pick % (sizeof kHeldNoise / sizeof *kHeldNoise)];
  else if (pick % 16 == 15)
    out += "name " + std::string(VQX_NAME_SIZE, 'L') + ".x";
  else
    out += kFreeNoise[pick % (sizeof kFreeNoise / sizeof *kFreeNoise)];
  out += eol;
}

void checkWellFormed(const uint8_t* data, size_t size) {
  Choices c(data, size);
  unsigned mode = c.next();
  const char* eol = mode & 1 ? "\r\n" : "\n";
  // A carriage return stays part of the code.
  const std::string codeEnd = mode & 1 ? "\r" : "";
  bool lastLineEnd = mode & 2;
  size_t count = c.next() % 9;

  std::string file;
  std::vector<ParsedTable> expected;
  noise(c, file, false, eol);
  for (size_t i = 0; i < count; ++i) {
    ParsedTable t;
    t.name = text(c, VQX_NAME_SIZE - 1, ".\n");
    t.code = text(c, VQX_CODE_SIZE - 1 - codeEnd.size(), "\n");
    t.columns = static_cast<int>(c.next() % 6);
    const std::string nameLine = "name " + t.name + "." + text(c, 4, "\n");
    const std::string tablLine = "tabl " + t.code;
    if (i == 0) {
      file += nameLine + eol;
      noise(c, file, true, eol);
      file += tablLine + eol;
    } else {
      file += tablLine + eol;
      noise(c, file, false, eol);
      file += nameLine + eol;
    }
    noise(c, file, true, eol);
    for (int k = 0; k < t.columns; ++k) {
      file += "colu " + std::to_string(k) + eol;
      noise(c, file, true, eol);
    }
    t.code += codeEnd;
    expected.push_back(t);
  }
  // The last line without its line feed (a carriage return stays).
  if (!lastLineEnd && !file.empty()) file.resize(file.size() - 1);
  if (parse(file) != expected) abort();
}

}  // namespace

VQX_FUZZ_INIT_FULL_TRACE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkAnyText(std::string(reinterpret_cast<const char*>(data), size));
  checkWellFormed(data, size);
  return 0;
}
