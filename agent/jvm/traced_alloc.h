// Heap memory of the agent's units whose failure is traced, as
// "Memory allocation failed.  Allocation size: %d bytes", at the levels of
// the function that asks for it.
#ifndef AGENT_JVM_TRACED_ALLOC_H
#define AGENT_JVM_TRACED_ALLOC_H

#include <stddef.h>

#include "zvj_trace.h"

// `size` bytes from malloc; null when memory runs out, which is traced
// against `trace`. The caller frees it.
char* tracedAlloc(const AgentLevels& trace, size_t size);

// The formatted text in a heap buffer of at least `minSize` bytes, grown to
// fit the text whatever its length; the caller frees it. Null when memory
// runs out, which is traced against `trace`.
char* formatText(const AgentLevels& trace, size_t minSize, const char* format,
                 ...) __attribute__((format(printf, 3, 4)));

#endif  // AGENT_JVM_TRACED_ALLOC_H
