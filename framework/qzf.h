// SOAP client (libqzf): posts a SOAP request over HTTP or HTTPS.
//
// QZF1_SoapRequest posts `length` bytes of `request` to `url` with
//   Content-Type: text/xml; charset=utf-8
//   SOAPAction: ""
// It follows no redirect, ignores proxy settings, verifies HTTPS peers as
// libcurl does by default, and times out (connect 5 s, whole request 30 s).
// Each thread keeps one connection cache, so calls to the same server reuse
// the connection.
//
// Response: whenever a whole HTTP response arrived (any HTTP status),
// *response is a malloc()ed buffer holding the *responseLength bytes of its
// body followed by one zero byte that is not counted; the caller frees it.
// The body is received straight into that buffer, so it is held only once.
// After a transport failure or a refused argument *response is NULL and
// *responseLength 0. `options` has no defined bits; it is accepted and
// ignored (callers pass 256).
//
// Result (unsigned 32-bit view; the type bits follow the masks below):
//
//   0                          HTTP 2xx
//   QZF1_WARN   | code         HTTP 3xx (not followed); code = HTTP status
//   QZF1_FAIL   | code         HTTP 1xx final answers, 4xx, 5xx and any
//                              status outside 100..599; code = HTTP status
//   QZF1_RETRY  | 1000 + e     connection refused or not made
//                              (e = CURLE_COULDNT_CONNECT, 7) or time-out
//                              (e = CURLE_OPERATION_TIMEDOUT, 28)
//   QZF1_FAIL   | 1000 + e     every other transport error, e = the libcurl
//                              error number (CURLcode), e.g. 6 for a host
//                              that cannot be resolved, 3 for a malformed URL
//   QZF1_FAIL   | 1000 + 23    a body that cannot be held: memory for it
//                              ran out, or it grew past INT_MAX - 1 bytes;
//                              the transfer is ended there (CURLE_WRITE_ERROR)
//   QZF1_EMPTY_URL      (1)    url is NULL or empty; nothing sent
//   QZF1_BAD_SCHEME     (2)    url does not begin with http:// or https://
//                              (letter case ignored); nothing sent
//   QZF1_BAD_ARGUMENT   (3)    request NULL with a length above 0, a negative
//                              length, or response / responseLength NULL
//   QZF1_NO_RESOURCES   (4)    the client could not be set up (memory)
//
// The low 15 bits of a typed status (QZF1_CODE_MASK) hold the code; an HTTP
// status is below 1000, a transport error number 1000 or above.
#ifndef FRAMEWORK_QZF_H
#define FRAMEWORK_QZF_H

#ifdef __cplusplus
extern "C" {
#endif

// Status types: the family pattern and the four type values under the
// type mask.
#define QZF1_FAMILY 0x0C4C8000u
#define QZF1_TYPE_MASK 0x7C4C8000u
#define QZF1_STATUS_MASK 0x83B37FFFu
#define QZF1_FAIL 0x7C4C8000u
#define QZF1_RETRY 0x5C4C8000u
#define QZF1_WARN 0x3C4C8000u
#define QZF1_INFO 0x1C4C8000u
#define QZF1_CODE_MASK 0x00007FFFu
// Offset of a transport error number in the code bits.
#define QZF1_TRANSPORT_BASE 1000

// Small statuses outside the typed family.
enum {
  QZF1_EMPTY_URL = 1,
  QZF1_BAD_SCHEME = 2,
  QZF1_BAD_ARGUMENT = 3,
  QZF1_NO_RESOURCES = 4
};

int QZF1_SoapRequest(const char* url, const char* request, int length,
                     char** response, int* responseLength, int options);

#ifdef __cplusplus
}
#endif

#endif  // FRAMEWORK_QZF_H
