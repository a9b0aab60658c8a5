// Fuzzes the request-script line parser: every line is either refused with
// a reason or gives a command whose values lie in their ranges.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "qjm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    QJM_Command command;
    std::string reason;
    int rc = QJM_ParseLine(text.substr(start, end - start), &command, &reason);
    if (rc != 0 && reason.empty()) abort();
    if (rc == 0) {
      if (command.kind == QJM_Command::kRequest &&
          (command.type < 1 || command.type > 4 || command.interval < 0 || command.id.empty()))
        abort();
      if (command.kind == QJM_Command::kSpawn &&
          (command.count < 1 || command.count > QJM_MAX_THREADS))
        abort();
      if (command.kind == QJM_Command::kSample &&
          (command.count < 1 || command.count > QJM_MAX_COUNT))
        abort();
    }
    start = end + 1;
  }
  return 0;
}
