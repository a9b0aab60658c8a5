// The attribute-file parse as its tests and its fuzz target drive it: the
// tables it hands over for one file. Needs no test framework.
#ifndef AGENT_ATTRIBUTE_PARSE_HARNESS_H
#define AGENT_ATTRIBUTE_PARSE_HARNESS_H

#include <cstdio>
#include <string>
#include <vector>

namespace vqxtest {

// One table handed over: its name, code and column count.
struct ParsedTable {
  std::string name;
  std::string code;
  int columns;
  bool operator==(const ParsedTable& o) const {
    return name == o.name && code == o.code && columns == o.columns;
  }
};

// Parses `file` to its end and returns the tables handed over. The parse
// works in heap buffers of exactly their sizes, so that a sanitizer sees a
// write past any of them.
std::vector<ParsedTable> parseTables(FILE* file);

}  // namespace vqxtest

#endif  // AGENT_ATTRIBUTE_PARSE_HARNESS_H
