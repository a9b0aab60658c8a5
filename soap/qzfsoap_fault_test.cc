// qzfsoap run as a program against servers on 127.0.0.1 that misbehave: one
// that closes each connection at once, one that closes in the middle of the
// body, one that sends a 64 MiB body, one that sends more than the tool's
// memory limit lets it hold and one that sends its headers and then stalls
// past the client's time-out. Each time the failing URL is reported, what was
// printed before it stays, the next URL is still served and the tool ends
// with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "qzf_recorder.h"
#include "test_files.h"
#include "test_process.h"

namespace {

using namespace vqxtest;

enum class Fault { CloseAtOnce, CloseMidBody, HugeBody, OverLimitBody, StallAfterHeaders };

const size_t kHugeSize = 64u << 20;
// Address-space limit of the tool in KiB, and a body well beyond it.
const long kLimitKb = 300000;
const size_t kOverLimitSize = 400u << 20;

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
  // True once a stalling answer has sent its headers.
  bool stalling() const { return stalling_; }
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
      case Fault::HugeBody:
      case Fault::OverLimitBody: {
        // Streamed in pieces; the client may give up and close in between.
        size_t size = fault_ == Fault::HugeBody ? kHugeSize : kOverLimitSize;
        if (!sendHeaders(fd, size)) break;
        std::string chunk(1 << 20, '\0');
        for (size_t at = 0; at < size; at += chunk.size()) {
          for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = hugeByte(at + i);
          if (!sendAll(fd, chunk.data(), chunk.size())) break;
        }
        break;
      }
      case Fault::StallAfterHeaders:
        // Promises a body and sends none until the client gives up.
        if (sendHeaders(fd, 100)) {
          stalling_ = true;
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
  std::atomic<bool> stalling_{false};
  std::thread thread_;
};

std::string requestBlock(const std::string& url, const std::string& request) {
  return "=====>>  SoapRequest:  '" + url + "' l'" + std::to_string(request.size()) + "\n" + request + "\n=====>>\n";
}

std::string goodResponseBlock(const std::string& url) {
  return "<<=====  SoapResponse: '" + url + "' l'" + std::to_string(std::strlen(kRecorderBody)) + "\n" +
         kRecorderBody + "\n<<=====\n";
}

// Runs qzfsoap on a good URL, the faulty one and another good one, with its
// address space limited to limitKb KiB when that is above 0. Checks the good
// URLs' blocks and returns what it printed for the faulty URL after its
// request block.
std::string runAgainst(const FaultServer& fault, long limitKb = 0) {
  RecordingServer good;
  TempDir dir;
  const std::string request = "<r/>";
  const std::string before = good.url("/body/before"), after = good.url("/body/after");
  writeFile(dir / "SOAPREQ", request);
  writeFile(dir / "URLS", before + "\n" + fault.url() + "\n" + after + "\n");
  RunResult r = limitKb > 0 ? runProgram("/bin/sh", {"-c", "ulimit -v " + std::to_string(limitKb) + " && exec \"$0\"", QZFSOAP_PATH},
                                         RunOptions(dir.path()))
                            : runProgram(QZFSOAP_PATH, {}, RunOptions(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
  std::string first = requestBlock(before, request) + goodResponseBlock(before) + requestBlock(fault.url(), request);
  std::string last = requestBlock(after, request);
  EXPECT_EQ(r.out.compare(0, first.size(), first), 0) << r.out.substr(0, 500);
  size_t next = r.out.find(last, first.size());
  EXPECT_NE(next, std::string::npos);
  if (next == std::string::npos) return std::string();
  EXPECT_EQ(r.out.substr(next + last.size()), goodResponseBlock(after));
  EXPECT_EQ(good.requests().size(), 2u);
  return r.out.substr(first.size(), next - first.size());
}

// The largest resident size of the children this process has waited for, KiB.
long childrenPeakKb() {
  rusage usage = {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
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
  // The peak is over all children waited for; a larger earlier one hides it.
  const long heldOnceKb = static_cast<long>(kHugeSize / 1024 * 3 / 2);
  bool peakVisible = childrenPeakKb() < heldOnceKb;
  std::string report = runAgainst(fault);
#ifndef VQX_SANITIZED
  // Held once: a second copy of the body would take the tool past 1.5 times its size.
  if (peakVisible) {
    EXPECT_LT(childrenPeakKb(), heldOnceKb);
  }
#else
  (void)peakVisible;  // the sanitizers' allocator copies on every growth
#endif
  std::string head = "<<=====  SoapResponse: '" + fault.url() + "' l'" + std::to_string(kHugeSize) + "\n";
  const std::string tail = "\n<<=====\n";
  ASSERT_EQ(report.size(), head.size() + kHugeSize + tail.size());
  EXPECT_EQ(report.compare(0, head.size(), head), 0);
  EXPECT_EQ(report.compare(head.size() + kHugeSize, tail.size(), tail), 0);
  size_t wrong = 0;
  while (wrong < kHugeSize && report[head.size() + wrong] == hugeByte(wrong)) ++wrong;
  EXPECT_EQ(wrong, kHugeSize) << "first wrong byte of the body";
}

// A body that cannot be held ends its own transfer as a failed write; the
// tool goes on with the next URL.
TEST(SoapToolFaults, BodyBeyondTheMemoryLimitFailsOnlyItsUrl) {
#ifdef VQX_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  FaultServer fault(Fault::OverLimitBody);
  ASSERT_GT(fault.port(), 0);
  std::string report = runAgainst(fault, kLimitKb);
  EXPECT_EQ(report, std::string("<<=====  WJQ1 rc: 0x7c4c83ff, '") + curl_easy_strerror(CURLE_WRITE_ERROR) +
                        "',\n            type: Fail, WJQ1status=1023, HTTPstatus=0\n")
      << report.substr(0, 500);
}

// The client gives up after its whole-request time-out of 30 s.
TEST(SoapToolFaults, StalledServerTimesOut) {
  FaultServer fault(Fault::StallAfterHeaders);
  ASSERT_GT(fault.port(), 0);
  std::string report = runAgainst(fault);
  EXPECT_EQ(report.rfind("<<=====  WJQ1 rc: 0x5c4c8404, '", 0), 0u) << report;
  EXPECT_NE(report.find("            type: Retry, WJQ1status=1028, HTTPstatus=0\n"), std::string::npos) << report;
}

// Killed while a call hangs, the tool has already written every block
// before that call: its output is not held back in a buffer.
TEST(SoapToolFaults, KilledDuringACallLosesNothingPrinted) {
  FaultServer fault(Fault::StallAfterHeaders);
  ASSERT_GT(fault.port(), 0);
  RecordingServer good;
  TempDir dir;
  const std::string request = "<r/>";
  writeFile(dir / "SOAPREQ", request);
  writeFile(dir / "URLS", good.url("/body") + "\n" + fault.url() + "\n");
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      long pid = 0;
      if (fault.stalling() && (std::ifstream(dir.path() + "/pid") >> pid) && pid > 0) {
        killed = kill(static_cast<pid_t>(pid), SIGKILL) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  RunResult r = runProgram("/bin/sh", {"-c", "\"$0\" & echo $! > pid; wait $!", QZFSOAP_PATH}, RunOptions(dir.path()));
  killer.join();
  ASSERT_TRUE(killed);
  EXPECT_EQ(r.out, requestBlock(good.url("/body"), request) + goodResponseBlock(good.url("/body")) +
                       requestBlock(fault.url(), request));
}

}  // namespace
