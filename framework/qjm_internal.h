// Parts of the agent framework shared by its own sources and tests.
#ifndef FRAMEWORK_QJM_INTERNAL_H
#define FRAMEWORK_QJM_INTERNAL_H

#include <string>

#include "qjm.h"

// Prints "qjm: " and the formatted text as one flushed line on stdout.
void QJM_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// QJM_Escape of the whole text (the empty text for null): every value the
// framework prints goes through it, so that a line end in it cannot start a
// line of its own.
std::string QJM_EscapeText(const char* text);

// The first registered manager of that table code, or null.
TableManager* QJM_FindManager(const std::string& table);

// One parsed line of the request script.
struct QJM_Command {
  enum Kind { kNone, kRequest, kSample, kSpawn, kColumns, kDump, kDrop, kStop };
  Kind kind = kNone;
  std::string id;
  std::string table;      // request: the table code, escapes decoded
  int type = 0;           // request: 1 to 4
  int interval = 60;      // request: seconds
  std::string situation;  // request
  int count = 1;          // sample: times; spawn: threads
};

// Parses one script line (without its line end). 0 when it parsed, kind
// kNone for a blank or comment line; otherwise 1 with the reason.
int QJM_ParseLine(const std::string& line, QJM_Command* command,
                  std::string* reason);

// Largest COUNT of sample and THREADS of spawn.
constexpr int QJM_MAX_COUNT = 1000000;
constexpr int QJM_MAX_THREADS = 256;

#endif  // FRAMEWORK_QJM_INTERNAL_H
