// Heap memory of the agent's units whose failure is traced, as
// "Memory allocation failed.  Allocation size: %d bytes", at the levels of
// the function that asks for it.
#ifndef AGENT_JVM_TRACED_ALLOC_H
#define AGENT_JVM_TRACED_ALLOC_H

#include <stddef.h>
#include <stdlib.h>

#include <memory>

#include "zvj_trace.h"

// Room of the agent's path buffers (the Java trace-file path, the attribute
// file's name, the least room of the attribute folder's option): a path
// keeps at most 1023 characters.
constexpr int VQX_PATH_SIZE = 1024;

// Frees heap text from malloc, tracedAlloc or formatText.
struct FreeDeleter {
  void operator()(char* text) const { free(text); }
};
// Heap text freed as its holder goes.
using HeapText = std::unique_ptr<char, FreeDeleter>;

// `size` bytes from malloc; null when memory runs out, which is traced
// against `trace`. The caller frees it.
char* tracedAlloc(const AgentLevels& trace, size_t size);

// The formatted text in a heap buffer of at least `minSize` bytes, grown to
// fit the text whatever its length; the caller frees it. Null when memory
// runs out, which is traced against `trace`.
char* formatText(const AgentLevels& trace, size_t minSize, const char* format,
                 ...) __attribute__((format(printf, 3, 4)));

#endif  // AGENT_JVM_TRACED_ALLOC_H
