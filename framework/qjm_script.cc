// Agent framework main loop: the loader call and the request script.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qjm.h"
#include "qjm_internal.h"

namespace {

// Set by JQA_RegisterAgentLoader; it must be registered before qjmmain for the framework thread to
// call it.
unsigned long (*g_loader)() = nullptr;

// A script line that cannot be carried out; the reason is shown escaped, as
// it may hold the line's own words.
void Error(int lineNumber, const std::string& reason) {
  // Line number 0 marks the failure to open the script, which belongs to no line.
  QJM_Print("error line %d: %s", lineNumber,
            QJM_Escape(reason.data(), reason.size()).c_str());
}

// Only spaces and tabs separate words, and runs of them collapse: " a\t b " gives {"a", "b"}.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A decimal number from `low` to `high`.
bool ParseNumber(const std::string& word, long low, long high, int* value) {
  // Only digits are accepted, so the sign and leading spaces that strtol would allow are refused;
  // the 12-digit cap bounds the text before the range check, and "007" gives 7.
  if (word.empty() || word.size() > 12) return false;
  for (char c : word)
    if (c < '0' || c > '9') return false;
  long n = strtol(word.c_str(), nullptr, 10);
  if (n < low || n > high) return false;
  *value = static_cast<int>(n);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes \r, \t, \n, \\ and \xNN; false on any other escape.
bool Unescape(const std::string& word, std::string* out) {
  out->clear();
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      *out += word[i];
      continue;
    }
    if (++i >= word.size()) return false;
    switch (word[i]) {
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'n': *out += '\n'; break;
      case '\\': *out += '\\'; break;
      case 'x': {
        int high = i + 1 < word.size() ? HexDigit(word[i + 1]) : -1;
        int low = i + 2 < word.size() ? HexDigit(word[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment then moves past the second one.
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The names are matched case-sensitively; the digits 1 to 4 are also accepted, and 0 means neither
// matched.
int SampleType(const std::string& word) {
  static const char* const kNames[] = {"EXCEPTION", "INTERVAL", "DEMAND",
                                       "EVENT"};
  for (int i = 0; i < 4; ++i)
    if (word == kNames[i]) return i + 1;
  int n;
  if (ParseNumber(word, 1, 4, &n)) return n;
  return 0;
}

// The manager is kept so that Destroy unlinks the request from the list it was appended to.
struct Held {
  vexra* request;
  TableManager* manager;
};

// Carries out the script; the requests it created, by ID.
class Script {
 public:
  ~Script() {
    // order_ keeps creation order, which the map's key order would not.
    for (auto& id : order_) {
      auto found = held_.find(id);
      if (found != held_.end()) Destroy(found->second);
    }
  }

  // False at "stop".
  bool Run(const std::string& line, int lineNumber) {
    QJM_Command command;
    std::string reason;
    // A bad line is reported and the script goes on; only stop ends it.
    if (QJM_ParseLine(line, &command, &reason) != 0) {
      Error(lineNumber, reason);
      return true;
    }
    if (command.kind == QJM_Command::kNone) return true;
    if (command.kind == QJM_Command::kStop) return false;
    if (command.kind == QJM_Command::kRequest) {
      Request(command, lineNumber);
      return true;
    }
    // Every remaining verb needs an ID that is currently held.
    auto found = held_.find(command.id);
    if (found == held_.end()) {
      Error(lineNumber, "no request " + command.id);
      return true;
    }
    vexra* request = found->second.request;
    switch (command.kind) {
      case QJM_Command::kSample:
        // Samples run one after another on the framework thread.
        for (int i = 0; i < command.count; ++i) request->TakeSample();
        break;
      case QJM_Command::kSpawn:
        Spawn(request, command.count, lineNumber);
        break;
      case QJM_Command::kColumns:
        Columns(command.id, request);
        break;
      case QJM_Command::kDump:
        request->PrintSelf();
        break;
      case QJM_Command::kDrop:
        // Forgotten in both places, so the ID can be used again and the
        // script's end does not destroy the request a second time.
        Destroy(found->second);
        held_.erase(found);
        order_.erase(std::find(order_.begin(), order_.end(), command.id));
        break;
      default:
        break;
    }
    return true;
  }

 private:
  void Request(const QJM_Command& command, int lineNumber) {
    // Checked before CreateVexra, so an existing request is left untouched and no second one is
    // made.
    if (held_.count(command.id)) {
      Error(lineNumber, "request " + command.id + " exists already");
      return;
    }
    TableManager* manager = QJM_FindManager(command.table);
    if (manager == nullptr) {
      Error(lineNumber, "no manager for table " + command.table);
      return;
    }
    RequestDetail detail{command.type, command.interval,
                         command.situation.c_str()};
    ContextInfo context{command.id.c_str()};
    vexra* request = manager->CreateVexra(&detail, &context);
    if (request == nullptr) {
      Error(lineNumber, "table " + command.table + " created no request");
      return;
    }
    // The requests list is guarded by the manager's lock.
    QSV1_GetLock(&manager->lock);
    manager->requests.Append(request);
    QSV1_ReleaseLock(&manager->lock);
    // The ID is recorded only once the request exists and is linked.
    held_[command.id] = Held{request, manager};
    order_.push_back(command.id);
  }

  static void* SampleOnce(void* request) {
    static_cast<vexra*>(request)->TakeSample();
    return nullptr;
  }

  // Threads are made with pthread_create, which reports a failure by its
  // result: the script must survive a process that cannot have more.
  static void Spawn(vexra* request, int count, int lineNumber) {
    pthread_t threads[QJM_MAX_THREADS];
    int made = 0;
    int rc = 0;
    // The parser already caps threads at QJM_MAX_THREADS; the clamp keeps the fixed array safe
    // regardless of the caller.
    if (count > QJM_MAX_THREADS) count = QJM_MAX_THREADS;  // parsed already
    // Creation stops at the first failure, and rc keeps its error: with count 10 and the seventh
    // create failing, six threads are joined and "spawn made 6 of 10" is reported.
    while (made < count &&
           (rc = pthread_create(&threads[made], nullptr, SampleOnce, request)) == 0)
      ++made;
    for (int i = 0; i < made; ++i) pthread_join(threads[i], nullptr);
    if (made < count)
      Error(lineNumber, "spawn made " + std::to_string(made) + " of " +
                            std::to_string(count) + " threads: " + strerror(rc));
  }

  static void Columns(const std::string& id, vexra* request) {
    unsigned long count = request->NumColumns();
    QJM_Print("columns %s count=%lu", QJM_Escape(id.data(), id.size()).c_str(),
              count);
    // Indexes run from -1 to count inclusive, so one out-of-range index on each side is probed and
    // its rc printed.
    long last = count > static_cast<unsigned long>(INT_MAX) ? INT_MAX
                                                           : static_cast<long>(count);
    for (long i = -1; i <= last; ++i) {
      ColumnInfo info;
      // Zeroed so fields the request leaves unset print as 0 and an unset name prints as empty.
      memset(&info, 0, sizeof info);
      unsigned long rc = request->GetColumnInfo(&info, static_cast<int>(i));
      QJM_Print("column %ld rc=0x%lx name=%s offset=%u length=%u type=%u", i, rc,
                QJM_EscapeText(info.name).c_str(), info.offset, info.length,
                info.type);
      // Without this break, i would pass INT_MAX and no longer fit the int cast.
      if (i == INT_MAX) break;
    }
  }

  static void Destroy(const Held& held) {
    // Unlinked before the delete, so the manager's list never holds a freed pointer.
    QSV1_GetLock(&held.manager->lock);
    held.manager->requests.Remove(held.request);
    QSV1_ReleaseLock(&held.manager->lock);
    delete held.request;
  }

  std::map<std::string, Held> held_;
  std::vector<std::string> order_;
};

void RunScript(FILE* input) {
  Script script;
  char* buffer = nullptr;
  size_t capacity = 0;
  int lineNumber = 0;
  ssize_t n;
  // getline grows the buffer for a line of any length; every line, blank or not, is counted.
  while ((n = getline(&buffer, &capacity, input)) >= 0) {
    ++lineNumber;
    std::string line(buffer, n);
    // Strips both line-end characters so scripts with CRLF endings parse the same.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    if (!script.Run(line, lineNumber)) break;
  }
  free(buffer);
}

void* FrameworkThread(void* resultPointer) {
  int* result = static_cast<int*>(resultPointer);
  // The loader runs before the script so that its managers are registered when requests name them.
  if (g_loader) {
    unsigned long rc = g_loader();
    QJM_Print("loader rc=%lu", rc);
  }
  const char* path = getenv("QJM_SCRIPT");
  if (path == nullptr) {
    RunScript(stdin);
    return nullptr;
  }
  FILE* input = fopen(path, "r");
  if (input == nullptr) {
    const char* why = strerror(errno);
    Error(0, std::string("cannot open ") + path + ": " + why);
    *result = 1;
    return nullptr;
  }
  RunScript(input);
  fclose(input);
  return nullptr;
}

}  // namespace

int QJM_ParseLine(const std::string& line, QJM_Command* command,
                  std::string* reason) {
  *command = QJM_Command();
  std::vector<std::string> words = SplitWords(line);
  // A comment is recognized by the first word, so indented "#" lines are skipped too.
  if (words.empty() || words[0][0] == '#') return 0;
  const std::string& verb = words[0];
  auto fail = [reason](const std::string& why) {
    *reason = why;
    return 1;
  };
  if (verb == "stop") {
    if (words.size() != 1) return fail("stop takes no arguments");
    command->kind = QJM_Command::kStop;
    return 0;
  }
  if (verb == "request") {
    if (words.size() < 4 || words.size() > 6)
      return fail("usage: request ID TABLE TYPE [INTERVAL [SITUATION]]");
    command->id = words[1];
    if (!Unescape(words[2], &command->table))
      return fail("bad escape in table " + words[2]);
    command->type = SampleType(words[3]);
    if (command->type == 0) return fail("bad sample type " + words[3]);
    // An interval of 0 is accepted; the situation that follows is one word and is not unescaped.
    if (words.size() > 4 && !ParseNumber(words[4], 0, INT_MAX, &command->interval))
      return fail("bad interval " + words[4]);
    if (words.size() > 5) command->situation = words[5];
    command->kind = QJM_Command::kRequest;
    return 0;
  }
  struct Verb {
    const char* name;
    QJM_Command::Kind kind;
    int maxCount;  // 0: takes no count
  };
  static const Verb kVerbs[] = {{"sample", QJM_Command::kSample, QJM_MAX_COUNT},
                                {"spawn", QJM_Command::kSpawn, QJM_MAX_THREADS},
                                {"columns", QJM_Command::kColumns, 0},
                                {"dump", QJM_Command::kDump, 0},
                                {"drop", QJM_Command::kDrop, 0}};
  for (const Verb& known : kVerbs) {
    if (verb != known.name) continue;
    // Verbs with a count allow three words, the others two: "sample r1 5" gives count 5, while
    // "dump r1 2" fails with the usage text.
    size_t most = known.maxCount ? 3 : 2;
    if (words.size() < 2 || words.size() > most)
      return fail(std::string("usage: ") + known.name +
                  (known.maxCount ? " ID [N]" : " ID"));
    command->id = words[1];
    // The lower bound of 1 refuses a count of 0.
    if (words.size() == 3 &&
        !ParseNumber(words[2], 1, known.maxCount, &command->count))
      return fail("bad count " + words[2]);
    command->kind = known.kind;
    return 0;
  }
  return fail("unknown command " + verb);
}

extern "C" {

void JQA_RegisterAgentLoader(unsigned long (*loader)()) { g_loader = loader; }

int qjmmain(int, char**) {
  int result = 0;
  pthread_t framework;
  // result lives on this stack frame, which stays valid because the thread is joined before
  // return.
  int rc = pthread_create(&framework, nullptr, FrameworkThread, &result);
  if (rc != 0) {
    QJM_Print("cannot start the framework thread: %s", strerror(rc));
    return 1;
  }
  pthread_join(framework, nullptr);
  return result;
}

}  // extern "C"
