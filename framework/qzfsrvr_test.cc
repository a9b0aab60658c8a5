// The SOAP server started in this process on the port it got, asked by
// libcurl and by raw sockets.
#include "qzfsrvr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzf_probe.h"
#include "qzf_recorder.h"

using namespace vqxtest;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time as a fraction of seconds, taken from the monotonic clock so the timing bounds
// in the idle and signal tests cannot be upset by changes to the system clock.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The block is zeroed first, so any bytes past the copied text stay zero; a string longer than a
// field is cut to the field's size. For example, block("0") gives count 1 with field[0] holding
// "0" followed by zeros, and block("0", "8") gives count 2 with "8" in field[1].
QZF_StartBlock block(const std::string& port, const char* limit = nullptr) {
  QZF_StartBlock b;
  memset(&b, 0, sizeof b);
  // count tells the server how many fields to read, so a limit is only looked at when one was
  // passed.
  b.count = limit ? 2 : 1;
  memcpy(b.field[0], port.data(), std::min(port.size(), sizeof b.field[0]));
  if (limit) memcpy(b.field[1], limit, std::min(strlen(limit), sizeof b.field[1]));
  return b;
}

// Runs qzfstart on its own thread on port 0 and waits until the server says
// which port it bound, or has ended without one. A server still running at
// the end of the test is ended with SIGTERM.
struct Started {
  // Stays -1 until onListening reports the bound port; the constructor's wait treats only a
  // positive value as a start.
  int port = -1;
  int reports = 0;  // calls of onListening
  // Kept as a member because qzfstartnotify is given its address and keeps running on the async
  // thread for the object's whole life.
  QZF_StartBlock b;
  // Before the future, whose end waits for the thread that uses them.
  std::mutex mutex;
  std::condition_variable changed;
  // Set when qzfstartnotify returns, so a start that fails without binding still wakes the
  // constructor instead of leaving it to wait out the full bound.
  bool returned = false;
  // Holds qzfstartnotify's return code; the tests read it through get() only after ended() has
  // seen it ready.
  std::future<int> result;

  // The lambda captures this, so a Started must stay where it was built. Port "0" is passed so
  // that the system chooses a free port, which the callback then reports.
  explicit Started(const char* limit = nullptr) : b(block("0", limit)) {
    // launch::async forces a thread of its own, since qzfstartnotify does not return while the
    // server is serving.
    result = std::async(std::launch::async, [this] {
      int rc = qzfstartnotify(&b, onListening, this);
      // The flag is set under the mutex, so the constructor cannot test the predicate and then
      // miss the notification.
      std::lock_guard<std::mutex> lock(mutex);
      returned = true;
      changed.notify_all();
      return rc;
    });
    // The server may already have reported before this lock is taken; the wait's predicate catches
    // that case, because the port was stored under the same mutex.
    std::unique_lock<std::mutex> lock(mutex);
    // A bound for a server that hangs before binding, not a guess at how
    // long a start takes.
    if (!changed.wait_for(lock, std::chrono::seconds(60), [this] { return port > 0 || returned; }) || port <= 0)
      ADD_FAILURE() << "the server did not start";
  }
  // Runs on the server's thread, with context being the Started passed to qzfstartnotify. It
  // counts its calls so that a test can check that a start reports exactly once.
  static void onListening(unsigned bound, void* context) {
    Started* s = static_cast<Started*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->port = static_cast<int>(bound);
    ++s->reports;
    s->changed.notify_all();
  }
  // Under the default action, raising SIGTERM would end the whole test process, so the signal is
  // raised only when some other handler is installed. ended(0) only polls, so a server that has
  // already returned is not signalled.
  ~Started() {
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    if (result.valid() && !ended(0) && now.sa_handler != SIG_DFL) raise(SIGTERM);
    // Waits up to ten seconds here; if the server is still running after that, the future's own
    // destructor goes on waiting for the thread.
    if (result.valid()) ended();
  }
  std::string url(const char* path = "/svc") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Passing any headers replaces the text/xml default entirely, rather than adding to it.
  HttpReply post(const std::string& body, std::vector<std::string> headers = {"Content-Type: text/xml"}) {
    HttpCall call;
    call.body = body;
    call.headers = std::move(headers);
    return httpCall(url(), call);
  }
  // With 0 this checks readiness without waiting.
  bool ended(int seconds = 10) {
    return result.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }
};

