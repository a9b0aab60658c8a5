// Heap texts of the Java runtime's units, whose allocation failure is traced
// at the levels of the function that asks for them.
#ifndef AGENT_JVM_JVM_TRACE_H
#define AGENT_JVM_JVM_TRACE_H

#include <stddef.h>

#include "zvj_trace.h"

// The formatted text in a heap buffer of at least `minSize` bytes, grown to
// fit the text whatever its length; the caller frees it. Null when memory
// runs out, which is traced against `trace`.
char* formatText(const AgentLevels& trace, size_t minSize, const char* format,
                 ...) __attribute__((format(printf, 3, 4)));

#endif  // AGENT_JVM_JVM_TRACE_H
