// Test support: clients for the SOAP server's tests on 127.0.0.1, a libcurl
// call and raw sockets for what a client library would not send.
#ifndef TESTING_QZF_PROBE_H
#define TESTING_QZF_PROBE_H

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vqxtest {

// The request line and Host header of a raw POST to /svc.
extern const char kPost[];
// `head` (request line and headers so far) with a Content-Length for
// `body`, the blank line and `body`.
std::string withLength(const std::string& head, const std::string& body);

struct HttpCall {
  std::string method = "POST";
  bool hasBody = true;  // false: no body and no Content-Length
  std::string body;
  std::vector<std::string> headers;  // extra lines; "Name:" drops one libcurl adds
  bool http10 = false;
};

struct HttpReply {
  int status = 0;  // 0: no answer; error says why
  int error = 0;   // the CURLcode
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& lowerName) const;
};

// One call on a fresh connection, at most `seconds` long.
HttpReply httpCall(const std::string& url, const HttpCall& call, int seconds = 20);

// A connected socket to 127.0.0.1:port (receive time-out `seconds`), or -1.
int connectLocal(int port, int seconds = 10);
// Reads one answer: up to the end of its Content-Length body, the server's
// close, or the socket's receive time-out.
std::string readAnswer(int fd);
// Sends `request` on a fresh connection, half-closes when asked, reads the answer.
std::string sendRaw(int port, const std::string& request, bool halfClose = false);
// The status of an answer's status line; 0 when there is none.
int statusOf(const std::string& answer);
// An answer's body (after the blank line).
std::string bodyOf(const std::string& answer);

// Sends `head`, then `unit` again and again until `total` bytes went out or
// the server stops taking them; what it answered, if anything.
struct Flood {
  size_t sent = 0;
  int sendError = 0;  // errno of the send that failed; 0 when all went out
  std::string answer;
  bool closedEarly() const;  // the server closed the connection before `total`
};
Flood flood(int port, const std::string& head, const std::string& unit, size_t total);

// Clients that keep connections busy in every way a stop must not wait for:
// one idle since its connect, one idle on keep-alive after its answer, one
// that sent part of its body, one that does not read its 4 MiB answer, and
// one that trickles its request line a byte every 100 ms.
class HostileClients {
 public:
  explicit HostileClients(int port);
  ~HostileClients();
  // True when the server has closed every one of them (within 2 s each);
  // otherwise `open` names those still open.
  bool allClosed(std::string* open);

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread trickler_;
};

// The server's answer body for an envelope `request`.
std::string echoOf(const std::string& request);

// `body` in chunked transfer coding: chunks of at most 64 KiB and the last one.
std::string chunked(const std::string& body);

}  // namespace vqxtest

#endif  // TESTING_QZF_PROBE_H
