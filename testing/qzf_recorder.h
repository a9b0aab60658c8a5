// Test support: a recording HTTP server on 127.0.0.1 whose reply is chosen by
// the request path, and a port that refuses connections.
//   /body...      200, text/xml, kRecorderBody
//   /empty...     200, empty body
//   /fault...     500, text/xml, kRecorderFault
//   /redirect...  302 to /body, body "moved"
//   anything else 404, empty body
#ifndef TESTING_QZF_RECORDER_H
#define TESTING_QZF_RECORDER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vqxtest {

extern const char kRecorderBody[];
extern const char kRecorderFault[];

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, with its query
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const;
};

class RecordingServer {
 public:
  // Listening once constructed, on `port` (0: any free port). A port that
  // cannot be bound fails the running test at once; port() is then -1.
  explicit RecordingServer(int port = 0);
  ~RecordingServer();  // closes every connection, idle ones included
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests();

  struct State;

 private:
  std::unique_ptr<State> state_;
  int port_ = -1;
};

// A TCP port on 127.0.0.1 that refuses connections for as long as this
// lives: a socket bound to it that does not listen, without SO_REUSEADDR or
// SO_REUSEPORT, so that no other socket can bind it meanwhile. A socket
// that cannot be made fails the running test; port() is then -1.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace vqxtest

#endif  // TESTING_QZF_RECORDER_H