// A minimal envelope, with an escaped ampersand in its body, that the tests expect the server to
// echo with status 200.
const char kEnvelope[] = "<s:Envelope xmlns:s=\"e\"><s:Body>a &amp; b</s:Body></s:Envelope>";

// The limit of 8 matches the requests sent: five POSTs plus three requests with other methods make
// 8. The server is then expected to return by itself with 0, so answers with other methods count
// toward the limit too.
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
    HttpReply r = s.post(c.body);
    // An ASSERT, because after a wrong status the later requests and the count they use up would
    // no longer mean anything.
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/xml; charset=utf-8");
    if (c.status == 200) {
      EXPECT_EQ(r.body, echoOf(c.body));
    } else {
      EXPECT_NE(r.body.find("<soapenv:Fault><faultcode>soapenv:Client</faultcode>"), std::string::npos);
    }
  }
  // Every other method gets 405, also one without a handler or a body.
  for (const char* method : {"GET", "TRACE", "PUT"}) {
    SCOPED_TRACE(method);
    HttpCall call;
    call.method = method;
    call.hasBody = false;
    HttpReply got = httpCall(s.url(), call);
    EXPECT_EQ(got.status, 405);
    EXPECT_EQ(got.header("allow"), "POST");
  }
  // No signal is raised here: the eighth request alone has to end the server.
  ASSERT_TRUE(s.ended());
  EXPECT_EQ(s.result.get(), 0);
  EXPECT_EQ(s.reports, 1);
}

