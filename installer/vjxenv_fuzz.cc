// Fuzzes the reading of the server configuration "vjxenv": any text is read
// to its end or to a second server's record, and every field holds one token
// of one line piece (at most 511 characters, a line feed only at its end).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "installer.h"
#include "zvj.h"
#include "full_trace.h"

namespace {

// A field read from one line piece of the file.
void checkField(const std::string& field, const std::string& text) {
  if (field.size() > 511) abort();
  std::string::size_type lf = field.find('\n');
  if (lf != std::string::npos && lf + 1 != field.size()) abort();
  if (field.find('\0') != std::string::npos) abort();
  if (!field.empty() && text.find(field) == std::string::npos) abort();
}

}  // namespace

VQX_FUZZ_INIT_FULL_TRACE

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (fp == nullptr) return 0;
  Installer610 inst;
  int rc = inst.read_config_stream(fp);
  fclose(fp);
  if (rc != 0) abort();

  // Without a separator line no record is read.
  if (text.find("FIELDSEP") == std::string::npos &&
      !(inst.hvn_name.empty() && inst.binarch.empty() &&
        inst.protocol.empty() && inst.port.empty() && inst.hostname.empty()))
    abort();
  // A record's value is only taken once its record named the server.
  if (inst.hvn_name.empty() && !(inst.binarch.empty() &&
                                 inst.protocol.empty() &&
                                 inst.hostname.empty()))
    abort();
  if (inst.hvn_name == "default") abort();
  for (const std::string* field : {&inst.hvn_name, &inst.binarch,
                                   &inst.protocol, &inst.hostname})
    checkField(*field, text);
  if (inst.protocol == "sna") {
    if (inst.port != "135") abort();
  } else {
    checkField(inst.port, text);
  }
  if (inst.xqv_families != "XQV_FAMILIES=PORT:" + inst.port + " " +
                               inst.protocol + " USE:Y")
    abort();
  return 0;
}
