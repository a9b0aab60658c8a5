// SOAP client over libcurl.
#include "qzf.h"

#include <curl/curl.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// One easy handle per thread: its connection cache lets a series of calls
// to one server reuse the connection.
struct ThreadHandle {
  CURL* curl = nullptr;
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

CURL* threadCurl() {
  static std::once_flag once;
  static bool globalOk = false;
  std::call_once(once, [] { globalOk = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
  if (!globalOk) return nullptr;
  thread_local ThreadHandle handle;
  if (!handle.curl)
    handle.curl = curl_easy_init();
  else
    curl_easy_reset(handle.curl);
  return handle.curl;
}

bool hasHttpScheme(const char* url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// The response body, grown in place in the buffer handed to the caller, with
// room for its closing zero byte.
struct Body {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
};

// Makes room for `need` bytes (at most INT_MAX): doubling, or just `need`
// when the double cannot be had, so that a body that fits is not refused.
bool grow(Body* body, size_t need) {
  size_t capacity = body->capacity ? body->capacity : 16384;
  while (capacity < need) capacity = capacity > INT_MAX / 2 ? INT_MAX : capacity * 2;
  char* data = static_cast<char*>(realloc(body->data, capacity));
  if (!data && capacity > need) {
    capacity = need;
    data = static_cast<char*>(realloc(body->data, capacity));
  }
  if (!data) return false;
  body->data = data;
  body->capacity = capacity;
  return true;
}

// Appends a piece of the body. A body that no longer fits an int, or that
// memory cannot hold, gets a short count, so libcurl ends the transfer with
// CURLE_WRITE_ERROR; C calls only, as this runs inside libcurl.
size_t collect(char* data, size_t size, size_t count, void* user) noexcept {
  Body* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (n > static_cast<size_t>(INT_MAX) - 1 - body->size) return 0;
  if (body->size + n + 1 > body->capacity && !grow(body, body->size + n + 1)) return 0;
  memcpy(body->data + body->size, data, n);
  body->size += n;
  return n;
}

int httpStatus(long code) {
  if (code >= 200 && code <= 299) return 0;
  // libcurl reads the status as three digits, so it stays below 1000.
  unsigned low = static_cast<unsigned>(code) & QZF1_CODE_MASK;
  if (code >= 300 && code <= 399) return static_cast<int>(QZF1_WARN | low);
  return static_cast<int>(QZF1_FAIL | low);
}

int transportStatus(CURLcode e) {
  unsigned type = (e == CURLE_COULDNT_CONNECT || e == CURLE_OPERATION_TIMEDOUT) ? QZF1_RETRY : QZF1_FAIL;
  unsigned code = (QZF1_TRANSPORT_BASE + static_cast<unsigned>(e)) & QZF1_CODE_MASK;
  return static_cast<int>(type | code);
}

}  // namespace

extern "C" int QZF1_SoapRequest(const char* url, const char* request, int length, char** response,
                                int* responseLength, int /*options*/) {
  if (!response || !responseLength) return QZF1_BAD_ARGUMENT;
  *response = nullptr;
  *responseLength = 0;
  if (!url || !*url) return QZF1_EMPTY_URL;
  if (!hasHttpScheme(url)) return QZF1_BAD_SCHEME;
  if (length < 0 || (!request && length > 0)) return QZF1_BAD_ARGUMENT;

  CURL* curl = threadCurl();
  if (!curl) return QZF1_NO_RESOURCES;
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"\"", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers, h);
    if (!next) {
      curl_slist_free_all(headers);
      return QZF1_NO_RESOURCES;
    }
    headers = next;
  }

  Body body;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request ? request : "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  CURLcode e = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (e != CURLE_OK) {
    free(body.data);
    return transportStatus(e);
  }
  if (!body.data && !(body.data = static_cast<char*>(malloc(1)))) return QZF1_NO_RESOURCES;
  body.data[body.size] = '\0';
  *response = body.data;
  *responseLength = static_cast<int>(body.size);
  return httpStatus(code);
}
