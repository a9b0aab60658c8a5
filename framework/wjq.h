// Status decoding (libwjq): the message text and HTTP status of a status
// that the SOAP client (qzf.h) returned.
//
// WJQ1_QueryStatus(size, record, rc) fills `record` and returns 0 for the
// statuses below; it returns WJQ1_BAD_RECORD when record is NULL or size is
// below sizeof(QueryStatusRecord), and WJQ1_NOT_OURS for any other rc (0,
// the small statuses 1 to 4, QZF1_INFO, unknown bits or codes), leaving the
// record untouched.
//
//   rc                           message                        httpStatus
//   QZF1_WARN | 300..399         the HTTP reason phrase*        the code
//   QZF1_FAIL | 100..199,        the HTTP reason phrase*        the code
//               400..999
//   QZF1_RETRY | 1000 + 7        libcurl's text for the error   0
//   QZF1_RETRY | 1000 + 28       libcurl's text for the error   0
//   QZF1_FAIL | 1000 + e         libcurl's text for error e     0
//               (e a libcurl error number other than 0, 7, 28)
//
// * Reason phrases: 300 "Multiple Choices", 301 "Moved Permanently",
//   302 "Found", 303 "See Other", 304 "Not Modified", 307 "Temporary
//   Redirect", 308 "Permanent Redirect", 400 "Bad Request", 401
//   "Unauthorized", 403 "Forbidden", 404 "Not Found", 405 "Method Not
//   Allowed", 408 "Request Timeout", 413 "Payload Too Large", 415
//   "Unsupported Media Type", 500 "Internal Server Error", 501 "Not
//   Implemented", 502 "Bad Gateway", 503 "Service Unavailable", 504
//   "Gateway Timeout"; any other code: "Redirect not followed" (3xx),
//   "Client error" (4xx), "Server error" (5xx), "Unexpected HTTP status".
//
// The message is static text; read it with `messageLength` as its length.
#ifndef FRAMEWORK_WJQ_H
#define FRAMEWORK_WJQ_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QueryStatusRecord {
  int status;  // rc as given
  int type;    // rc & QZF1_TYPE_MASK
  int code;    // rc & QZF1_CODE_MASK
  const char* message;
  int messageLength;
  int httpStatus;
} QueryStatusRecord;

enum { WJQ1_BAD_RECORD = 1, WJQ1_NOT_OURS = 2 };

int WJQ1_QueryStatus(int size, QueryStatusRecord* record, int rc);

#ifdef __cplusplus
}
#endif

#endif  // FRAMEWORK_WJQ_H
