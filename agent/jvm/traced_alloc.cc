/*
 * Allocates heap memory that traces its failure, and formats text into such memory after a first
 * vsnprintf pass measures it.
 */
#include "traced_alloc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

char* tracedAlloc(const AgentLevels& trace, size_t size) {
  char* buffer = static_cast<char*>(malloc(size));
  if (buffer == nullptr)
    TRACE_ERROR(trace, "Memory allocation failed.  Allocation size: %d bytes",
                static_cast<int>(size));
  return buffer;
}

char* formatText(const AgentLevels& trace, size_t minSize, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) return nullptr;
  size_t size = static_cast<size_t>(length) + 1;
  // minSize only raises the size; a longer text still gets length + 1.
  if (size < minSize) size = minSize;
  char* buffer = tracedAlloc(trace, size);
  if (buffer == nullptr) return nullptr;
  // Started again because the measuring pass consumed the argument list.
  va_start(args, format);
  vsnprintf(buffer, size, format, args);
  va_end(args);
  return buffer;
}
