// Small text helpers of the tests.
#ifndef TESTING_TEST_TEXT_H
#define TESTING_TEST_TEXT_H

#include <string>
#include <utility>

namespace vqxtest {

// The number of times `part` occurs in `text`, counted without overlaps.
int countOf(const std::string& text, const std::string& part);

// A modifiable copy of a text, for the char* parameters of C interfaces.
class Arg {
 public:
  Arg(std::string text) : text_(std::move(text)) {}
  operator char*() { return &text_[0]; }

 private:
  std::string text_;
};

}  // namespace vqxtest

#endif  // TESTING_TEST_TEXT_H
