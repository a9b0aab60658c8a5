// Fuzzes the request tool's file reading on the input as a file: the request
// read into its 8192-byte buffer, and the URL lines read one piece at a time.
//
// Properties: the request holds at most 8190 characters and the buffer stays
// zero-terminated; without zero bytes in the file the request is the file's
// start. Each URL piece takes at most 511 characters of the file, ends at a
// line feed, at 511 characters or at the file's end; its URL is the piece up
// to the first blank or line end, holds no blank, and every byte is read once.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "qzfsoap.h"

namespace {

FILE* openText(const std::string& text) {
  // fmemopen refuses an empty buffer on some C libraries; an empty
  // temporary file stands in.
  if (text.empty()) return tmpfile();
  return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

void checkRequest(const std::string& text) {
  FILE* file = openText(text);
  if (file == nullptr) return;
  // A heap block of the exact size, filled with junk the reading must clear.
  std::unique_ptr<char[]> buffer(new char[kRequestBufferSize]);
  memset(buffer.get(), 'x', kRequestBufferSize);
  int length = readRequest(file, buffer.get());
  fclose(file);
  if (length < 0 || length > kRequestBufferSize - 2) abort();
  if (buffer[length] != '\0' || buffer[kRequestBufferSize - 1] != '\0') abort();
  if (static_cast<int>(strlen(buffer.get())) != length) abort();
  if (text.find('\0') == std::string::npos) {
    std::string::size_type expect = text.size() < 8190 ? text.size() : 8190;
    if (text.compare(0, expect, buffer.get(), length) != 0 ||
        static_cast<size_t>(length) != expect)
      abort();
  }
}

void checkUrls(const std::string& text) {
  FILE* file = openText(text);
  if (file == nullptr) return;
  std::unique_ptr<char[]> line(new char[kUrlLineSize]);
  long before = 0;
  size_t pieces = 0;
  while (readUrlLine(file, line.get())) {
    long after = ftell(file);
    if (++pieces > text.size()) abort();  // each piece takes a byte at least
    if (after <= before || after - before > kUrlLineSize - 1) abort();
    std::string piece = text.substr(before, after - before);
    std::string::size_type lf = piece.find('\n');
    bool endsLine = lf == piece.size() - 1;
    if (lf != std::string::npos && !endsLine) abort();
    if (!endsLine && piece.size() != kUrlLineSize - 1 &&
        static_cast<size_t>(after) != text.size())
      abort();
    std::string url(line.get());
    if (url.size() > kUrlLineSize - 1 || url.find(' ') != std::string::npos)
      abort();
    if (url != piece.substr(0, piece.find_first_of(std::string(" \n\0", 3))))
      abort();
    before = after;
  }
  if (static_cast<size_t>(before) != text.size()) abort();
  fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  checkRequest(text);
  checkUrls(text);
  return 0;
}
