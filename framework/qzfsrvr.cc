// SOAP echo server on 127.0.0.1 over GNU libmicrohttpd.
#include "qzfsrvr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace {

volatile sig_atomic_t gSignalled = 0;
// Write end of the running server's wake pipe; the handler may only write.
volatile sig_atomic_t gWakeFd = -1;

void wake(int fd) {
  char byte = 0;
  // A full pipe already holds a wake-up.
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void onSignal(int) {
  int saved = errno;
  gSignalled = 1;
  if (gWakeFd >= 0) wake(gWakeFd);
  errno = saved;
}

// A field's text: at most its 16 bytes, up to the first zero byte.
std::string fieldText(const QZF_StartBlock* block, int i) {
  const char* f = block->field[i];
  return std::string(f, strnlen(f, sizeof block->field[i]));
}

// Decimal digits only; empty text gives 0. False when not a number or above max.
bool parseNumber(std::string_view text, unsigned long long max, unsigned long long* value) {
  unsigned long long v = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// True when some start tag's local name is Envelope. Linear: a name ends at
// a blank, '>', '/' or the next '<'.
bool isEnvelope(std::string_view body) {
  for (size_t lt = body.find('<'); lt != std::string_view::npos; lt = body.find('<', lt + 1)) {
    size_t start = lt + 1, end = lt + 1;
    while (end < body.size()) {
      unsigned char c = static_cast<unsigned char>(body[end]);
      if (isspace(c) || c == '>' || c == '/' || c == '<') break;
      if (c == ':') start = end + 1;
      ++end;
    }
    if (end < body.size() && body[end] != '<' && body.compare(start, end - start, "Envelope") == 0)
      return true;
  }
  return false;
}

#define ENVELOPE_START                                                              \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"                                      \
  "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">" \
  "<soapenv:Body>"
#define ENVELOPE_END "</soapenv:Body></soapenv:Envelope>\n"
const char kEchoHead[] = ENVELOPE_START "<EchoResponse><request>";
const char kEchoTail[] = "</request></EchoResponse>" ENVELOPE_END;
const char kFault[] = ENVELOPE_START
    "<soapenv:Fault><faultcode>soapenv:Client</faultcode>"
    "<faultstring>The request is not a SOAP envelope</faultstring>"
    "</soapenv:Fault>" ENVELOPE_END;
const char kXml[] = "text/xml; charset=utf-8";

// A request body in a malloc'ed buffer that grows to at most the limit (a
// failed allocation is a result here, not an exception through the HTTP
// library's frames).
struct Body {
  char* data = nullptr;
  size_t size = 0, capacity = 0;
  Body() = default;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() { free(data); }
  bool reserve(size_t n) {
    if (n <= capacity) return true;
    char* grown = static_cast<char*>(realloc(data, n));
    if (!grown) return false;
    data = grown;
    capacity = n;
    return true;
  }
  // False when the bytes would pass the limit or cannot be held.
  bool append(const char* bytes, size_t n) {
    if (n > QZF_MAX_REQUEST - size) return false;
    if (size + n > capacity && !reserve(std::min<size_t>(std::max(2 * capacity, size + n), QZF_MAX_REQUEST)))
      return false;
    memcpy(data + size, bytes, n);
    size += n;
    return true;
  }
  void swap(Body& other) {
    std::swap(data, other.data);
    std::swap(size, other.size);
    std::swap(capacity, other.capacity);
  }
};

// The echo answer, written piece by piece as the connection sends it, so
// that the escaped copy of the body is never held whole.
struct Echo {
  Body body;
  size_t part = 0;     // 0 head, 1 body, 2 tail
  size_t at = 0;       // next byte of the part
  size_t partial = 0;  // bytes of the current body byte's entity already written
  uint64_t written = 0;
};

const char* entityOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

uint64_t escapedSize(const Body& text) {
  uint64_t n = text.size;
  for (size_t i = 0; i < text.size; ++i) {
    const char* e = entityOf(text.data[i]);
    if (e) n += strlen(e) - 1;
  }
  return n;
}

ssize_t readEcho(void* cls, uint64_t pos, char* buf, size_t max) {
  Echo* e = static_cast<Echo*>(cls);
  // The response is not shared, so each call goes on where the last ended.
  if (pos != e->written) return MHD_CONTENT_READER_END_WITH_ERROR;
  size_t n = 0;
  while (n < max && e->part < 3) {
    if (e->part == 1) {
      if (e->at == e->body.size) {
        e->part = 2;
        e->at = 0;
        continue;
      }
      const char* entity = entityOf(e->body.data[e->at]);
      if (!entity) {
        // A run of bytes that stand for themselves, in one copy.
        size_t run = 1;
        while (run < max - n && e->at + run < e->body.size && !entityOf(e->body.data[e->at + run])) ++run;
        memcpy(buf + n, e->body.data + e->at, run);
        n += run;
        e->at += run;
        continue;
      }
      size_t len = strlen(entity), take = std::min(len - e->partial, max - n);
      memcpy(buf + n, entity + e->partial, take);
      n += take;
      e->partial += take;
      if (e->partial == len) {
        e->partial = 0;
        ++e->at;
      }
      continue;
    }
    const char* text = e->part == 0 ? kEchoHead : kEchoTail;
    size_t length = e->part == 0 ? sizeof kEchoHead - 1 : sizeof kEchoTail - 1;
    size_t take = std::min(length - e->at, max - n);
    memcpy(buf + n, text + e->at, take);
    n += take;
    e->at += take;
    if (e->at == length) {
      ++e->part;
      e->at = 0;
    }
  }
  e->written += n;
  return n ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_OF_STREAM;
}

void freeEcho(void* cls) { delete static_cast<Echo*>(cls); }

// One request's state between the calls of the access handler.
struct Request {
  Body body;
  bool answered = false;
};

struct Server {
  unsigned long long limit = 0;  // 0: no request count
  int wakeFd = -1;
  std::mutex mutex;
  unsigned long long answered = 0;  // answers given
  unsigned long long done = 0;      // of those, requests MHD has finished with
  MHD_Response* fault = nullptr;
  MHD_Response* notAllowed = nullptr;
  MHD_Response* tooLarge = nullptr;

  bool full() {
    std::lock_guard<std::mutex> lock(mutex);
    return limit && answered >= limit;
  }
  // Takes one answer of the count; false once all are taken. Counting at
  // the moment of answering keeps concurrent clients to exactly the count.
  bool claimAnswer() {
    std::lock_guard<std::mutex> lock(mutex);
    if (limit && answered >= limit) return false;
    if (limit && ++answered == limit) wake(wakeFd);
    return true;
  }
  void finished() {
    std::lock_guard<std::mutex> lock(mutex);
    if (limit && ++done == limit) wake(wakeFd);
  }
  bool allFinished() {
    std::lock_guard<std::mutex> lock(mutex);
    return limit && done >= limit;
  }
};

void quiet(void*, const char*, va_list) {}

MHD_Response* fixedResponse(const char* text, const char* type) {
  MHD_Response* r = MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
  if (r && type) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  return r;
}

// Queues `response` if the request count allows one more answer; without
// one the connection is closed unanswered.
MHD_Result answer(Server* s, MHD_Connection* c, Request* r, unsigned status, MHD_Response* response) {
  if (!response || !s->claimAnswer()) return MHD_NO;
  r->answered = true;
  return MHD_queue_response(c, status, response);
}

MHD_Result answerBody(Server* s, MHD_Connection* c, Request* r) {
  if (!isEnvelope(std::string_view(r->body.data, r->body.size)))
    return answer(s, c, r, MHD_HTTP_INTERNAL_SERVER_ERROR, s->fault);
  Echo* e = new (std::nothrow) Echo;
  if (!e) return MHD_NO;
  e->body.swap(r->body);
  uint64_t size = sizeof kEchoHead - 1 + escapedSize(e->body) + sizeof kEchoTail - 1;
  MHD_Response* response = MHD_create_response_from_callback(size, 16 * 1024, readEcho, e, freeEcho);
  if (!response) {
    delete e;
    return MHD_NO;
  }
  MHD_Result result = MHD_NO;
  if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kXml) == MHD_YES)
    result = answer(s, c, r, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

// Called once the headers are in, once for each piece of the body, and once
// when the whole request is in.
MHD_Result onRequest(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** context) {
  Server* s = static_cast<Server*>(cls);
  Request* r = static_cast<Request*>(*context);
  if (!r) {
    // Past the count nothing more is answered.
    if (s->full()) return MHD_NO;
    r = new (std::nothrow) Request;
    if (!r) return MHD_NO;
    *context = r;
    if (strcmp(method, MHD_HTTP_METHOD_POST) != 0)
      return answer(s, c, r, MHD_HTTP_METHOD_NOT_ALLOWED, s->notAllowed);
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    unsigned long long declared = 0;
    if (length && !parseNumber(length, QZF_MAX_REQUEST, &declared))
      return answer(s, c, r, MHD_HTTP_CONTENT_TOO_LARGE, s->tooLarge);
    return r->body.reserve(declared) ? MHD_YES : MHD_NO;
  }
  if (upload) {
    size_t n = *uploadSize;
    *uploadSize = 0;
    // No answer can be queued while the body comes in: a body past the
    // limit closes the connection.
    return r->body.append(upload, n) ? MHD_YES : MHD_NO;
  }
  return answerBody(s, c, r);
}

void onCompleted(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  Server* s = static_cast<Server*>(cls);
  Request* r = static_cast<Request*>(*context);
  if (r && r->answered) s->finished();
  delete r;
  *context = nullptr;
}

// Sleeps until the pipe has something; drains it.
void waitForWake(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, -1) < 0) return;  // EINTR: the caller looks again
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int qzfstart(QZF_StartBlock* block) { return qzfstartnotify(block, nullptr, nullptr); }

extern "C" int qzfstartnotify(QZF_StartBlock* block, QZF_Listening onListening, void* context) {
  int fields = block ? (block->count < 0 ? 0 : block->count > 3 ? 3 : block->count) : 0;
  unsigned long long port = 0, limit = 0;
  std::string portText = fields >= 1 ? fieldText(block, 0) : std::string();
  if (!parseNumber(portText, 65535, &port)) {
    fprintf(stderr, "qzfstart: bad port '%s'\n", portText.c_str());
    return 1;
  }
  std::string limitText = fields >= 2 ? fieldText(block, 1) : std::string();
  if (!parseNumber(limitText, ~0ull / 10, &limit)) {
    fprintf(stderr, "qzfstart: bad request count '%s'\n", limitText.c_str());
    return 1;
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "qzfstart: cannot make a pipe: %s\n", strerror(errno));
    return 1;
  }
  Server server;
  server.limit = limit;
  server.wakeFd = pipeFds[1];
  server.fault = fixedResponse(kFault, kXml);
  server.notAllowed = fixedResponse("", nullptr);
  server.tooLarge = fixedResponse("", nullptr);
  if (server.notAllowed) MHD_add_response_header(server.notAllowed, MHD_HTTP_HEADER_ALLOW, "POST");

  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The handlers are in place before the daemon takes its first client, so
  // that a signal sent once a client was served always ends the server.
  struct sigaction action, oldInt, oldTerm;
  memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  gSignalled = 0;
  gWakeFd = pipeFds[1];
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);

  // No MHD_USE_ERROR_LOG and a silent logger: the library prints nothing.
  // The listening socket gets SO_REUSEADDR only, so a busy port stays busy.
  MHD_Daemon* daemon = nullptr;
  if (server.fault && server.notAllowed && server.tooLarge)
    daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, static_cast<uint16_t>(port), nullptr,
        nullptr, onRequest, &server, MHD_OPTION_EXTERNAL_LOGGER, quiet, nullptr, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&address), MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(QZF_THREADS),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(QZF_MAX_CONNECTIONS), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(QZF_IDLE_SECONDS), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(QZF_CONNECTION_MEMORY), MHD_OPTION_NOTIFY_COMPLETED, onCompleted, &server,
        MHD_OPTION_END);
  const MHD_DaemonInfo* info = daemon ? MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
  int result = 0;
  if (!info || info->port == 0) {
    fprintf(stderr, "qzfstart: cannot listen on 127.0.0.1:%llu\n", port);
    result = 1;
  } else {
    fprintf(stderr, "qzfstart: listening on 127.0.0.1:%u\n", static_cast<unsigned>(info->port));
    fflush(stderr);
    if (onListening) onListening(info->port, context);

    // Once the count is given out no new connection is taken; the server
    // ends when those answers are through.
    MHD_socket listening = MHD_INVALID_SOCKET;
    while (!gSignalled && !server.allFinished()) {
      if (listening == MHD_INVALID_SOCKET && server.full()) listening = MHD_quiesce_daemon(daemon);
      waitForWake(pipeFds[0]);
    }
    // The port stops listening before the connections are closed, so that
    // no client is taken in while the stop runs.
    if (listening == MHD_INVALID_SOCKET) listening = MHD_quiesce_daemon(daemon);
    if (listening != MHD_INVALID_SOCKET) close(listening);
    MHD_stop_daemon(daemon);
    daemon = nullptr;
  }
  if (daemon) MHD_stop_daemon(daemon);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  gWakeFd = -1;
  for (MHD_Response* r : {server.fault, server.notAllowed, server.tooLarge})
    if (r) MHD_destroy_response(r);
  close(pipeFds[0]);
  close(pipeFds[1]);
  return result;
}
