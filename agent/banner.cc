// Start banner and usage text.
#include "banner.h"

#include <cstring>

void formatBanner(char* out, size_t size, const char* baseName,
                  const struct tm& when) {
  memset(out, 0, size);
  int hour = when.tm_hour;
  const char* suffix = "AM";
  // Hours 12 to 23 are PM and only 13 to 23 lose twelve, so 12 stays 12 PM, 0 shows as 00 AM and
  // 13 as 01 PM.
  if (hour > 11) {
    suffix = "PM";
    if (hour > 12) hour -= 12;
  }
  // The name goes in through %s, so a percent sign in it is printed as it is.
  snprintf(out, size,
           "%s : %02d/%02d/%4d %02d:%02d:%02d %s: Started, will check for "
           "work at next 5 minute boundary\n",
           baseName, when.tm_mon + 1, when.tm_mday, when.tm_year + 1900, hour,
           when.tm_min, when.tm_sec, suffix);
}

void writeUsage(FILE* out, const char* baseName) {
  fprintf(out, "\n\n  Usage: %s <console>", baseName);
  fputs("\n\n  where console allows running from a command line", out);
  fflush(out);
}
