// Base services: trace specification, trace file, settings and locks.
#include "zvj.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::mutex g_specMutex;    // guards the ZVJ_TYK1 text and the synced units
std::string g_spec;        // ZVJ_TYK1 as last read
bool g_specRead = false;
std::set<int*> g_syncWords;  // sync words of every unit synced so far

std::mutex g_writeMutex;   // guards the trace file
std::string g_tracePath;   // path the open descriptor belongs to
int g_traceFd = -1;

std::mutex g_envMutex;     // guards the copies handed to putenv
// Every text handed to putenv, by the text it was copied from. None is ever
// freed, since a value QSV1_GetEnv handed out points into one; a text put
// again reuses its copy, so only distinct texts cost memory. The map itself is
// never destroyed either, so the copies stay reachable to the very end.
std::multimap<std::string, char*>& g_envTexts = *new std::multimap<std::string, char*>;

// Bits of one level word; false when the word is not a level word.
bool LevelBits(const std::string& word, unsigned* bits) {
  static const struct {
    const char* word;
    unsigned bits;
  } kLevels[] = {{"ERROR", TYK1_ERROR}, {"FLOW", TYK1_FLOW},
                 {"STATE", TYK1_STATE}, {"DETAIL", TYK1_DETAIL},
                 {"ALL", TYK1_ALL},     {"NONE", 0}};
  for (const auto& level : kLevels) {
    if (strcasecmp(word.c_str(), level.word) == 0) {
      *bits = level.bits;
      return true;
    }
  }
  return false;
}

bool StartsWithNoCase(const char* text, const std::string& prefix) {
  return strncasecmp(text, prefix.c_str(), prefix.size()) == 0;
}

void ReadSpecLocked() {
  const char* spec = getenv("ZVJ_TYK1");
  g_spec = spec ? spec : "";
  g_specRead = true;
}

// Appends the message to `line`, dropping one trailing line end.
void AppendMessage(std::string* line, const char* format, va_list args) {
  size_t start = line->size();
  size_t room = line->capacity() - start;
  if (room < 256) room = 256;
  line->resize(start + room);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(&(*line)[start], room, format, copy);
  va_end(copy);
  if (n < 0) {
    line->resize(start);
    return;
  }
  if (static_cast<size_t>(n) >= room) {
    line->resize(start + n + 1);
    vsnprintf(&(*line)[start], n + 1, format, args);
  }
  line->resize(start + n);
  if (line->size() > start && line->back() == '\n') line->pop_back();
}

// The calling thread's line buffer, emptied, holding the line's prefix.
std::string& StartLine(const TYK1_Record* record, int line) {
  // The buffer, the date text and the thread id are kept per thread: a line
  // costs no allocation, localtime or gettid call while the second stays.
  thread_local std::string buffer;
  thread_local long tid = static_cast<long>(syscall(SYS_gettid));
  thread_local time_t lastSecond = -1;
  thread_local char date[64];
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (now.tv_sec != lastSecond) {
    struct tm parts;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &parts);
    snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d",
             parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
             parts.tm_hour, parts.tm_min, parts.tm_sec);
    lastSecond = now.tv_sec;
  }
  char stamp[112];
  int n = snprintf(stamp, sizeof stamp, "%s.%03d [%ld] ", date,
                   static_cast<int>(now.tv_usec / 1000), tid);
  buffer.assign(stamp, n > 0 ? n : 0);
  buffer.append(record->unit->name, record->unit->nameLen);
  buffer += ' ';
  buffer.append(record->function, record->functionLen);
  n = snprintf(stamp, sizeof stamp, "(%d): ", line);
  buffer.append(stamp, n > 0 ? n : 0);
  return buffer;
}

// Writes the line and a line end to the trace file, or to standard error,
// with one write.
void WriteLine(std::string& line) {
  line += '\n';
  const char* path = getenv("ZVJ_TRACE_FILE");
  std::lock_guard<std::mutex> hold(g_writeMutex);
  if ((path ? g_tracePath != path : !g_tracePath.empty()) ||
      (g_traceFd < 0 && path && *path)) {
    if (g_traceFd >= 0) close(g_traceFd);
    g_traceFd = -1;
    g_tracePath = path ? path : "";
    if (!g_tracePath.empty())
      g_traceFd = open(g_tracePath.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  int fd = g_traceFd >= 0 ? g_traceFd : STDERR_FILENO;
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= n;
  }
}

}  // namespace

