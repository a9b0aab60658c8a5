// The SOAP request tool: posts one request file's text to every URL of a URL
// file and prints each request, response and status.
#ifndef SOAP_QZFSOAP_H
#define SOAP_QZFSOAP_H

#include <cstdio>

enum {
  kRequestBufferSize = 8192,  // holds at most 8190 characters and a zero byte
  kUrlLineSize = 512          // one read takes at most 511 characters
};

// Zero-fills `buffer` (kRequestBufferSize bytes) and reads `file` into it line
// by line, line ends kept, until the end of the file or 8190 characters.
// Returns the length of the text before the first zero byte.
int readRequest(FILE* file, char* buffer);

// Reads the next line, or the next 511-character piece of a longer line,
// into `line` (kUrlLineSize bytes) and cuts it to its URL: at the first
// blank, else at its line end. Returns 0 at the end of the file, else 1.
int readUrlLine(FILE* file, char* line);

// The whole run of the tool with its arguments (argv[0] the program name),
// writing to `out`. Always returns 0.
int runSoapTool(int argc, char** argv, FILE* out);

#endif  // SOAP_QZFSOAP_H
