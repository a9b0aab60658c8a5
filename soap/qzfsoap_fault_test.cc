// qzfsoap run as a program against servers on 127.0.0.1 that misbehave: one
// that closes each connection at once, one that closes in the middle of the
// body, one that sends a 64 MiB body and one that sends its headers and then
// stalls past the client's time-out. Each time the failing URL is reported,
// the next URL is still served and the tool ends with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qzf_recorder.h"
#include "tool_process.h"

namespace {

enum class Fault { CloseAtOnce, CloseMidBody, HugeBody, StallAfterHeaders };

const size_t kHugeSize = 64u << 20;

// The byte at offset i of the huge body: a pattern that shows a lost or
// repeated piece.
char hugeByte(size_t i) { return static_cast<char>('a' + (i / 4093) % 26); }

// A one-connection-at-a-time HTTP server on 127.0.0.1 that answers every
// request with its fault. It stops when destroyed.
class FaultServer {
 public:
  explicit FaultServer(Fault fault) : fault_(fault) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 8) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~FaultServer() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fault"; }

 private:
  // Waits until fd is readable; false when the server is told to stop.
  bool waitFor(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return !(fds[1].revents & POLLIN);
  }

  // Reads the request's headers and its Content-Length bytes of body.
  bool readRequest(int fd) {
    std::string got;
    size_t end = std::string::npos, need = 0;
    for (;;) {
      if (end != std::string::npos && got.size() >= end + 4 + need) return true;
      if (!waitFor(fd)) return false;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        size_t at = got.find("Content-Length:");
        if (at != std::string::npos && at < end) need = std::strtoul(got.c_str() + at + 15, nullptr, 10);
      }
    }
  }

  bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool sendHeaders(int fd, size_t length) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(length) +
                       "\r\nConnection: close\r\n\r\n";
    return sendAll(fd, head.data(), head.size());
  }

  void answer(int fd) {
    if (fault_ == Fault::CloseAtOnce || !readRequest(fd)) return;
    switch (fault_) {
      case Fault::CloseAtOnce:
        break;
      case Fault::CloseMidBody:
        if (sendHeaders(fd, 1000)) sendAll(fd, "<partial/>", 10);
        break;
      case Fault::HugeBody: {
        if (!sendHeaders(fd, kHugeSize)) break;
        std::string chunk(1 << 20, '\0');
        for (size_t at = 0; at < kHugeSize; at += chunk.size()) {
          for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = hugeByte(at + i);
          if (!sendAll(fd, chunk.data(), chunk.size())) break;
        }
        break;
      }
      case Fault::StallAfterHeaders:
        // Promises a body and sends none until the client gives up.
        if (sendHeaders(fd, 100)) {
          char buf[256];
          while (waitFor(fd) && recv(fd, buf, sizeof buf, 0) > 0) {
          }
        }
        break;
    }
  }

  void serve() {
    while (waitFor(listen_)) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      close(fd);
    }
  }

  Fault fault_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = -1;
  std::thread thread_;
};

std::string requestBlock(const std::string& url, const std::string& request) {
  return "=====>>  SoapRequest:  '" + url + "' l'" + std::to_string(request.size()) + "\n" + request + "\n=====>>\n";
}

// Runs qzfsoap on the faulty URL and then a good one; returns what it printed
// for the faulty URL after its request block.
std::string runAgainst(const FaultServer& fault) {
  RecordingServer good;
  TempDir dir;
  const std::string request = "<r/>";
  dir.write("SOAPREQ", request);
  dir.write("URLS", fault.url() + "\n" + good.url("/body") + "\n");
  ToolRun r = runTool(QZFSOAP_EXE, {}, dir.path());
  EXPECT_EQ(r.status, 0);
  std::string first = requestBlock(fault.url(), request), second = requestBlock(good.url("/body"), request);
  EXPECT_EQ(r.out.compare(0, first.size(), first), 0) << r.out.substr(0, 200);
  size_t next = r.out.find(second);
  EXPECT_NE(next, std::string::npos);
  if (next == std::string::npos) return std::string();
  std::string goodResponse = "<<=====  SoapResponse: '" + good.url("/body") + "' l'" +
                             std::to_string(std::strlen(kRecorderBody)) + "\n" + kRecorderBody + "\n<<=====\n";
  EXPECT_EQ(r.out.substr(next + second.size()), goodResponse);
  EXPECT_EQ(good.requests().size(), 1u);
  return r.out.substr(first.size(), next - first.size());
}

TEST(SoapToolFaults, FailingServersAreReportedAndTheNextUrlServed) {
  struct Case {
    const char* name;
    Fault fault;
    const char* status;  // part of the decoded-status line
  } cases[] = {
      {"closed at once", Fault::CloseAtOnce, "            type: Fail, WJQ1status="},
      {"closed in the body", Fault::CloseMidBody, "            type: Fail, WJQ1status=1018, HTTPstatus=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer fault(c.fault);
    ASSERT_GT(fault.port(), 0);
    std::string report = runAgainst(fault);
    EXPECT_EQ(report.rfind("<<=====  WJQ1 rc: 0x7c4c", 0), 0u) << report;
    EXPECT_NE(report.find(c.status), std::string::npos) << report;
  }
}

TEST(SoapToolFaults, HugeBodyIsPrintedWhole) {
  FaultServer fault(Fault::HugeBody);
  ASSERT_GT(fault.port(), 0);
  std::string report = runAgainst(fault);
  std::string head = "<<=====  SoapResponse: '" + fault.url() + "' l'" + std::to_string(kHugeSize) + "\n";
  const std::string tail = "\n<<=====\n";
  ASSERT_EQ(report.size(), head.size() + kHugeSize + tail.size());
  EXPECT_EQ(report.compare(0, head.size(), head), 0);
  EXPECT_EQ(report.compare(head.size() + kHugeSize, tail.size(), tail), 0);
  size_t wrong = 0;
  while (wrong < kHugeSize && report[head.size() + wrong] == hugeByte(wrong)) ++wrong;
  EXPECT_EQ(wrong, kHugeSize) << "first wrong byte of the body";
}

// The client gives up after its whole-request time-out of 30 s.
TEST(SoapToolFaults, StalledServerTimesOut) {
  FaultServer fault(Fault::StallAfterHeaders);
  ASSERT_GT(fault.port(), 0);
  std::string report = runAgainst(fault);
  EXPECT_EQ(report.rfind("<<=====  WJQ1 rc: 0x5c4c8404, '", 0), 0u) << report;
  EXPECT_NE(report.find("            type: Retry, WJQ1status=1028, HTTPstatus=0\n"), std::string::npos) << report;
}

}  // namespace