extern "C" {

unsigned TYK1_ParseSpec(const char* spec, const char* unitName) {
  if (spec == nullptr) return TYK1_ERROR;
  std::vector<std::string> words;
  for (const char* p = spec; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (p > start) words.emplace_back(start, p);
  }
  if (words.empty()) return TYK1_ERROR;

  unsigned flags = 0;
  bool inGroup = false;
  bool groupApplies = false;
  for (std::string word : words) {
    bool closes = false;
    if (!inGroup && word.size() >= 6 && strncasecmp(word.c_str(), "(UNIT:", 6) == 0) {
      inGroup = true;
      std::string prefix = word.substr(6);
      if (!prefix.empty() && prefix.back() == ')') {
        prefix.pop_back();
        closes = true;
      }
      groupApplies = StartsWithNoCase(unitName ? unitName : "", prefix);
      if (closes) inGroup = false;
      continue;
    }
    if (inGroup && !word.empty() && word.back() == ')') {
      word.pop_back();
      closes = true;
    }
    unsigned bits;
    if ((!inGroup || groupApplies) && LevelBits(word, &bits)) flags |= bits;
    if (closes) inGroup = false;
  }
  return flags;
}

unsigned TYK1_Sync(TYK1_Record* record) {
  unsigned flags;
  int sync;
  {
    std::lock_guard<std::mutex> hold(g_specMutex);
    if (!g_specRead) ReadSpecLocked();
    g_syncWords.insert(record->sync);
    record->unit->lib = &g_syncWords;
    std::string name(record->unit->name, record->unit->nameLen);
    flags = TYK1_ParseSpec(g_spec.c_str(), name.c_str());
    sync = __atomic_load_n(record->sync, __ATOMIC_ACQUIRE);
  }
  __atomic_store_n(&record->flags, flags, __ATOMIC_RELAXED);
  __atomic_store_n(&record->snapshot, sync, __ATOMIC_RELEASE);
  return flags;
}

void TYK1_Refresh(void) {
  std::lock_guard<std::mutex> hold(g_specMutex);
  ReadSpecLocked();
  for (int* word : g_syncWords) {
    int next = __atomic_load_n(word, __ATOMIC_RELAXED) + 1;
    if (next == 0) next = 1;  // 0 is the snapshot of a record never synced
    __atomic_store_n(word, next, __ATOMIC_RELEASE);
  }
}

void TYK1_Event(TYK1_Record* record, int line, int kind, ...) {
  std::string& text = StartLine(record, line);
  if (kind == TYK1_ENTRY) {
    text += "Entry";
  } else if (kind == TYK1_EXIT_VALUE) {
    va_list args;
    va_start(args, kind);
    int value = va_arg(args, int);
    va_end(args);
    text += "Exit rc=" + std::to_string(value);
  } else {
    text += "Exit";
  }
  WriteLine(text);
}

void TYK1_Printf(TYK1_Record* record, int line, const char* format, ...) {
  std::string& text = StartLine(record, line);
  va_list args;
  va_start(args, format);
  AppendMessage(&text, format, args);
  va_end(args);
  WriteLine(text);
}

int QSV1_Main(int* argc, char** argv, const char* programId) {
  (void)argc;
  (void)argv;
  (void)programId;
  return 0;
}

char* QSV1_GetEnv(const char* name, const char* defaultValue) {
  char* value = getenv(name);
  return value ? value : const_cast<char*>(defaultValue);
}

int QSV1_PutEnv(const char* text) {
  const char* equals = strchr(text, '=');
  if (equals == nullptr || equals == text) return -1;
  std::lock_guard<std::mutex> hold(g_envMutex);
  // A copy changed through a pointer it handed out no longer holds its text.
  char* copy = nullptr;
  auto kept = g_envTexts.equal_range(text);
  for (auto it = kept.first; it != kept.second && copy == nullptr; ++it)
    if (strcmp(it->second, text) == 0) copy = it->second;
  bool fresh = copy == nullptr;
  if (fresh && (copy = strdup(text)) == nullptr) return -1;
  if (putenv(copy) != 0) {
    if (fresh) free(copy);
    return -1;
  }
  if (fresh) g_envTexts.emplace(text, copy);
  return 0;
}

void QSV1_InitLock(QSV1_Lock* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&lock->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void QSV1_DestroyLock(QSV1_Lock* lock) { pthread_mutex_destroy(&lock->mutex); }

void QSV1_GetLock(QSV1_Lock* lock) { pthread_mutex_lock(&lock->mutex); }

void QSV1_ReleaseLock(QSV1_Lock* lock) { pthread_mutex_unlock(&lock->mutex); }

}  // extern "C"
