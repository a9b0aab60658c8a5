/*
 * Runs the loader's attribute-file parse over one file, copying each table the callback hands over
 * out of the parse's buffers into a ParsedTable, tracing through this file's own record.
 */
#include "attribute_parse_harness.h"

#include <memory>

#include "loader.h"

TYK1_DEFINE_UNIT(harnessUnit, "VQXAGENT");
TYK1_DEFINE_RECORD(harnessRecord, harnessUnit, "attributeParseHarness");

namespace vqxtest {

std::vector<ParsedTable> parseTables(FILE* file) {
  std::unique_ptr<char[]> line(new char[VQX_LINE_SIZE]);
  std::unique_ptr<char[]> name(new char[VQX_NAME_SIZE]);
  std::unique_ptr<char[]> code(new char[VQX_CODE_SIZE]);
  AttrBuffers buffers = {line.get(), name.get(), code.get()};
  std::vector<ParsedTable> tables;
  parseAttributeFile(file, buffers, AgentLevels(&harnessRecord),
                     [&](char* n, char* c, int columns) {
                       tables.push_back({n, c, columns});
                     });
  return tables;
}

}  // namespace vqxtest