// Limit 2: the refused request and the one that fits are two, so a 413 also counts toward the
// limit.
TEST(SoapServer, RefusesARequestAboveTheLimit) {
  Started s("2");
  // libcurl asks with Expect: 100-continue first, so the 413 comes back
  // before any of the body is sent.
  HttpReply big = s.post(std::string(QZF_MAX_REQUEST + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  // "<Envelope>" is 10 bytes and "</Envelope>" is 11, so with QZF_MAX_REQUEST - 21 filler bytes
  // the body is exactly QZF_MAX_REQUEST bytes long.
  std::string atLimit = "<Envelope>" + std::string(QZF_MAX_REQUEST - 21, 'x') + "</Envelope>";
  HttpReply fits = s.post(atLimit);
  EXPECT_EQ(fits.status, 200);
  // EXPECT_TRUE on == instead of EXPECT_EQ keeps a body of the limit's size out of the failure
  // message.
  EXPECT_TRUE(fits.body == echoOf(atLimit));
  ASSERT_TRUE(s.ended());
  EXPECT_EQ(s.result.get(), 0);
}

TEST(SoapServer, TheAnswerDependsOnTheBodyAloneWhateverTheHeadersSay) {
  // Without a limit the server only ends when the destructor raises SIGTERM.
  Started s;
  std::string nineKb = "<soap:Envelope xmlns:soap=\"x\"><soap:Body>" + std::string(9 * 1024, 'k') +
                       "</soap:Body></soap:Envelope>";
  std::string multipart =
      "--b0undary\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n" + std::string(kEnvelope) +
      "\r\n--b0undary--\r\n";
  // Exactly QZF_MAX_REQUEST bytes once more, this time filled with '>' and sent chunked, so that
  // chunked framing is held to the same bound.
  std::string atLimit = "<Envelope>" + std::string(QZF_MAX_REQUEST - 21, '>') + "</Envelope>";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    bool hasBody = true;
    bool http10 = false;
  } cases[] = {
      {"soap content type", kEnvelope, {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"\""}, 200},
      // libcurl's own default content type, which form parsers take over.
      {"9 KB as a form", nineKb, {}, 200},
      {"multipart form", multipart, {"Content-Type: multipart/form-data; boundary=b0undary"}, 200},
      {"gzip said, plain sent", kEnvelope, {"Content-Type: text/xml", "Content-Encoding: gzip"}, 200},
      {"no content type", kEnvelope, {"Content-Type:"}, 200},
      {"binary type", kEnvelope, {"Content-Type: application/octet-stream"}, 200},
      {"chunked", kEnvelope, {"Transfer-Encoding: chunked"}, 200},
      {"chunked at the limit", atLimit, {"Transfer-Encoding: chunked", "Content-Type: text/xml"}, 200},
      {"expect continue", kEnvelope, {"Expect: 100-continue"}, 200},
      {"HTTP/1.0", kEnvelope, {}, 200, true, true},
      {"not an envelope", "<Body/>", {"Content-Type: text/xml"}, 500},
      {"9 KB form, no envelope", std::string(9 * 1024, 'f'), {}, 500},
      {"gzip said, no envelope", "\x1f\x8b\x08", {"Content-Encoding: gzip"}, 500},
      {"empty body", "", {"Content-Type: text/xml"}, 500},
      {"no body at all", "", {}, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall call;
    call.body = c.body;
    call.headers = c.headers;
    call.hasBody = c.hasBody;
    call.http10 = c.http10;
    HttpReply r = httpCall(s.url(), call);
    // r.error is printed so that a transport failure can be told apart from a wrong status.
    ASSERT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.header("content-type"), "text/xml; charset=utf-8");
    if (c.status == 200)
      EXPECT_TRUE(r.body == echoOf(c.body)) << r.body.substr(0, 300);
    else
      EXPECT_NE(r.body.find("<faultcode>soapenv:Client</faultcode>"), std::string::npos) << r.body;
  }
  // A POST without any Content-Length or body, as only a raw client sends it.
  std::string bare = sendRaw(s.port, std::string(kPost) + "\r\n");
  // The head ends at the blank line, so the server gets a POST with no body and is expected to
  // answer 500 rather than wait.
  EXPECT_EQ(statusOf(bare), 500) << bare;
}

// "post" and "Post" are among the rejected methods, so the method is expected to match the exact
// case. Each method is tried both with and without a body.
TEST(SoapServer, EveryOtherMethodGets405) {
  Started s;
  const std::string body = kEnvelope;
  for (std::string method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "FOO", "post", "Post",
                             "M-SEARCH"}) {
    SCOPED_TRACE(method);
    for (bool withBody : {false, true}) {
      // The head has no closing blank line yet; the bodyless case adds it, and the other case goes
      // through withLength.
      std::string head = method + " /svc HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      std::string answer = sendRaw(s.port, withBody ? withLength(head, body) : head + "\r\n");
      EXPECT_EQ(statusOf(answer), 405) << answer;
      EXPECT_NE(answer.find("\r\nAllow: POST\r\n"), std::string::npos) << answer;
    }
  }
  // A CONNECT with a host:port target is refused with 405 like any other method.
  std::string connect = sendRaw(s.port, "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_EQ(statusOf(connect), 405) << connect;
}

TEST(SoapServer, HalfClosedClientStillGetsItsAnswer) {
  Started s;
  // The body is 300 KB of filler between envelope tags, far larger than the other cases.
  std::string big = "<Envelope>" + std::string(300 * 1024, 'b') + "</Envelope>";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"with a length", withLength(kPost, kEnvelope), 200},
      {"chunked", std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n" + chunked(kEnvelope), 200},
      {"HTTP/1.0", withLength("POST /svc HTTP/1.0\r\n", kEnvelope), 200},
      {"300 KB body", withLength(kPost, big), 200},
      {"no body", std::string(kPost) + "\r\n", 500},
      {"other method", "GET /svc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the one this test is named for, the half-closed client, and is set for
    // every case.
    std::string answer = sendRaw(s.port, c.request, true);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
  }
  // The status checks above only look at the start of each answer; this one compares a whole 300
  // KB echo.
  std::string answer = sendRaw(s.port, withLength(kPost, big), true);
  EXPECT_EQ(bodyOf(answer), echoOf(big));
}

TEST(SoapServer, NoBodyIsHeldPastTheLimit) {
  Started s;
  // 64 << 20 = 67108864 bytes, which each flood tries to send.
  const size_t total = 64u << 20;
  // 10000 hex is 65536, so each unit is a complete chunk that announces exactly its 65536 bytes of
  // 'c' and never ends the chunked body.
  std::string chunk = "10000\r\n" + std::string(65536, 'c') + "\r\n";
  // The 413 for a declared length comes before any of the body is read.
  int fd = connectLocal(s.port);
  ASSERT_GE(fd, 0);
  // Declares one byte past the limit and sends no body at all.
  std::string head = std::string(kPost) + "Content-Length: " + std::to_string(QZF_MAX_REQUEST + 1) + "\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(statusOf(readAnswer(fd)), 413);
  close(fd);

  struct Case {
    const char* name;
    std::string head, unit;
  } cases[] = {
      {"declared 64 MiB and sent", std::string(kPost) + "Content-Length: " + std::to_string(total) + "\r\n\r\n",
       std::string(65536, 'l')},
      {"chunked without end", std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n", chunk},
      {"an envelope, then more", withLength(kPost, kEnvelope), std::string(65536, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // flood sends head, then repeats unit up to total bytes; closedEarly is expected to show that
    // the server stopped taking data before all of it arrived.
    Flood f = flood(s.port, c.head, c.unit, total);
    EXPECT_TRUE(f.closedEarly()) << f.sent << " bytes, errno " << f.sendError;
    int status = statusOf(f.answer);
    // A status of 0 means no status came back, which the test accepts as a plain close. Only the
    // case whose head carries a complete envelope may get 200, for that first request.
    EXPECT_TRUE(status == 0 || status == 413 || (status == 200 && c.head.find(kEnvelope) != std::string::npos))
        << f.answer.substr(0, 100);
  }
  // One byte past the limit in chunks: closed, never answered with 200.
  std::string over(QZF_MAX_REQUEST + 1, 'o');
  // Replaces exactly the 10 bytes of "<Envelope>", so the length stays QZF_MAX_REQUEST + 1.
  over.replace(0, 10, "<Envelope>");
  std::string answer = sendRaw(s.port, std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n" + chunked(over));
  EXPECT_TRUE(statusOf(answer) == 0 || statusOf(answer) == 413) << answer.substr(0, 100);
  // The server goes on serving.
  EXPECT_EQ(s.post(kEnvelope).status, 200);
}

TEST(SoapServer, RequestLineAndHeadersAreBounded) {
  Started s;
  // 40 << 20 = 41943040 bytes per flood.
  const size_t total = 40u << 20;
  struct Case {
    const char* name;
    std::string head, unit;
    int status;
  } cases[] = {
      {"many header lines", kPost, "X-Filler: " + std::string(80, 'h') + "\r\n", 431},
      {"one endless header", std::string(kPost) + "X-Long: ", std::string(65536, 'v'), 431},
      {"endless request line", "POST /", std::string(65536, 'u'), 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flood f = flood(s.port, c.head, c.unit, total);
    EXPECT_TRUE(f.closedEarly()) << f.sent << " bytes, errno " << f.sendError;
    int status = statusOf(f.answer);
    EXPECT_TRUE(status == 0 || status == c.status) << f.answer.substr(0, 100);
  }
  // Headers well inside the bound are served.
  std::string head = kPost;
  // Each line is 9 + 1 or 2 digits + 2 + 100 + 2 bytes: 114 * 10 + 115 * 90 = 11490 bytes of
  // headers, which is expected to be within the bound.
  for (int i = 0; i < 100; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  EXPECT_EQ(statusOf(sendRaw(s.port, withLength(head, kEnvelope))), 200);
}

// Fifty clients at once, by libcurl, and by raw sockets that hold back the
// last byte of their requests until all are in, so that every request is
// under way when the first is answered. Each answer takes a while to send.
TEST(SoapServer, ExactlyTheCountIsAnsweredHoweverManyClientsComeAtOnce) {
  const int clients = 50;
  // Each echo of about 64 KB is what makes every answer take a while to send.
  const std::string body = "<Envelope>" + std::string(64 * 1024, '<') + "</Envelope>";
  const std::string request = withLength(kPost, body);
  for (bool heldBack : {false, true}) {
    for (int count : {1, 7}) {
      SCOPED_TRACE(std::string(heldBack ? "held back, " : "libcurl, ") + std::to_string(count));
      // The limit is set to count, so only count of the 50 clients may be answered.
      Started s(std::to_string(count).c_str());
      std::vector<int> fds(clients, -1);
      if (heldBack) {
        for (int& fd : fds) {
          fd = connectLocal(s.port);
          ASSERT_GE(fd, 0);
          // Everything but the last byte, so none of the requests can be complete until the
          // threads send it.
          ASSERT_EQ(send(fd, request.data(), request.size() - 1, MSG_NOSIGNAL),
                    static_cast<ssize_t>(request.size() - 1));
        }
        usleep(300000);  // until the server has read them
      }
      struct Got {
        int status = 0;
        bool whole = false;
      };
      std::vector<Got> got(clients);
      // ready and go form a barrier: the main thread waits until all 50 threads are running, then
      // releases them together.
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
          ++ready;
          while (!go) std::this_thread::yield();
          if (heldBack) {
            // The held byte completes the request; its send result is not checked, because a
            // connection the server has already closed shows up as status 0 below.
            send(fds[i], request.data() + request.size() - 1, 1, MSG_NOSIGNAL);
            std::string answer = readAnswer(fds[i]);
            got[i] = {statusOf(answer), bodyOf(answer) == echoOf(body)};
            close(fds[i]);
          } else {
            HttpCall call;
            call.body = body;
            HttpReply r = httpCall(s.url(), call);
            // whole needs both a transfer without a libcurl error and the full echo.
            got[i] = {r.status, r.error == 0 && r.body == echoOf(body)};
          }
        });
      }
      while (ready < clients) std::this_thread::yield();
      go = true;
      for (auto& t : threads) t.join();
      int answered = 0;
      for (const Got& g : got) {
        // Clients that got no status were cut off once the count was reached; every client that
        // did get one must have a complete 200.
        if (g.status == 0) continue;
        ++answered;
        EXPECT_EQ(g.status, 200);
        EXPECT_TRUE(g.whole);
      }
      // Exactly count answered, for both 1 and 7 and for both kinds of client.
      EXPECT_EQ(answered, count);
      ASSERT_TRUE(s.ended());
      EXPECT_EQ(s.result.get(), 0);
    }
  }
}

TEST(SoapServer, IdleConnectionsAreClosedAfterTheTimeout) {
  Started s;
  auto start = Clock::now();
  // Each socket gets QZF_IDLE_SECONDS + 5 as its second argument, which is longer than the latest
  // close the test accepts.
  int silent = connectLocal(s.port, QZF_IDLE_SECONDS + 5);
  int kept = connectLocal(s.port, QZF_IDLE_SECONDS + 5);
  int slow = connectLocal(s.port, QZF_IDLE_SECONDS + 5);
  ASSERT_GE(silent, 0);
  ASSERT_GE(kept, 0);
  ASSERT_GE(slow, 0);
  std::string request = withLength(kPost, kEnvelope);
  // kept is answered once and then left idle on the open connection, so it is expected to close on
  // the same schedule as silent.
  ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(statusOf(readAnswer(kept)), 200);
  // A request that trickles in for longer than the time-out is not idle.
  std::thread trickle([&] {
    // One byte per second for QZF_IDLE_SECONDS + 2 seconds, then the rest at once, so no gap is
    // longer than a second while the whole request takes longer than the time-out.
    for (int i = 0; i < QZF_IDLE_SECONDS + 2; ++i) {
      send(slow, request.data() + i, 1, MSG_NOSIGNAL);
      sleep(1);
    }
    const char* rest = request.data() + QZF_IDLE_SECONDS + 2;
    send(slow, rest, request.size() - (QZF_IDLE_SECONDS + 2), MSG_NOSIGNAL);
  });
  for (int fd : {silent, kept}) {
    char byte;
    // recv returning 0 is an orderly close by the server, with no data sent first.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    double took = secondsSince(start);
    // Both times are measured from before the connects, and the test accepts the window from
    // QZF_IDLE_SECONDS - 1 to QZF_IDLE_SECONDS + 4 seconds.
    EXPECT_GE(took, QZF_IDLE_SECONDS - 1);
    EXPECT_LE(took, QZF_IDLE_SECONDS + 4);
    close(fd);
  }
  trickle.join();
  // The trickled request must still be answered, though it took longer than the time-out to
  // arrive.
  EXPECT_EQ(statusOf(readAnswer(slow)), 200);
  close(slow);
}

TEST(SoapServer, ConnectionsAreBounded) {
  Started s;
  std::string request = withLength(kPost, kEnvelope);
  std::vector<int> held;
  // Answered once, then idle on keep-alive: each holds a connection.
  for (int i = 0; i < QZF_MAX_CONNECTIONS; ++i) {
    int fd = connectLocal(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(statusOf(readAnswer(fd)), 200) << i;
    held.push_back(fd);
  }
  // One more waits unserved until a connection ends.
  int extra = connectLocal(s.port, 1);
  ASSERT_GE(extra, 0);
  ASSERT_EQ(send(extra, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(readAnswer(extra), "");
  // Closing one held connection frees a slot, so the waiting request should now be served.
  close(held.back());
  held.pop_back();
  // The receive time-out is raised to ten seconds so the late answer can arrive.
  timeval tv = {10, 0};
  setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(statusOf(readAnswer(extra)), 200);
  close(extra);
  for (int fd : held) close(fd);
}

TEST(SoapServer, ListensOnTheLoopbackAddressOnly) {
  Started s;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in other = {};
  other.sin_family = AF_INET;
  other.sin_port = htons(static_cast<uint16_t>(s.port));
  other.sin_addr.s_addr = inet_addr("127.0.0.2");  // also this host, another address
  // connect is expected to fail, since the server is reached only at 127.0.0.1.
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  close(fd);
  // The refused attempt must not disturb the server.
  EXPECT_EQ(s.post(kEnvelope).status, 200);
}

TEST(SoapServer, EndsWithinASecondOnSignalsWhateverClientsDo) {
  struct sigaction mine = {}, before;
  mine.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &mine, &before);
  sigaction(SIGINT, &mine, nullptr);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A stop that waits for a client is late every time; one slowed down by
    // a loaded machine gets two more tries.
    double took = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Started s;
      HostileClients clients(s.port);
      auto start = Clock::now();
      // raise sends the signal to this thread; the server has to notice it and return on its own
      // thread.
      raise(sig);
      ASSERT_TRUE(s.ended(5));
      took = secondsSince(start);
      EXPECT_EQ(s.result.get(), 0);
      std::string open;
      EXPECT_TRUE(clients.allClosed(&open)) << open;
      struct sigaction now;
      sigaction(sig, nullptr, &now);
      // After returning, the server must have restored the handler it found at start.
      EXPECT_EQ(now.sa_handler, SIG_IGN);
      // Stops after the first attempt that ended within a second; otherwise up to three attempts
      // are made, and only the last time is judged.
      if (took <= 1.0) break;
    }
    EXPECT_LE(took, 1.0);
  }
  sigaction(SIGTERM, &before, nullptr);
  sigaction(SIGINT, &before, nullptr);
}

// The process starts with the default SIGTERM action here, so raise ends the whole process unless
// the server has a handler of its own installed while it serves. The loop also covers SIGINT.
TEST(SoapServer, EndsOnSigtermAndPutsTheHandlerBack) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Started s(nullptr);
    ASSERT_EQ(s.post("<Envelope/>").status, 200);
    raise(sig);
    ASSERT_TRUE(s.ended());
    EXPECT_EQ(s.result.get(), 0);
  }
  struct sigaction now;
  sigaction(SIGTERM, nullptr, &now);
  // Once the server has ended, SIGTERM is expected to be back at its default action.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A start that fails reports no port.
void countReport(unsigned, void* calls) { ++*static_cast<int*>(calls); }

// Each case is refused with 1 by both entry points, and no port is ever reported. The cases are
// text, 65536 (above the largest TCP port, 65535), a negative number, two numbers, 16 digits, and
// a limit of "x" or "-2".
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
    int calls = 0;
    EXPECT_EQ(qzfstartnotify(&b, countReport, &calls), 1);
    EXPECT_EQ(calls, 0);
  }
}

// RecordingServer holds a port, so a start on that same port has to fail at once.
TEST(SoapServer, BusyPortFailsAtOnce) {
  RecordingServer other;
  QZF_StartBlock b = block(std::to_string(other.port()));
  auto start = Clock::now();
  int calls = 0;
  EXPECT_EQ(qzfstartnotify(&b, countReport, &calls), 1);
  EXPECT_LE(secondsSince(start), 1.0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(qzfstart(&b), 1);
  // The failed start must not have sent anything to the server that holds the port.
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
