// Recording HTTP server for the SOAP tests.
#include "qzf_recorder.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The body holds a CR LF pair inside, so a test comparing the client's returned bytes with it sees
// whether line ends come through unchanged.
const char kRecorderBody[] = "<reply>hello\r\nworld</reply>";
const char kRecorderFault[] = "<Fault><faultstring>broken</faultstring></Fault>";

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  // A missing header reads as "<absent>", so a test can tell it apart from a header sent with an
  // empty value.
  return it == headers.end() ? std::string("<absent>") : it->second;
}

RecordingServer::RecordingServer() : server_(new httplib::Server) {
  // Each request is stored under the lock before its reply is chosen, so requests() on the test
  // thread sees it once its answer is out.
  auto answer = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.target;
    for (const auto& h : req.headers) r.headers.emplace(h.first, h.second);
    r.body = req.body;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
    }
    const std::string& p = req.path;
    // Matching is by prefix of the path without the query: "/body?x=1" has path "/body" and gets
    // the body reply, while the stored path keeps the query.
    auto starts = [&](const char* prefix) { return p.compare(0, strlen(prefix), prefix) == 0; };
    if (starts("/body")) {
      res.set_content(kRecorderBody, "text/xml");
    } else if (starts("/empty")) {
      res.status = 200;
    } else if (starts("/fault")) {
      res.status = 500;
      res.set_content(kRecorderFault, "text/xml");
    } else if (starts("/redirect")) {
      res.status = 302;
      res.set_header("Location", "/body");
      res.set_content("moved", "text/plain");
    } else {
      res.status = 404;
    }
  };
  server_->Post(".*", answer).Get(".*", answer).Put(".*", answer).Delete(".*", answer);
  // One request per connection, so that stopping never waits on an idle client.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

RecordingServer::~RecordingServer() {
  while (!server_->is_running()) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

std::string RecordingServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> RecordingServer::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Returns -1 when socket, bind or getsockname fails; the port the kernel picked for port 0 is
// released again on return.
int unusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}
