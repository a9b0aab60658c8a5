// SOAP echo server on 127.0.0.1 over cpp-httplib.
#include "qzfsrvr.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t gSignalled = 0;

void onSignal(int) { gSignalled = 1; }

// A field's text: at most its 16 bytes, up to the first zero byte.
std::string fieldText(const QZF_StartBlock* block, int i) {
  const char* f = block->field[i];
  return std::string(f, strnlen(f, sizeof block->field[i]));
}

// Decimal digits only; empty text gives 0. False when not a number or above max.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long* value) {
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
bool isEnvelope(const std::string& body) {
  for (size_t lt = body.find('<'); lt != std::string::npos; lt = body.find('<', lt + 1)) {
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

std::string escapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

const char kEnvelopeStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soapenv:Body>";
const char kEnvelopeEnd[] = "</soapenv:Body></soapenv:Envelope>\n";

void answerPost(const httplib::Request& req, httplib::Response& res) {
  if (isEnvelope(req.body)) {
    res.status = 200;
    res.set_content(std::string(kEnvelopeStart) + "<EchoResponse><request>" + escapeXml(req.body) +
                        "</request></EchoResponse>" + kEnvelopeEnd,
                    "text/xml; charset=utf-8");
  } else {
    res.status = 500;
    res.set_content(std::string(kEnvelopeStart) +
                        "<soapenv:Fault><faultcode>soapenv:Client</faultcode>"
                        "<faultstring>The request is not a SOAP envelope</faultstring>"
                        "</soapenv:Fault>" +
                        kEnvelopeEnd,
                    "text/xml; charset=utf-8");
  }
}

void answerOther(const httplib::Request&, httplib::Response& res) {
  res.status = 405;
  res.set_header("Allow", "POST");
}

}  // namespace

extern "C" int qzfstart(QZF_StartBlock* block) {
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

  httplib::Server server;
  // Only SO_REUSEADDR: a port another socket listens on must stay busy.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(QZF_MAX_REQUEST);
  // Headers and body go out in separate writes; without this each answer
  // waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // Every method but POST gets 405 before routing, also those without a
  // handler of their own (TRACE, CONNECT) or a body they would need (PUT).
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    answerOther(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post(".*", answerPost);

  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<unsigned long long> answered{0};
  server.set_logger([&](const httplib::Request&, const httplib::Response&) {
    if (limit && ++answered >= limit) {
      std::lock_guard<std::mutex> lock(mutex);
      wake.notify_all();
    }
  });

  int bound = port ? (server.bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1)
                   : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    fprintf(stderr, "qzfstart: cannot listen on 127.0.0.1:%llu\n", port);
    return 1;
  }

  struct sigaction action, oldInt, oldTerm;
  memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  gSignalled = 0;
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);

  fprintf(stderr, "qzfstart: listening on 127.0.0.1:%d\n", bound);
  fflush(stderr);

  // The signal handler cannot stop the server itself; this thread does, at a
  // signal or once the request count is reached.
  bool done = false;
  std::thread watcher([&] {
    bool stopped = false;
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
      wake.wait_for(lock, std::chrono::milliseconds(20));
      if (!stopped && server.is_running() && (gSignalled || (limit && answered >= limit))) {
        server.stop();
        stopped = true;
      }
    }
  });
  server.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    wake.notify_all();
  }
  watcher.join();

  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  return 0;
}
