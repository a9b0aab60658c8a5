// Trace helpers of the Java runtime's units: lines written when their level
// is on in the flags read as the traced function began, and heap texts whose
// allocation failure is traced.
#ifndef AGENT_JVM_JVM_TRACE_H
#define AGENT_JVM_JVM_TRACE_H

#include <stddef.h>

#include "zvj.h"

#define TRACE_AT(bit, record, flags, ...)                          \
  do {                                                             \
    if (((flags) & (bit)) == (bit))                                \
      TYK1_Printf(record, __LINE__, __VA_ARGS__);                  \
  } while (0)
#define TRACE_DETAIL(record, flags, ...) \
  TRACE_AT(TYK1_DETAIL, record, flags, __VA_ARGS__)
#define TRACE_ERROR(record, flags, ...) \
  TRACE_AT(TYK1_ERROR, record, flags, __VA_ARGS__)
#define TRACE_ALWAYS(record, ...) TYK1_Printf(record, __LINE__, __VA_ARGS__)

// The formatted text in a heap buffer of at least `minSize` bytes, grown to
// fit the text whatever its length; the caller frees it. Null when memory
// runs out, which is traced against `record`.
char* formatText(TYK1_Record* record, unsigned flags, size_t minSize,
                 const char* format, ...) __attribute__((format(printf, 4, 5)));

#endif  // AGENT_JVM_JVM_TRACE_H
