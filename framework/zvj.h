// Base services (libzvj): tracing, settings, locks and process start-up.
//
// This is the project's own implementation of the base-services library the
// programs are built against. Choices it makes where the interface leaves room:
//
// Trace specification: the value of ZVJ_TYK1, read at the first sync and
// again on TYK1_Refresh:
//   words separated by blanks; level words add bits and ignore letter case:
//     ERROR 0x80, FLOW 0x40 (entry and exit events), STATE 0x10, DETAIL 0x01,
//     ALL every bit, NONE no bit.
//   "(UNIT:prefix words...)" adds its words only to units whose name begins
//   with prefix (letter case ignored); the group ends at a word ending in ")"
//   or at the end of the text. Unknown words are ignored. Unset or empty
//   means ERROR.
//
// Trace lines are appended to the file named by ZVJ_TRACE_FILE (looked up at
// each write, so a test can point it elsewhere), or go to standard error when
// it is unset or cannot be opened; never to standard output. Each line is
//   YYYY-MM-DD HH:MM:SS.mmm [tid] UNIT function(line): message
// written with one write() under a lock, so lines of several threads never
// interleave. A message keeps its inner line ends; one trailing line end is
// dropped, and the line always ends with one. Events read "Entry", "Exit"
// and "Exit rc=<value>".
#ifndef FRAMEWORK_ZVJ_H
#define FRAMEWORK_ZVJ_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

// Trace flag bits.
enum {
  TYK1_DETAIL = 0x01,
  TYK1_STATE = 0x10,
  TYK1_FLOW = 0x40,
  TYK1_ERROR = 0x80,
  TYK1_ALL = 0xffffffff
};

// Event kinds of TYK1_Event.
enum { TYK1_ENTRY = 0, TYK1_EXIT_VALUE = 1, TYK1_EXIT = 2 };

// One per source file.
typedef struct TYK1_Unit {
  int version;  // 400
  void* lib;    // the library's word
  const char* file;
  int fileLen;
  const char* date;
  int dateLen;
  const char* time;
  int timeLen;
  const char* name;
  int nameLen;
  const char* component;
  int componentLen;
  int zero1;
  int zero2;
  void (*stamp)(void);
} TYK1_Unit;

// One per traced function.
typedef struct TYK1_Record {
  TYK1_Unit* unit;
  const char* function;
  int functionLen;
  int line;
  int* sync;       // the unit's sync word, 1 at start
  void* lib;       // the library's word
  unsigned flags;  // cached flags
  int snapshot;    // sync word at the last TYK1_Sync
  int zero1;
  int zero2;
} TYK1_Record;

// Defines a unit block `var` with its sync word for this source file.
#define TYK1_DEFINE_UNIT(var, unitName)                                     \
  static int var##_sync = 1;                                                \
  static TYK1_Unit var = {400,          0,  __FILE__, sizeof(__FILE__) - 1, \
                          __DATE__,     sizeof(__DATE__) - 1,               \
                          __TIME__,     sizeof(__TIME__) - 1,               \
                          unitName,     sizeof(unitName) - 1,               \
                          "*",          1,  0,        0,                    \
                          0}

// Defines the trace record `var` of function `fn` in the unit `unitVar`.
#define TYK1_DEFINE_RECORD(var, unitVar, fn)                                  \
  static TYK1_Record var = {&unitVar, fn, sizeof(fn) - 1, __LINE__,          \
                            &unitVar##_sync, 0, 0, 0, 0, 0}

// Refreshes the record's flags from the trace specification and stores them
// with the current sync word. Returns the flags.
unsigned TYK1_Sync(TYK1_Record* record);

// Raises an event: kind TYK1_ENTRY, TYK1_EXIT_VALUE (with an int value) or
// TYK1_EXIT.
void TYK1_Event(TYK1_Record* record, int line, int kind, ...);

// Writes one trace line, printf-like. The caller tests the level.
void TYK1_Printf(TYK1_Record* record, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The cached flags while the record's snapshot equals the unit's sync word,
// else those of TYK1_Sync.
static inline unsigned TYK1_Flags(TYK1_Record* record) {
  if (__atomic_load_n(&record->snapshot, __ATOMIC_ACQUIRE) ==
      __atomic_load_n(record->sync, __ATOMIC_ACQUIRE))
    return __atomic_load_n(&record->flags, __ATOMIC_RELAXED);
  return TYK1_Sync(record);
}

// Beyond the maker's interface, for tests and tools: re-reads ZVJ_TYK1 and
// changes the sync word of every unit synced so far, so each record re-syncs.
void TYK1_Refresh(void);

// Beyond the maker's interface: the flags that `spec` gives a unit named
// `unitName` (NULL spec: ERROR).
unsigned TYK1_ParseSpec(const char* spec, const char* unitName);

// Process start-up. Keeps the program id; leaves argc and argv unchanged.
int QSV1_Main(int* argc, char** argv, const char* programId);

// The value of the setting `name` in the process environment at the time of
// the call, else `defaultValue`. The value stays the library's.
char* QSV1_GetEnv(const char* name, const char* defaultValue);

// Sets a setting from "NAME=value" for this process and the programs it
// starts. The text is copied, and the copy is kept for the life of the
// process, so values handed out before stay valid. Returns 0, or -1 when the
// text has no "=".
int QSV1_PutEnv(const char* text);

// A lock a thread may take more than once.
typedef struct QSV1_Lock {
  pthread_mutex_t mutex;
} QSV1_Lock;

void QSV1_InitLock(QSV1_Lock* lock);
void QSV1_DestroyLock(QSV1_Lock* lock);
// Waits until the calling thread holds the lock.
void QSV1_GetLock(QSV1_Lock* lock);
void QSV1_ReleaseLock(QSV1_Lock* lock);

#ifdef __cplusplus
}
#endif

#endif  // FRAMEWORK_ZVJ_H
