// The agent loader: settings, the Java trace-log path, the framework's
// identity calls and the attribute file whose tables go to the table slots.
#ifndef AGENT_LOADER_H
#define AGENT_LOADER_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>

#include "zvj_trace.h"

// Tables registered so far: the index of the next free slot
// (VQX_SLOT_COUNT when all are taken).
extern int tableNumber;

// The framework's loader callback. 0 when the attribute file was read to
// its end; 1 when a setting is missing, the file name does not fit or an
// allocation fails. Ends the process with status 1 when the attribute file
// cannot be opened.
unsigned long LoadAgents();

// Registers one table through the next free slot. 0 when registered or the
// code is empty; 1 when no slot is free, an allocation fails or the slot's
// init fails.
int processTable(char* tableName, char* tableCode, int columnCount,
                 char* quorlaHome, char* productCode, char* lowerProductCode,
                 char* javaClassPath, char* javaHome, char* zvjTyk1);

// Buffer sizes of the parse: a line keeps at most 1023 characters, a table
// name 63 and a table code 31.
constexpr int VQX_LINE_SIZE = 1024;
constexpr int VQX_NAME_SIZE = 64;
constexpr int VQX_CODE_SIZE = 32;

// The buffers one parse works in, of the sizes above.
struct AttrBuffers {
  char* line;
  char* name;
  char* code;
};

// Called with the table name, code and column count of each table the parse
// completes.
using TableHandOver = std::function<void(char* name, char* code, int columns)>;

// Reads `file` to its end and hands over every completed table. Its messages
// are written at the levels `trace` (those of the caller).
void parseAttributeFile(FILE* file, const AttrBuffers& buffers,
                        const AgentLevels& trace,
                        const TableHandOver& handOver);

// Forms the Java trace-log path of the installation `quorlaHome` for the
// host-name text `host` and the time `when` into `out` (`size` bytes).
// 0 when it fits, 1 when it does not.
int formatZvjFilePath(char* out, size_t size, const char* quorlaHome,
                      const char* host, time_t when);

#endif  // AGENT_LOADER_H
