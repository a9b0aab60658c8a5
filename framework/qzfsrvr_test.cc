// The SOAP server started in this process on a chosen port.
#include "qzfsrvr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include "qzf_recorder.h"

namespace {

QZF_StartBlock block(const std::string& port, const char* limit = nullptr) {
  QZF_StartBlock b;
  memset(&b, 0, sizeof b);
  b.count = limit ? 2 : 1;
  memcpy(b.field[0], port.data(), std::min(port.size(), sizeof b.field[0]));
  if (limit) memcpy(b.field[1], limit, std::min(strlen(limit), sizeof b.field[1]));
  return b;
}

// Runs qzfstart on its own thread on a free port.
struct Started {
  int port = unusedPort();
  QZF_StartBlock b;
  std::future<int> result;
  explicit Started(const char* limit) : b(block(std::to_string(port), limit)) {
    result = std::async(std::launch::async, [this] { return qzfstart(&b); });
  }
  httplib::Result post(const std::string& body, const char* path = "/svc") {
    httplib::Client c("127.0.0.1", port);
    for (int i = 0; i < 200; ++i) {  // until the server listens
      auto r = c.Post(path, body, "text/xml");
      if (r) return r;
      usleep(10000);
    }
    return c.Post(path, body, "text/xml");
  }
  bool ended(int seconds = 10) {
    return result.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }
};

TEST(SoapServer, EchoFaultAndOtherMethodsThenEndsAfterTheCount) {
  Started s("8");
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"<soapenv:Envelope xmlns:soapenv=\"x\"><soapenv:Body>a&b</soapenv:Body></soapenv:Envelope>", 200},
      {"<?xml version=\"1.0\"?>\n<Envelope/>", 200},
      {"<EnvelopeX/>", 500},
      {"hello Envelope", 500},
      {"<<<Envelope", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = s.post(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/xml; charset=utf-8");
    if (c.status == 200) {
      std::string escaped = c.body;
      for (auto [from, to] : {std::pair<std::string, std::string>{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}}) {
        for (size_t at = escaped.find(from); at != std::string::npos; at = escaped.find(from, at + to.size()))
          escaped.replace(at, from.size(), to);
      }
      EXPECT_NE(r->body.find("<request>" + escaped + "</request>"), std::string::npos) << r->body;
      EXPECT_NE(r->body.find("<soapenv:Envelope"), std::string::npos);
    } else {
      EXPECT_NE(r->body.find("<soapenv:Fault><faultcode>soapenv:Client</faultcode>"), std::string::npos);
    }
  }
  // Every other method gets 405, also one without a handler or a body.
  httplib::Client c("127.0.0.1", s.port);
  for (const char* method : {"GET", "TRACE", "PUT"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/svc";
    auto got = c.send(req);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 405);
  }
  ASSERT_TRUE(s.ended());
  EXPECT_EQ(s.result.get(), 0);
}

TEST(SoapServer, RefusesARequestAboveTheLimit) {
  Started s("2");
  auto big = s.post(std::string(QZF_MAX_REQUEST + 1, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto fits = s.post("<Envelope>" + std::string(QZF_MAX_REQUEST - 21, 'x') + "</Envelope>");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  ASSERT_TRUE(s.ended());
  EXPECT_EQ(s.result.get(), 0);
}

TEST(SoapServer, EndsOnSigtermAndPutsTheHandlerBack) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Started s(nullptr);
    ASSERT_TRUE(s.post("<Envelope/>"));
    raise(sig);
    ASSERT_TRUE(s.ended());
    EXPECT_EQ(s.result.get(), 0);
  }
  struct sigaction now;
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SoapServer, BadFieldsFailAtOnce) {
  struct Case {
    std::string port;
    const char* limit;
  } cases[] = {{"abc", nullptr}, {"65536", nullptr}, {"-1", nullptr}, {"80 81", nullptr},
               {"1234567890123456", nullptr}, {"0", "x"}, {"0", "-2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    QZF_StartBlock b = block(c.port, c.limit);
    EXPECT_EQ(qzfstart(&b), 1);
  }
}

TEST(SoapServer, BusyPortFailsAtOnce) {
  RecordingServer other;
  QZF_StartBlock b = block(std::to_string(other.port()));
  EXPECT_EQ(qzfstart(&b), 1);
}

}  // namespace
