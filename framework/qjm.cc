// Agent framework: table managers, requests, handles and the JQA calls.
#include "qjm.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qjm_internal.h"

// The record macros in DumpThresholds refer to this unit as qjmUnit.
TYK1_DEFINE_UNIT(qjmUnit, "QJM");

namespace {

// Held only while one finished line is written, so lines from spawned sampling threads never
// interleave.
std::mutex g_printMutex;

std::mutex g_registryMutex;
std::vector<TableManager*> g_managers;

// Per-handle entry: the request and the number of holds taken with UseHandle and not yet released
// with HND1_Drop.
struct Hold {
  vexra* request;
  int holds;
};
std::mutex g_handleMutex;
std::map<unsigned long, Hold> g_handles;
// Handles are handed out in increasing order under g_handleMutex and are never reused within a
// run.
unsigned long g_nextHandle = 0x1000;
std::atomic<unsigned int> g_nextRequestNumber{1};

// Atomic so that a test may set the hook while sampling threads call Dispatch.
std::atomic<unsigned long (*)(vexra*)> g_dispatchHook{nullptr};

std::mutex g_affinityMutex;
std::string g_affinity;

char* CopyText(const char* text) {
  size_t length = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(length));
  if (copy) memcpy(copy, text, length);
  return copy;
}

// A situation "COLUMN=VALUE" or "COLUMN!=VALUE": the column, the operator
// and the value; false for any other text.
bool ParseSituation(const char* situation, std::string* column, _IntfOper* op,
                    std::string* value) {
  // strchr finds the first '=', so "a=b=c" gives column "a" and value "b=c"; "CPU!=5" gives column
  // "CPU", QJM_NE and value "5".
  const char* equals = strchr(situation, '=');
  if (equals == nullptr || equals == situation) return false;
  const char* columnEnd = equals;
  *op = QJM_EQ;
  if (equals[-1] == '!') {
    *op = QJM_NE;
    --columnEnd;
    // "!=x" would leave an empty column, so it is refused like "=x".
    if (columnEnd == situation) return false;
  }
  column->assign(situation, columnEnd);
  value->assign(equals + 1);
  return true;
}

}  // namespace

