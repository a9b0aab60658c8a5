// The SOAP client against a recording server on 127.0.0.1.
#include "qzf.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "qzf_recorder.h"

using namespace vqxtest;

namespace {

// length starts at -1 so a test can see whether the call wrote it; body is released with free(),
// so the client must hand back a malloc-compatible buffer or null.
struct Reply {
  int rc;
  char* body = nullptr;
  int length = -1;
  ~Reply() { free(body); }
};

void post(Reply* r, const std::string& url, const std::string& request) {
  // The request goes by its size, not up to a zero byte, so embedded zero bytes reach the server.
  r->rc = QZF1_SoapRequest(url.c_str(), request.data(), static_cast<int>(request.size()), &r->body, &r->length, 256);
}

TEST(SoapClient, PostsTheBytesWithSoapHeaders) {
  RecordingServer server;
  // Line ends of both kinds, a zero byte and no final line end: sent by length.
  const std::string request("<a>\r\n<b/>\n\0tail", 15);
  Reply r;
  post(&r, server.url("/body?x=1"), request);
  ASSERT_EQ(r.rc, 0);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The recorder stores the full target, so the query must arrive unchanged.
  EXPECT_EQ(seen[0].path, "/body?x=1");
  EXPECT_EQ(seen[0].body, request);
  EXPECT_EQ(seen[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(seen[0].header("SOAPAction"), "\"\"");
  // No Expect header may be sent at all.
  EXPECT_EQ(seen[0].header("Expect"), "<absent>");
}

TEST(SoapClient, StatusAndBodyByReply) {
  RecordingServer server;
  struct Case {
    const char* path;
    // The code joins a type flag and the HTTP status with OR: a 500 reply gives QZF1_FAIL | 500,
    // and a plain 200 gives 0.
    unsigned rc;
    std::string body;
  } cases[] = {
      {"/body", 0, kRecorderBody},
      {"/empty", 0, ""},
      {"/fault", QZF1_FAIL | 500, kRecorderFault},
      {"/redirect", QZF1_WARN | 302, "moved"},
      {"/nowhere", QZF1_FAIL | 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r;
    post(&r, server.url(c.path), "<x/>");
    EXPECT_EQ(static_cast<unsigned>(r.rc), c.rc);
    // Even an empty reply must come back as a non-null buffer with length 0.
    ASSERT_NE(r.body, nullptr);
    ASSERT_EQ(r.length, static_cast<int>(c.body.size()));
    EXPECT_EQ(std::string(r.body, r.length), c.body);
    // The buffer holds one zero byte past the reported length.
    EXPECT_EQ(r.body[r.length], '\0');
  }
  // The redirect was not followed.
  int toBody = 0;
  for (const auto& q : server.requests()) toBody += q.path == "/body";
  // Only the "/body" case asks for "/body"; a followed redirect would make the count 2.
  EXPECT_EQ(toBody, 1);
}

TEST(SoapClient, RefusedConnectionIsRetry) {
  RefusedPort refused;
  Reply r;
  post(&r, refused.url("/"), "<x/>");
  // A refused connection is reported as RETRY with the curl error code added to the transport
  // base.
  EXPECT_EQ(static_cast<unsigned>(r.rc), QZF1_RETRY | (QZF1_TRANSPORT_BASE + CURLE_COULDNT_CONNECT));
  EXPECT_EQ(r.body, nullptr);
  EXPECT_EQ(r.length, 0);
}

TEST(SoapClient, OtherTransportErrorIsFail) {
  Reply r;
  // Port 99999 cannot be used, so the call fails without any server; only the type and the
  // transport code range are checked.
  post(&r, "http://127.0.0.1:99999/", "<x/>");  // port out of range
  unsigned rc = static_cast<unsigned>(r.rc);
  EXPECT_EQ(rc & QZF1_TYPE_MASK, QZF1_FAIL);
  EXPECT_GE(rc & QZF1_CODE_MASK, static_cast<unsigned>(QZF1_TRANSPORT_BASE));
  EXPECT_EQ(r.body, nullptr);
}

TEST(SoapClient, ProxySettingsAreIgnored) {
  RecordingServer server;
  // A proxy that was used would refuse the call.
  RefusedPort proxy;
  setenv("http_proxy", proxy.url("").c_str(), 1);
  // Both spellings are set and then removed right after the call, before any check, so no later
  // test sees them.
  setenv("HTTP_PROXY", getenv("http_proxy"), 1);
  Reply r;
  post(&r, server.url("/body"), "<x/>");
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(SoapClient, RefusedArgumentsSendNothing) {
  RecordingServer server;
  std::string good = server.url("/body");
  // Non-null and non-zero on entry, so each refused call shows that it resets both outputs to null
  // and 0.
  char* body = reinterpret_cast<char*>(1);
  int length = 7;
  struct Case {
    const char* name;
    const char* url;
    const char* request;
    int length;
    int rc;
  } cases[] = {
      {"null url", nullptr, "<x/>", 4, QZF1_EMPTY_URL},
      {"empty url", "", "<x/>", 4, QZF1_EMPTY_URL},
      {"other scheme", "ftp://127.0.0.1/", "<x/>", 4, QZF1_BAD_SCHEME},
      {"no scheme", "127.0.0.1/body", "<x/>", 4, QZF1_BAD_SCHEME},
      {"negative length", good.c_str(), "<x/>", -1, QZF1_BAD_ARGUMENT},
      {"null request", good.c_str(), nullptr, 4, QZF1_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is refused before sending; the check on requests() below confirms the server saw
    // nothing.
    EXPECT_EQ(QZF1_SoapRequest(c.url, c.request, c.length, &body, &length, 256), c.rc);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(length, 0);
  }
  EXPECT_EQ(QZF1_SoapRequest(good.c_str(), "<x/>", 4, nullptr, &length, 256), QZF1_BAD_ARGUMENT);
  EXPECT_EQ(QZF1_SoapRequest(good.c_str(), "<x/>", 4, &body, nullptr, 256), QZF1_BAD_ARGUMENT);
  EXPECT_TRUE(server.requests().empty());

  // Letter case of the scheme does not matter; an empty request is sent.
  std::string upper = "HTTP" + good.substr(4);
  EXPECT_EQ(QZF1_SoapRequest(upper.c_str(), nullptr, 0, &body, &length, 256), 0);
  free(body);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");
}

// The recorder itself: a port it cannot bind fails the test and returns at
// once instead of waiting for a server that never runs.
TEST(RecordingServer, PortItCannotBindFailsTheTestAtOnce) {
  // A listening socket on a kernel-picked loopback port keeps that port busy, so a recorder on it
  // must fail.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  auto start = std::chrono::steady_clock::now();
  // The block must raise exactly one non-fatal failure whose message contains the given text.
  EXPECT_NONFATAL_FAILURE(
      {
        RecordingServer server(port);
        EXPECT_EQ(server.port(), -1);
        usleep(100000);  // the test goes on for a while before the server ends
      },
      "recording server: cannot listen on 127.0.0.1:" + std::to_string(port));
  // The limit includes the 0.1 s sleep, so the recorder's end may take little more than that.
  EXPECT_LE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  close(busy);
}

// The refused port: a connection is refused, and while it lives no other
// socket can bind the port, whatever options it sets, so that no other
// program can start listening there.
TEST(RefusedPort, RefusesAndKeepsThePortFromEveryOtherSocket) {
  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(refused.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // errno is read right after connect, in the same declaration, before close or an assertion can
  // change it.
  int rc = connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), error = errno;
  EXPECT_NE(rc, 0);
  EXPECT_EQ(error, ECONNREFUSED);
  close(client);

  struct Case {
    const char* name;
    int option;  // 0: none
    in_addr_t address;
  } cases[] = {
      {"plain", 0, INADDR_LOOPBACK},
      {"SO_REUSEADDR", SO_REUSEADDR, INADDR_LOOPBACK},
      {"SO_REUSEPORT", SO_REUSEPORT, INADDR_LOOPBACK},
      {"any address", 0, INADDR_ANY},
      {"any address, SO_REUSEADDR", SO_REUSEADDR, INADDR_ANY},
  };
  // Each case tries to bind the refused port with another option or address; every attempt must
  // get EADDRINUSE.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int other = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    int on = 1;
    if (c.option) {
      ASSERT_EQ(setsockopt(other, SOL_SOCKET, c.option, &on, sizeof on), 0);
    }
    // Copies the refused port from a and changes only the address.
    sockaddr_in b = a;
    b.sin_addr.s_addr = htonl(c.address);
    int bound = bind(other, reinterpret_cast<sockaddr*>(&b), sizeof b), bindError = errno;
    EXPECT_NE(bound, 0);
    EXPECT_EQ(bindError, EADDRINUSE);
    close(other);
  }
  // A recorder asked for the refused port cannot listen either and reports it.
  EXPECT_NONFATAL_FAILURE(
      {
        RecordingServer server(refused.port());
        EXPECT_EQ(server.port(), -1);
      },
      "recording server: cannot listen on 127.0.0.1:" + std::to_string(refused.port()));
}

}  // namespace
