// Agent framework (libqjm): main loop, table managers and data requests.
//
// The project's own implementation of the agent framework the agent is built
// against. Instead of a monitoring server it carries out a request script
// (QJM_SCRIPT, else standard input), line by line as it is read:
//   request ID TABLE TYPE [INTERVAL [SITUATION]]
//   sample ID [COUNT]      spawn ID [THREADS]     columns ID
//   dump ID                drop ID                stop
// Blank lines and lines starting with "#" are skipped. TYPE is EXCEPTION,
// INTERVAL, DEMAND, EVENT or 1 to 4; INTERVAL defaults to 60 seconds and
// SITUATION to the empty text. TABLE may use the escapes \r, \t, \\ and \xNN
// so that any registered table code can be named.
//
// Everything the framework prints goes to standard output, one flushed line
// per event, each beginning "qjm: "; every value in a line (affinity,
// product, table and application codes, request IDs, column names, rows,
// the words and paths in error reasons) is shown as QJM_Escape shows it, so
// no value can break a line. Choices beyond the script:
//   - a situation "COLUMN=VALUE" or "COLUMN!=VALUE" makes CheckForException
//     test rows with ColumnIsException (operators QJM_EQ and QJM_NE); any
//     other situation, and the empty one, passes every row;
//   - Dispatch prints "qjm: dispatch table=(<table>) rows=<count>" and one
//     "qjm: row <i> <bytes>" line per buffered row (bytes escaped, trailing
//     zero bytes dropped), then returns 0 or what the dispatch hook returns;
//   - a second manager with the application and table code of a registered
//     one is refused with QJM_ALREADY_REGISTERED;
//   - a request for an ID that is still held is a line that cannot be
//     carried out ("qjm: error line <n>: request ID exists already"); the
//     held request stays as it is;
//   - drop forgets the ID, which a later request may use again; every
//     request is destroyed exactly once, at its drop or, for those still
//     held, at the script's end in the order they were made;
//   - a spawn that cannot make all its threads stops making them, waits for
//     those it made (each takes its sample) and is a line that cannot be
//     carried out ("qjm: error line <n>: spawn made <m> of <threads>
//     threads: <reason>").
#ifndef FRAMEWORK_QJM_H
#define FRAMEWORK_QJM_H

#include <string>

#include "zvj.h"

// Status of RegisterWithManager for a manager whose application and table
// code are taken already.
constexpr unsigned long QJM_ALREADY_REGISTERED = 0x21060010;

class vexra;
class TableManager;

// Data request as the monitoring server describes it; read only by vexra.
struct RequestDetail {
  int sampleType;             // 1 EXCEPTION, 2 INTERVAL, 3 DEMAND, 4 EVENT
  int interval;               // seconds
  const char* situationName;  // never null
};

// Where a request comes from; passes through the agent unread.
struct ContextInfo {
  const char* requestId;
};

// Comparison operator of a situation predicate.
enum _IntfOper { QJM_EQ = 0, QJM_NE, QJM_LT, QJM_LE, QJM_GT, QJM_GE };

// Result of an automation command; passes through unread.
struct VexraAutomationCapsule {
  long status;
};

struct ColumnInfo {
  const char* name;
  unsigned short offset;
  unsigned short length;
  unsigned short type;
};

// Singly linked list of element pointers, appended at the end; owns its
// nodes, not the elements.
class LinkedList {
 public:
  struct Node {
    void* element;
    Node* next;
  };
  LinkedList() = default;
  ~LinkedList();
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;
  void Append(void* element);
  // Removes the first node holding `element`; 1 when one was removed.
  int Remove(void* element);
  int Count() const;
  Node* first = nullptr;
};

class LinkedListIter {
 public:
  explicit LinkedListIter(LinkedList* list);
  virtual ~LinkedListIter();
  // The next element, or null at the end.
  void* Next();

 private:
  LinkedList::Node* next_;
};

