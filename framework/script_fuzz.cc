// Fuzzes the request script. Every line of the input is either refused with
// a reason or gives a command whose values lie in their ranges. Then a
// script made from the input's bytes, which requests, drops and requests
// again a few IDs, is carried out by the framework: a request is made
// exactly when its ID is not held, and every request made is destroyed
// exactly once (a second destruction is a use after free). Each sample and
// each thread a spawn made takes one sample before the next line; for an
// input of odd length no thread can be made, and each spawn of a held ID
// says that it made none of its threads.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "qjm.h"
#include "qjm_internal.h"

namespace {

int g_made = 0;
int g_destroyed = 0;
std::set<vexra*> g_live;  // touched only on the framework thread
std::atomic<int> g_samples{0};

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
  void TakeSample() override { ++g_samples; }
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
int g_outFd = -1;     // the framework's lines, as standard output

// While the default stack size is a petabyte, which no address space
// holds, every thread creation fails as it does when memory runs out.
const size_t kNoStackFits = size_t(1) << 50;
size_t g_stackSize = 0;  // the default before the fuzzing
bool g_starve = false;

void SetDefaultStackSize(size_t size) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, size) != 0 ||
      pthread_setattr_default_np(&attr) != 0)
    abort();
  pthread_attr_destroy(&attr);
}

// Runs on the framework thread, which exists by then.
unsigned long Loader() {
  if (g_starve) SetDefaultStackSize(kNoStackFits);
  return 0;
}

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

// What the script should do.
struct Expected {
  int made = 0;     // requests made
  int samples = 0;  // samples taken when every thread can be made
  int spawns = 0;   // spawn lines of a held ID
};

// One line per byte, of the first kMaxLines: the low two bits pick the ID,
// the next three the command.
const size_t kMaxLines = 256;  // more only adds thread starts, not cases
std::string MakeScript(const uint8_t* data, size_t size, Expected* expected) {
  std::string script;
  std::set<char> held;
  *expected = Expected();
  for (size_t i = 0; i < size && i < kMaxLines; ++i) {
    uint8_t b = data[i];
    char id = static_cast<char>('a' + (b & 3));
    std::string ids(1, id);
    switch ((b >> 2) & 7) {
      case 0:
      case 1:
        script += "request " + ids + " FZ INTERVAL\n";
        if (held.insert(id).second) ++expected->made;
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
        if (held.count(id)) expected->samples += 2;
        break;
      case 6:
        script += "spawn " + ids + " 2\n";
        if (held.count(id)) {
          expected->samples += 2;
          ++expected->spawns;
        }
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

// Carries out the script; what the framework printed. `ran` is false when
// the framework could not start.
std::string RunScript(const std::string& script, bool* ran) {
  if (ftruncate(g_scriptFd, 0) != 0 ||
      pwrite(g_scriptFd, script.data(), script.size(), 0) !=
          static_cast<ssize_t>(script.size()))
    abort();
  if (ftruncate(g_outFd, 0) != 0 || lseek(g_outFd, 0, SEEK_SET) != 0) abort();
  int rc = qjmmain(0, nullptr);
  if (g_starve) SetDefaultStackSize(g_stackSize);
  std::string out;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(g_outFd, buffer, sizeof buffer, at)) > 0; at += n)
    out.append(buffer, n);
  // Only a machine without room for one more thread stops the framework.
  static const char kNoStart[] = "qjm: cannot start the framework thread: ";
  if (rc != 0 && out.compare(0, sizeof kNoStart - 1, kNoStart) != 0) abort();
  *ran = rc == 0;
  return out;
}

// The spawn lines that made fewer threads than asked: their number, and in
// `missing` the samples of the threads not made.
int CountShortSpawns(const std::string& out, int* missing) {
  static const char kPrefix[] = "qjm: error line ";
  int spawns = 0;
  *missing = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
    size_t at = line.find(": spawn made ");
    if (at == std::string::npos) continue;
    int made = -1, asked = -1;
    if (sscanf(line.c_str() + at, ": spawn made %d of %d threads: ", &made,
               &asked) != 2 ||
        asked != 2 || made < 0 || made >= asked)
      abort();
    ++spawns;
    *missing += asked - made;
  }
  return spawns;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The framework's lines would flood the fuzzer's output; they are read
  // back from a file of their own instead.
  g_outFd = memfd_create("out", 0);
  if (g_outFd < 0 || dup2(g_outFd, STDOUT_FILENO) < 0) abort();
  g_scriptFd = memfd_create("script", 0);
  if (g_scriptFd < 0) abort();
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0 ||
      pthread_attr_getstacksize(&attr, &g_stackSize) != 0 || g_stackSize == 0)
    abort();
  pthread_attr_destroy(&attr);
  JQA_RegisterAgentLoader(Loader);
  std::string path = "/proc/self/fd/" + std::to_string(g_scriptFd);
  setenv("QJM_SCRIPT", path.c_str(), 1);
  g_manager = new FuzzManager("FZ", "FZ");
  if (TableManager::RegisterWithManager(g_manager) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckParse(std::string(reinterpret_cast<const char*>(data), size));

  Expected expected;
  std::string script = MakeScript(data, size, &expected);
  g_made = g_destroyed = 0;
  g_samples = 0;
  g_starve = size % 2 == 1;
  bool ran;
  std::string out = RunScript(script, &ran);
  if (!ran) return 0;
  if (g_made != expected.made || g_destroyed != g_made || !g_live.empty() ||
      g_manager->requests.Count() != 0)
    abort();
  // Without starving, a spawn still falls short when the machine has no
  // room for a thread; then its samples are missing and it says so.
  int missing;
  int shortSpawns = CountShortSpawns(out, &missing);
  if (g_starve && (shortSpawns != expected.spawns || missing != 2 * expected.spawns))
    abort();
  if (g_samples != expected.samples - missing) abort();
  return 0;
}
