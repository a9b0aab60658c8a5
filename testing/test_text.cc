/*
 * Counts the occurrences of one text in another; each search resumes just past the last match.
 * Example: "aa" in "aaa" is found at 0, the next search starts at 2 and finds nothing, so the
 * count is 1.
 */
#include "test_text.h"

namespace vqxtest {

int countOf(const std::string& text, const std::string& part) {
  if (part.empty()) return 0;
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

}  // namespace vqxtest
