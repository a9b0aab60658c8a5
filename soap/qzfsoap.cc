// Reads the request and the URLs and posts the request to each URL in turn.
#include "qzfsoap.h"

#include <cstdlib>
#include <cstring>

#include "qzf.h"
#include "wjq.h"

namespace {

// The client defines no option bits; the tool passes the value it always has.
const int kRequestOptions = 256;

// Shown in place of the status's message when the status library refuses it.
const char kQueryStatusError[] = "Query status error";
// sizeof counts the closing zero byte, so this is 18, the number of characters printed through the
// %.*s precision.
const int kQueryStatusErrorLength = sizeof kQueryStatusError - 1;

// Keeps only the bits under QZF1_TYPE_MASK and names the four known types; any other pattern, such
// as 0x0C4C8000 alone in the decode test, reads as Unknown.
const char* typeName(unsigned rc) {
  switch (rc & QZF1_TYPE_MASK) {
    case QZF1_FAIL: return "Fail";
    case QZF1_RETRY: return "Retry";
    case QZF1_WARN: return "Warn";
    case QZF1_INFO: return "Info";
    default: return "Unknown";
  }
}

// A text given with its length as a printable pair: an absent text is empty
// and a negative length counts as 0.
const char* textOrEmpty(const char* text) { return text ? text : ""; }
// This is the %.*s precision. printf takes a negative precision as none and would read on to a
// zero byte, so a negative length and an absent text both give 0.
int precision(const char* text, int length) { return text && length > 0 ? length : 0; }

// Prints the reported length as it came, even when negative, but never more body bytes than that,
// so a body without a zero byte is not read past its end; length 2 of "hi there" prints "hi".
void printResponse(FILE* out, const char* url, const char* response, int length) {
  fprintf(out, "<<=====  SoapResponse: '%s' l'%d\n%.*s\n<<=====\n", url, length, precision(response, length),
          textOrEmpty(response));
}

void postToUrl(FILE* out, const char* url, const char* request, int requestLength) {
  // Starting from null and 0 keeps an earlier URL's response out of this call, and the final free
  // does nothing when no response was returned.
  char* response = nullptr;
  int responseLength = 0;
  fprintf(out, "=====>>  SoapRequest:  '%s' l'%d\n%s\n=====>>\n", url, requestLength, request);
  // Whatever befalls the call, the blocks printed so far are out.
  fflush(out);
  int rc = QZF1_SoapRequest(url, request, requestLength, &response, &responseLength, kRequestOptions);
  unsigned urc = static_cast<unsigned>(rc);
  // Only a non-zero code with every QZF1_FAMILY bit set is decoded; any other non-zero code gets
  // the raw line, with 0x80000000 printed as (-2147483648).
  if (rc == 0) {
    printResponse(out, url, response, responseLength);
  } else if ((urc & QZF1_FAMILY) == QZF1_FAMILY) {
    QueryStatusRecord record = {};
    int qrc = WJQ1_QueryStatus(sizeof record, &record, rc);
    const char* message = record.message;
    int messageLength = record.messageLength;
    if (qrc != 0) {
      message = kQueryStatusError;
      messageLength = kQueryStatusErrorLength;
    }
    // A decoded failure still shows a response before its status line, but only a non-empty one
    // whose first byte is not zero.
    if (response && responseLength > 0 && response[0] != '\0')
      printResponse(out, url, response, responseLength);
    // The last field is the HTTP status when decoding worked, else the status library's own return
    // code.
    fprintf(out, "<<=====  WJQ1 rc: 0x%.08x, '%.*s',\n            type: %s, WJQ1status=%d, %s=%d\n", urc,
            precision(message, messageLength), textOrEmpty(message), typeName(urc),
            static_cast<int>(urc & QZF1_STATUS_MASK), qrc == 0 ? "HTTPstatus" : "Querystatus",
            qrc == 0 ? record.httpStatus : qrc);
  } else {
    fprintf(out, "QZF1_SoapRequest rc: 0x%.08x (%d)\n", urc, rc);
  }
  free(response);
}

}  // namespace

int readRequest(FILE* file, char* buffer) {
  memset(buffer, 0, kRequestBufferSize);
  int length = 0;
  // fgets reads at most room - 1 characters, with room starting at 8191, and the loop stops once
  // room is down to 1, so byte 8191 stays zero from the memset.
  int room = kRequestBufferSize - 1;
  while (room > 1 && fgets(buffer + length, room, file)) {
    int n = static_cast<int>(strlen(buffer + length));
    length += n;
    room -= n;
  }
  return static_cast<int>(strlen(buffer));
}

int readUrlLine(FILE* file, char* line) {
  if (!fgets(line, kUrlLineSize, file)) return 0;
  // A blank cuts before the line feed, so "u note\n" gives "u"; a piece with neither keeps its
  // whole text.
  char* cut = strchr(line, ' ');
  if (!cut) cut = strchr(line, '\n');
  if (cut) *cut = '\0';
  return 1;
}

int runSoapTool(int argc, char** argv, FILE* out) {
  const char* requestName = "SOAPREQ";
  const char* urlsName = "URLS";
  if (argc > 1 && (strcmp(argv[1], "?") == 0 || strcmp(argv[1], "/?") == 0)) {
    fprintf(out, "\nUsage:  qzfsoap <soap request filename> <urls filename>\n\n");
    fprintf(out, "\t<soap request filename>:   defaults to \"SOAPREQ\"\n");
    fprintf(out, "\t<urls filename>:           defaults to \"URLS\"\n");
    return 0;
  }
  if (argc > 2) urlsName = argv[2];
  // The URL file is opened first, so when both files are missing only the URL file is reported.
  FILE* urls = fopen(urlsName, "r");
  if (!urls) {
    fprintf(out, "Unable to open URLS filename %s\n", urlsName);
    return 0;
  }
  if (argc > 1) requestName = argv[1];
  FILE* requestFile = fopen(requestName, "r");
  if (!requestFile) {
    fprintf(out, "Unable to open SOAP request filename %s\n", requestName);
    fclose(urls);
    return 0;
  }
  char request[kRequestBufferSize];
  int requestLength = readRequest(requestFile, request);
  fclose(requestFile);

  char line[kUrlLineSize];
  while (readUrlLine(urls, line)) postToUrl(out, line, request, requestLength);
  fclose(urls);
  return 0;
}