class VexraListIter : public LinkedListIter {
 public:
  explicit VexraListIter(LinkedList* list) : LinkedListIter(list) {}
  ~VexraListIter() override;
};

class TableManager {
 public:
  // Copies both texts.
  TableManager(const char* appl, const char* table);
  virtual ~TableManager();
  virtual unsigned long Shutdown(unsigned long reason);
  virtual vexra* CreateVexra(RequestDetail* detail, ContextInfo* context) = 0;

  // 0 when registered; QJM_ALREADY_REGISTERED for a taken pair. Prints
  // "qjm: registered appl=(..) table=(..) rc=<n>" either way.
  static unsigned long RegisterWithManager(TableManager* manager);

  char* appl;
  char* table;
  QSV1_Lock lock;      // guards `requests`
  LinkedList requests;  // active vexra pointers
};

// Row buffer of a request.
struct VexraData {
  int allocated;  // rows the buffer has room for
  int allocSize;  // rows added at each growth
  int rowSize;    // bytes per row
  int count;      // rows held
  char* buffer;
};

class vexra {
 public:
  vexra(RequestDetail* detail, ContextInfo* context, TableManager* owner);

  virtual void PrintSelf() = 0;
  virtual void TakeSample() = 0;
  virtual unsigned long NumColumns() = 0;
  virtual unsigned long GetColumnInfo(ColumnInfo* info, int index) = 0;
  virtual long ExecuteCommand(char* command, int length, char* parameters);
  virtual ~vexra();
  // Appends rowSize bytes of `row` to _data; 0 when appended.
  virtual unsigned long InsertRow(char* row);
  // Nonzero when the row satisfies the request's situation.
  virtual unsigned long CheckForException(char* row);
  virtual unsigned long ColumnIsException(char* row, char* column, _IntfOper op,
                                          char* value) = 0;
  virtual void CommandCompleted(VexraAutomationCapsule* capsule);

  // Sends the buffered rows; 0 = success.
  unsigned long Dispatch();
  // Compares the first `width` bytes of `data` (up to a zero byte) with
  // `value` by `op`; nonzero when the predicate holds.
  int IsException(_IntfOper op, char* data, char* value, int width);
  // Traces the request's thresholds (its situation), with no level test.
  void DumpThresholds();
  // A hold on the request with that handle, or null when there is none.
  static vexra* UseHandle(unsigned long handle);

  TableManager* owner;
  int sampleType;
  int interval;
  char* situationName;
  unsigned int requestNumber;  // the framework's number of the request
  unsigned long handle;
  VexraData _data;
};

// Releases a hold taken with vexra::UseHandle.
void HND1_Drop(unsigned long handle);

extern "C" {
// Runs the loader and the script on a framework thread of its own and waits
// for it. 0 at the script's end or stop; 1 when the QJM_SCRIPT file cannot
// be opened or the framework thread cannot be started ("qjm: cannot start
// the framework thread: <reason>"; the loader is then not called).
int qjmmain(int argc, char** argv);
void JQA_RegisterAgentLoader(unsigned long (*loader)());
void JQA_Shutdown(int reason);
// The framework keeps its own copy.
void JQA_SetAffinity(char* affinity);
// 0 when the version was found; fills `buffer` (at most size-1 characters).
int JQA_SetVersionUsingProduct(char* product, char* buffer, int size);
void JQA_SetNodeType(char* product);
// The value of QJM_HVNNAME, or the empty text; never null.
char* JQA_GetCurrentHVN();
}

// For tests: when set, Dispatch returns what the hook returns for the request
// (after printing its rows). Null restores the plain behaviour.
void QJM_SetDispatchHook(unsigned long (*hook)(vexra* request));

// For tests and tools: the text with control characters and bytes above 126
// shown escaped (\r, \t, \n, \\, \xNN).
std::string QJM_Escape(const char* text, size_t length);

#endif  // FRAMEWORK_QJM_H