void QJM_Print(const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length even when it truncates, which tells whether a second pass is
  // needed.
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string line;
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    line.assign(small, n);
  } else {
    // The va_list was consumed by the first pass, so it is started again; the string gets room for
    // the terminator, which is then cut off.
    line.resize(n + 1);
    va_start(args, format);
    vsnprintf(&line[0], n + 1, format, args);
    va_end(args);
    line.resize(n);
  }
  // Formatting happens before the lock, so only the output itself is serialized.
  std::lock_guard<std::mutex> hold(g_printMutex);
  fputs("qjm: ", stdout);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string QJM_Escape(const char* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // Taken as unsigned so a byte such as 0xe9 prints as "\xe9" and not as a negative number.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c > 0x7e) {
          // Five bytes hold "\xNN" and its terminator.
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string QJM_EscapeText(const char* text) {
  return text ? QJM_Escape(text, strlen(text)) : std::string();
}

// Matches on the table code alone, whatever the application code; the oldest registration wins.
TableManager* QJM_FindManager(const std::string& table) {
  std::lock_guard<std::mutex> hold(g_registryMutex);
  for (TableManager* manager : g_managers)
    if (table == manager->table) return manager;
  return nullptr;
}

// ---- LinkedList ----

LinkedList::~LinkedList() {
  while (first) {
    Node* next = first->next;
    delete first;
    first = next;
  }
}

void LinkedList::Append(void* element) {
  // Walks to the tail on every append, so appending costs the list's length.
  Node* node = new Node{element, nullptr};
  Node** tail = &first;
  while (*tail) tail = &(*tail)->next;
  *tail = node;
}

int LinkedList::Remove(void* element) {
  // The pointer-to-link walk unlinks the head and inner nodes the same way.
  for (Node** link = &first; *link; link = &(*link)->next) {
    if ((*link)->element == element) {
      Node* gone = *link;
      *link = gone->next;
      delete gone;
      return 1;
    }
  }
  return 0;
}

int LinkedList::Count() const {
  int n = 0;
  for (Node* node = first; node; node = node->next) ++n;
  return n;
}

// Starts at the list's first node as it stands at construction.
LinkedListIter::LinkedListIter(LinkedList* list) : next_(list->first) {}

LinkedListIter::~LinkedListIter() = default;

void* LinkedListIter::Next() {
  if (next_ == nullptr) return nullptr;
  void* element = next_->element;
  next_ = next_->next;
  return element;
}

VexraListIter::~VexraListIter() = default;

// ---- TableManager ----

TableManager::TableManager(const char* applName, const char* tableName)
    : appl(CopyText(applName)), table(CopyText(tableName)) {
  QSV1_InitLock(&lock);
}

// Leaves the registry first, so QJM_FindManager cannot return the manager while its texts are
// being freed.
TableManager::~TableManager() {
  {
    std::lock_guard<std::mutex> hold(g_registryMutex);
    for (auto it = g_managers.begin(); it != g_managers.end(); ++it) {
      if (*it == this) {
        g_managers.erase(it);
        break;
      }
    }
  }
  QSV1_DestroyLock(&lock);
  free(appl);
  free(table);
}

unsigned long TableManager::Shutdown(unsigned long) { return 0; }

unsigned long TableManager::RegisterWithManager(TableManager* manager) {
  unsigned long rc = 0;
  {
    // The duplicate check and the insertion share one hold of the lock, so two concurrent
    // registrations of the same pair cannot both succeed.
    std::lock_guard<std::mutex> hold(g_registryMutex);
    for (TableManager* other : g_managers) {
      if (strcmp(other->appl, manager->appl) == 0 &&
          strcmp(other->table, manager->table) == 0) {
        rc = QJM_ALREADY_REGISTERED;
        break;
      }
    }
    if (rc == 0) g_managers.push_back(manager);
  }
  // Printed after the lock is released.
  QJM_Print("registered appl=(%s) table=(%s) rc=%lu",
            QJM_EscapeText(manager->appl).c_str(),
            QJM_EscapeText(manager->table).c_str(), rc);
  return rc;
}

// ---- vexra ----

vexra::vexra(RequestDetail* detail, ContextInfo*, TableManager* ownerManager)
    : owner(ownerManager),
      sampleType(detail->sampleType),
      interval(detail->interval),
      situationName(CopyText(detail->situationName ? detail->situationName : "")),
      requestNumber(g_nextRequestNumber++),
      handle(0),
      _data{0, 1, 0, 0, nullptr} {
  // Handles are allocated and registered with zero holds under the same lock.
  std::lock_guard<std::mutex> hold(g_handleMutex);
  handle = g_nextHandle++;
  g_handles[handle] = Hold{this, 0};
}

vexra::~vexra() {
  {
    std::lock_guard<std::mutex> hold(g_handleMutex);
    // After this, UseHandle returns null for the handle.
    g_handles.erase(handle);
  }
  free(situationName);
  free(_data.buffer);
}

long vexra::ExecuteCommand(char*, int, char*) { return 0; }

unsigned long vexra::InsertRow(char* row) {
  // rowSize starts at 0, so rows are refused until the subclass sets the row width.
  if (_data.rowSize <= 0) return 1;
  if (_data.count >= _data.allocated) {
    // Example: rowSize 16, allocSize 4, allocated 4, count 4 gives 8 rows and a 128-byte realloc;
    // an allocSize of 0 or less grows by one row.
    int grow = _data.allocSize > 0 ? _data.allocSize : 1;
    int rows = _data.allocated + grow;
    char* bigger = static_cast<char*>(
        realloc(_data.buffer, static_cast<size_t>(rows) * _data.rowSize));
    // On failure the old buffer and its rows are kept.
    if (bigger == nullptr) return 1;
    _data.buffer = bigger;
    _data.allocated = rows;
  }
  memcpy(_data.buffer + static_cast<size_t>(_data.count) * _data.rowSize, row,
         _data.rowSize);
  ++_data.count;
  return 0;
}

unsigned long vexra::CheckForException(char* row) {
  std::string column, value;
  _IntfOper op;
  // An unparsable or empty situation counts every row as an exception.
  if (!ParseSituation(situationName, &column, &op, &value)) return 1;
  // Both texts are passed as writable pointers into the local strings and are valid only during
  // the call; the column is never empty after a successful parse.
  return ColumnIsException(row, &column[0], op, &value[0]);
}

void vexra::CommandCompleted(VexraAutomationCapsule*) {}

unsigned long vexra::Dispatch() {
  QJM_Print("dispatch table=(%s) rows=%d",
            QJM_EscapeText(owner->table).c_str(), _data.count);
  for (int i = 0; i < _data.count; ++i) {
    const char* row = _data.buffer + static_cast<size_t>(i) * _data.rowSize;
    size_t length = _data.rowSize;
    while (length > 0 && row[length - 1] == '\0') --length;
    QJM_Print("row %d %s", i, QJM_Escape(row, length).c_str());
  }
  unsigned long (*hook)(vexra*) = g_dispatchHook.load();
  return hook ? hook(this) : 0;
}

int vexra::IsException(_IntfOper op, char* data, char* value, int width) {
  size_t length = 0;
  // Stops at width bytes or the first zero byte; a width of 0 or less compares the empty text.
  while (length < static_cast<size_t>(width > 0 ? width : 0) && data[length])
    ++length;
  // Byte-wise comparison: data "abc" against value "abd" gives order < 0, so QJM_LT holds and
  // QJM_EQ does not.
  int order = std::string(data, length).compare(value);
  switch (op) {
    case QJM_EQ: return order == 0;
    case QJM_NE: return order != 0;
    case QJM_LT: return order < 0;
    case QJM_LE: return order <= 0;
    case QJM_GT: return order > 0;
    case QJM_GE: return order >= 0;
  }
  return 0;
}

void vexra::DumpThresholds() {
  TYK1_DEFINE_RECORD(record, qjmUnit, "DumpThresholds");
  std::string column, value;
  _IntfOper op;
  // ParseSituation yields only QJM_EQ or QJM_NE, so two labels cover every case.
  if (ParseSituation(situationName, &column, &op, &value))
    TYK1_Printf(&record, __LINE__, "\tthreshold situation=(%s) %s %s (%s)\n",
                situationName, column.c_str(), op == QJM_EQ ? "EQ" : "NE",
                value.c_str());
  else
    TYK1_Printf(&record, __LINE__, "\tthreshold situation=(%s) none\n",
                situationName);
}

vexra* vexra::UseHandle(unsigned long handle) {
  std::lock_guard<std::mutex> hold(g_handleMutex);
  auto found = g_handles.find(handle);
  if (found == g_handles.end()) return nullptr;
  // Every successful call must be paired with HND1_Drop.
  ++found->second.holds;
  return found->second.request;
}

void HND1_Drop(unsigned long handle) {
  std::lock_guard<std::mutex> hold(g_handleMutex);
  auto found = g_handles.find(handle);
  // Unknown handles are ignored, and the count never goes below zero.
  if (found != g_handles.end() && found->second.holds > 0)
    --found->second.holds;
}

void QJM_SetDispatchHook(unsigned long (*hook)(vexra* request)) {
  g_dispatchHook.store(hook);
}

// ---- JQA ----

extern "C" {

void JQA_SetAffinity(char* affinity) {
  {
    std::lock_guard<std::mutex> hold(g_affinityMutex);
    // A copy is kept, so the caller's buffer need not outlive the call; null is stored as the
    // empty text.
    g_affinity = affinity ? affinity : "";
  }
  QJM_Print("affinity=(%s)", QJM_EscapeText(affinity).c_str());
}

int JQA_SetVersionUsingProduct(char* product, char* buffer, int size) {
  // snprintf truncates to size-1 characters and always terminates.
  if (buffer && size > 0) snprintf(buffer, size, "%s", "06.10.00");
  QJM_Print("version product=(%s) rc=0", QJM_EscapeText(product).c_str());
  return 0;
}

void JQA_SetNodeType(char* product) {
  QJM_Print("nodetype=(%s)", QJM_EscapeText(product).c_str());
}

char* JQA_GetCurrentHVN() {
  // The environment's own storage is returned without a copy; callers must not write through
  // either result.
  char* name = getenv("QJM_HVNNAME");
  return name ? name : const_cast<char*>("");
}

void JQA_Shutdown(int reason) { QJM_Print("shutdown %d", reason); }

}  // extern "C"
