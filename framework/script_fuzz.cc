// Fuzzes the request script. Every line of the input is either refused with
// a reason or gives a command whose values lie in their ranges. Then a
// script made from the input's bytes, which requests, drops and requests
// again a few IDs, is carried out by the framework: a request is made
// exactly when its ID is not held, and every request made is destroyed
// exactly once (a second destruction is a use after free).
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>

#include "qjm.h"
#include "qjm_internal.h"

namespace {

int g_made = 0;
int g_destroyed = 0;
std::set<vexra*> g_live;  // touched only on the framework thread

class FuzzRequest : public vexra {
 public:
  FuzzRequest(RequestDetail* detail, ContextInfo* context, TableManager* owner)
      : vexra(detail, context, owner) {
    _data.rowSize = 4;
    g_live.insert(this);
    ++g_made;
  }
  ~FuzzRequest() override {
    if (g_live.erase(this) != 1) abort();
    ++g_destroyed;
  }
  void PrintSelf() override {}
  void TakeSample() override {}
  unsigned long NumColumns() override { return 1; }
  unsigned long GetColumnInfo(ColumnInfo* info, int index) override {
    if (index != 0) return 1;
    info->name = "a";
    info->offset = 0;
    info->length = 4;
    info->type = 0;
    return 0;
  }
  unsigned long ColumnIsException(char*, char*, _IntfOper, char*) override {
    return 0;
  }
};

class FuzzManager : public TableManager {
 public:
  using TableManager::TableManager;
  vexra* CreateVexra(RequestDetail* detail, ContextInfo* context) override {
    return new FuzzRequest(detail, context, this);
  }
};

FuzzManager* g_manager = nullptr;
int g_scriptFd = -1;  // the script qjmmain reads, through QJM_SCRIPT

void CheckParse(const std::string& text) {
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
}

// One line per byte, of the first kMaxLines: the low two bits pick the ID,
// the next three the command. `made` gets the number of requests the script
// should make.
const size_t kMaxLines = 256;  // more only adds thread starts, not cases
std::string MakeScript(const uint8_t* data, size_t size, int* made) {
  std::string script;
  std::set<char> held;
  *made = 0;
  for (size_t i = 0; i < size && i < kMaxLines; ++i) {
    uint8_t b = data[i];
    char id = static_cast<char>('a' + (b & 3));
    std::string ids(1, id);
    switch ((b >> 2) & 7) {
      case 0:
      case 1:
        script += "request " + ids + " FZ INTERVAL\n";
        if (held.insert(id).second) ++*made;
        break;
      case 2:
        script += "request " + ids + " NOSUCH 1\n";
        break;
      case 3:
      case 4:
        script += "drop " + ids + "\n";
        held.erase(id);
        break;
      case 5:
        script += "sample " + ids + " 2\n";
        break;
      case 6:
        script += "spawn " + ids + " 2\n";
        break;
      default:
        if (b >= 0xe0) {
          script += "stop\n";
          return script;
        }
        script += (b & 0x20) ? "columns " + ids + "\n" : "dump " + ids + "\n";
        break;
    }
  }
  return script;
}

void RunScript(const std::string& script) {
  if (ftruncate(g_scriptFd, 0) != 0 ||
      pwrite(g_scriptFd, script.data(), script.size(), 0) !=
          static_cast<ssize_t>(script.size()))
    abort();
  qjmmain(0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The framework's lines would flood the fuzzer's output.
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) abort();
  close(devnull);
  g_scriptFd = memfd_create("script", 0);
  if (g_scriptFd < 0) abort();
  std::string path = "/proc/self/fd/" + std::to_string(g_scriptFd);
  setenv("QJM_SCRIPT", path.c_str(), 1);
  g_manager = new FuzzManager("FZ", "FZ");
  if (TableManager::RegisterWithManager(g_manager) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckParse(std::string(reinterpret_cast<const char*>(data), size));

  int made;
  std::string script = MakeScript(data, size, &made);
  g_made = g_destroyed = 0;
  RunScript(script);
  if (g_made != made || g_destroyed != g_made || !g_live.empty() ||
      g_manager->requests.Count() != 0)
    abort();
  return 0;
}
