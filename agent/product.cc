// Product identity from the executable's name.
#include "product.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvj_trace.h"

TYK1_DEFINE_UNIT(productUnit, "VQXAGENT");
TYK1_DEFINE_RECORD(setupProductRecord, productUnit, "setupProduct");

char* execName = nullptr;
char* baseExecName = nullptr;
char* productCode = nullptr;
char lowerProductCode[10];
char registryVersion[4];
char productVersion[9];
int qjmmainArgc = 0;
char** qjmmainArgv = nullptr;

namespace {

// A base name of six characters, or six followed by ".exe".
bool acceptedBaseName(const char* base) {
  size_t length = strlen(base);
  if (length == 6) return true;
  return length == 10 && strcmp(base + 6, ".exe") == 0;
}

}  // namespace

unsigned long setupProduct() {
  AgentTrace ft(&setupProductRecord);
  // A missing argv[0] (no arguments at all) counts as an empty name.
  const char* name = execName ? execName : "";
  TRACE_DETAIL(ft, "Detail - Parsing executable name");
  TRACE_DETAIL(ft, "agentName=(%s)", name);

  size_t length = strlen(name);
  if (length > 0) {
    // Scan back for the last "/"; position 0 is never tested.
    size_t i = length - 1;
    while (i > 0) {
      if (name[i] == '/') {
        ++i;
        break;
      }
      --i;
    }
    baseExecName = execName + i;
    TRACE_DETAIL(ft, "Base execName=(%s) i = (%d)", baseExecName,
                 static_cast<int>(i));
  }
  if (length == 0 || !acceptedBaseName(baseExecName)) {
    TRACE_ERROR(ft, "Bad executable name=(%s)", name);
    TRACE_ERROR(ft, "Should be of the form: cccnnn (e.g., zxq110)");
    return 1;
  }

  productCode = static_cast<char*>(malloc(4));
  if (!productCode) {
    TRACE_ERROR(ft, "Memory allocation failed.  Allocation size: %d bytes", 4);
    return 1;
  }
  memcpy(productCode, baseExecName, 3);
  productCode[3] = '\0';
  TRACE_DETAIL(ft, "Agent name product code=(%s)", productCode);

  memcpy(registryVersion, baseExecName + 3, 3);
  registryVersion[3] = '\0';
  snprintf(productVersion, sizeof productVersion, "0%c.0%c.0%c",
           registryVersion[0], registryVersion[1], registryVersion[2]);
  TRACE_DETAIL(ft, "productVersion=(%s)", productVersion);

  // The lower code keeps the typed case; only productCode is upper-cased.
  memcpy(lowerProductCode, productCode, 4);
  for (char* c = productCode; *c; ++c)
    *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  TRACE_DETAIL(ft, "ProductCode=(%s)", productCode);
  TRACE_DETAIL(ft, "lowerProductCode=(%s)", lowerProductCode);
  return 0;
}
