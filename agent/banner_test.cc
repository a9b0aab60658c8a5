/*
 * Checks the banner's 12-hour clock and its longest length by formatting into an 'x'-filled buffer
 * and comparing with the expected text, whose date is always 7 March 2024 unless changed.
 */
#include "banner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct tm at(int hour, int minute, int second) {
  struct tm when = {};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;  // March
  when.tm_mday = 7;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

std::string banner(const char* name, const struct tm& when) {
  char out[VQX_BANNER_SIZE];
  // Pre-filled so that the text read back ends only where formatBanner terminates it.
  memset(out, 'x', sizeof out);
  formatBanner(out, sizeof out, name, when);
  return out;
}

const char kTail[] = ": Started, will check for work at next 5 minute boundary\n";

TEST(BannerTest, HourOnATwelveHourClock) {
  struct Case {
    int hour, minute, second;
    const char* shown;
  } cases[] = {
      {0, 5, 9, "00:05:09 AM"},    {11, 59, 59, "11:59:59 AM"},
      {12, 0, 0, "12:00:00 PM"},   {13, 0, 0, "01:00:00 PM"},
      {23, 59, 59, "11:59:59 PM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(banner("vqx610", at(c.hour, c.minute, c.second)),
              std::string("vqx610 : 03/07/2024 ") + c.shown + kTail)
        << c.hour;
  }
}

TEST(BannerTest, NameIsTextAndLongestFits) {
  // A percent sign in the name is shown as it is, not read as a format.
  EXPECT_EQ(banner("v%s%d10", at(9, 0, 0)),
            std::string("v%s%d10 : 03/07/2024 09:00:00 AM") + kTail);
  struct tm last = at(23, 59, 59);
  // December 31 gives a two-digit month and day, the widest date.
  last.tm_mon = 11;
  last.tm_mday = 31;
  std::string longest = banner("vqx610.exe", last);
  // 92 is the 35-character head checked below plus the 57 characters of kTail.
  EXPECT_EQ(longest.size(), 92u);
  EXPECT_EQ(longest.substr(0, 35), "vqx610.exe : 12/31/2024 11:59:59 PM");
}

}  // namespace
