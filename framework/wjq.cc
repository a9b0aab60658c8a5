// Status decoding for the statuses the SOAP client makes.
#include "wjq.h"

#include <curl/curl.h>

#include <cstring>

#include "qzf.h"

namespace {

// Pairs an HTTP status with the reason phrase reported for it.
struct Phrase {
  int code;
  const char* text;
};

// Searched linearly; codes not listed fall back to a phrase for their class.
const Phrase kPhrases[] = {
    {300, "Multiple Choices"},      {301, "Moved Permanently"},     {302, "Found"},
    {303, "See Other"},             {304, "Not Modified"},          {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},    {400, "Bad Request"},           {401, "Unauthorized"},
    {403, "Forbidden"},             {404, "Not Found"},             {405, "Method Not Allowed"},
    {408, "Request Timeout"},       {413, "Payload Too Large"},     {415, "Unsupported Media Type"},
    {500, "Internal Server Error"}, {501, "Not Implemented"},       {502, "Bad Gateway"},
    {503, "Service Unavailable"},   {504, "Gateway Timeout"},
};

// For example, 418 is not listed and gives "Client error", while 600 gives "Unexpected HTTP
// status".
const char* reasonPhrase(int code) {
  for (const Phrase& p : kPhrases)
    if (p.code == code) return p.text;
  if (code >= 300 && code <= 399) return "Redirect not followed";
  if (code >= 400 && code <= 499) return "Client error";
  if (code >= 500 && code <= 599) return "Server error";
  return "Unexpected HTTP status";
}

// The message and HTTP status of a status the client makes; NULL for others.
const char* decode(unsigned rc, int* http) {
  // Any bit outside the type and code masks marks a status the client did not make.
  if (rc & ~(QZF1_TYPE_MASK | QZF1_CODE_MASK)) return nullptr;
  unsigned type = rc & QZF1_TYPE_MASK;
  int code = static_cast<int>(rc & QZF1_CODE_MASK);
  *http = 0;
  // Codes from QZF1_TRANSPORT_BASE up carry a libcurl error as code minus the base. A connect
  // failure or a time-out must be typed QZF1_RETRY; any other error must be typed QZF1_FAIL.
  if (code >= QZF1_TRANSPORT_BASE) {
    int e = code - QZF1_TRANSPORT_BASE;
    bool retry = e == CURLE_COULDNT_CONNECT || e == CURLE_OPERATION_TIMEDOUT;
    // An offset of 0 is CURLE_OK, which is no error, so it is refused together with anything at or
    // past CURL_LAST.
    if (e <= 0 || e >= CURL_LAST) return nullptr;
    if (type != (retry ? QZF1_RETRY : QZF1_FAIL)) return nullptr;
    return curl_easy_strerror(static_cast<CURLcode>(e));
  }
  // 3xx is valid only as a warning, while 1xx and 400 upward are valid only as failures; 2xx is
  // never one of the client's statuses, so 200 gives NULL.
  bool warn = code >= 300 && code <= 399;
  bool fail = (code >= 100 && code <= 199) || code >= 400;
  if (!(type == QZF1_WARN && warn) && !(type == QZF1_FAIL && fail)) return nullptr;
  *http = code;
  return reasonPhrase(code);
}

}  // namespace

// Returns WJQ1_BAD_RECORD for a null or undersized record and WJQ1_NOT_OURS when decode refuses
// the status; otherwise it fills the record and returns 0.
extern "C" int WJQ1_QueryStatus(int size, QueryStatusRecord* record, int rc) {
  if (!record || size < static_cast<int>(sizeof(QueryStatusRecord))) return WJQ1_BAD_RECORD;
  int http = 0;
  const char* message = decode(static_cast<unsigned>(rc), &http);
  if (!message) return WJQ1_NOT_OURS;
  record->status = rc;
  record->type = static_cast<int>(static_cast<unsigned>(rc) & QZF1_TYPE_MASK);
  record->code = static_cast<int>(static_cast<unsigned>(rc) & QZF1_CODE_MASK);
  record->message = message;
  // The length excludes the terminating zero.
  record->messageLength = static_cast<int>(strlen(message));
  record->httpStatus = http;
  return 0;
}
