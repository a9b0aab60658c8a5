// The agent's start banner and usage text.
#ifndef AGENT_BANNER_H
#define AGENT_BANNER_H

#include <cstddef>
#include <cstdio>
#include <ctime>

// Room for the longest banner (92 characters with a 10-character name).
constexpr size_t VQX_BANNER_SIZE = 300;

// Formats the start banner for `baseName` at the local time `when` into
// `out` (`size` bytes, zero-filled first), the hour on a 12-hour clock.
void formatBanner(char* out, size_t size, const char* baseName,
                  const struct tm& when);

// Writes the usage text for `baseName` to `out`; it ends without a line end.
void writeUsage(FILE* out, const char* baseName);

#endif  // AGENT_BANNER_H
