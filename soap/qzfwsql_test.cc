// qzfwsql: its start block, and the program run against its own server.
#include "qzfwsql.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qzf_probe.h"
#include "qzf_recorder.h"
#include "test_files.h"
#include "test_process.h"

namespace {

using namespace vqxtest;

TEST(StartBlock, CountAndFields) {
  const std::string sixteen = "0123456789abcdef";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program name
    int count;
    std::string fields[3];          // expected 16 bytes each
  } cases[] = {
      {"none", {}, 0, {"", "", ""}},
      {"two", {"8080", "3"}, 2, {"8080", "3", ""}},
      {"exactly sixteen", {sixteen, "x"}, 2, {sixteen, "x", ""}},
      {"longer cut", {sixteen + "XYZ"}, 1, {sixteen, "", ""}},
      {"five", {"a", "bb", "ccc", "d", "e"}, 5, {"a", "bb", "ccc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> all = {"qzfwsql"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    QZF_StartBlock b;
    memset(&b, 0x5a, sizeof b);
    fillStartBlock(&b, static_cast<int>(all.size()), argv.data());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&b);
    EXPECT_EQ(b.word0, 0);
    EXPECT_EQ(b.count, c.count);
    for (int i = 0; i < 3; ++i) {
      std::string want = c.fields[i];
      want.resize(16, '\0');
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 8 + 16 * i), 16), want) << i;
    }
    for (int i = 56; i < 112; ++i) EXPECT_EQ(bytes[i], 0) << i;
  }
  QZF_StartBlock b;
  char* none[] = {nullptr};
  fillStartBlock(&b, 0, none);
  EXPECT_EQ(b.count, 0);
}

int listeningPort(RunningProgram& tool) {
  // The line comes at once or at the end; the bound is for a hung start only.
  std::string line = tool.readErrLine(60);
  const std::string prefix = "qzfstart: listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << line;
    return -1;
  }
  return std::stoi(line.substr(prefix.size()));
}

TEST(Qzfwsql, EndsAfterTheRequestCountReadingBoundedFields) {
  // Sixteen zeros fill field 1 without a zero byte: the port is 0 (any free
  // port), not 00000000000000002 read on into field 2.
  RunningProgram tool(QZFWSQL_PATH, {"0000000000000000", "2", "third", "fourth"});
  int port = listeningPort(tool);
  ASSERT_GT(port, 2);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  HttpCall get;
  get.method = "GET";
  get.hasBody = false;
  EXPECT_EQ(httpCall(url, get).status, 405);
  HttpCall big;
  big.body = std::string(QZF_MAX_REQUEST + 1, 'x');
  big.headers = {"Content-Type: text/xml"};
  EXPECT_EQ(httpCall(url, big).status, 413);
  EXPECT_EQ(tool.wait(), 0);
}

// Within a second, while clients hold connections open, trickle bytes or
// wait idle on keep-alive, every one of those connections is closed and the
// port no longer listens; the program then exits with 0 (in the sanitizer
// build its exit runs the leak check, which alone can take seconds on a
// loaded machine). A stop that waits for a client is late every time; one
// slowed down by a loaded machine gets two more tries.
TEST(Qzfwsql, EndsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    double took = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      RunningProgram tool(QZFWSQL_PATH, {});
      int port = listeningPort(tool);
      ASSERT_GT(port, 0);
      HttpCall post;
      post.body = "<Envelope/>";
      post.headers = {"Content-Type: text/xml"};
      EXPECT_EQ(httpCall("http://127.0.0.1:" + std::to_string(port) + "/", post).status, 200);
      HostileClients clients(port);
      auto start = std::chrono::steady_clock::now();
      tool.signal(sig);
      std::string open;
      EXPECT_TRUE(clients.allClosed(&open)) << open;
      int late = connectLocal(port);
      EXPECT_LT(late, 0);
      if (late >= 0) close(late);
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(tool.wait(), 0);
      if (took <= 1.0) break;
    }
    EXPECT_LE(took, 1.0);
  }
}

// This process's child running qzfwsql (the test starts one at a time), or -1.
pid_t serverChild() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 && parent == getpid() &&
        stat.substr(open + 1, close - open - 1) == "qzfwsql")
      return std::stoi(name);
  }
  return -1;
}

// Resident memory in kB, or -1.
long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Qzfwsql, MemoryStaysNearItsIdleSizeWhileClientsFlood) {
  RunningProgram tool(QZFWSQL_PATH, {"0"});
  int port = listeningPort(tool);
  ASSERT_GT(port, 0);
  pid_t pid = serverChild();
  ASSERT_GT(pid, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  HttpCall post;
  post.body = "<Envelope>" + std::string(QZF_MAX_REQUEST - 21, 'e') + "</Envelope>";
  // A whole request at the limit first, so that the idle size counts what
  // serving one takes.
  ASSERT_EQ(httpCall(url, post).status, 200);
  long idle = residentKb(pid);
  ASSERT_GT(idle, 0);

  std::atomic<bool> done{false};
  long peak = idle;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, residentKb(pid));
      usleep(2000);
    }
  });
  struct Case {
    const char* name;
    std::string head, unit;
    size_t total;
    Flood result;
  } cases[] = {
      {"64 MiB chunked", std::string(kPost) + "Transfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + std::string(65536, 'c') + "\r\n", 64u << 20, {}},
      {"40 MB of headers", kPost, "X-Filler: " + std::string(80, 'h') + "\r\n", 40000000, {}},
      {"64 MiB declared and sent", std::string(kPost) + "Content-Length: 67108864\r\n\r\n", std::string(65536, 'd'),
       64u << 20, {}},
  };
  std::vector<std::thread> clients;
  for (Case& c : cases) clients.emplace_back([&c, port] { c.result = flood(port, c.head, c.unit, c.total); });
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();
  for (const Case& c : cases) EXPECT_TRUE(c.result.closedEarly()) << c.name << ": " << c.result.sent << " bytes went in";
  EXPECT_LE(peak - idle, 8 * 1024) << "idle " << idle << " kB, peak " << peak << " kB";

  post.body = "<Envelope/>";
  HttpReply next = httpCall(url, post);
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, echoOf(post.body));
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.wait(), 0);
}

TEST(Qzfwsql, BadOrBusyPortEndsAtOnce) {
  RecordingServer busy;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"port"}, "qzfstart: bad port 'port'"},
      {{"65536"}, "qzfstart: bad port '65536'"},
      {{"0", "many"}, "qzfstart: bad request count 'many'"},
      {{std::to_string(busy.port())}, "qzfstart: cannot listen on 127.0.0.1:" + std::to_string(busy.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    RunResult r = runProgram(QZFWSQL_PATH, c.args, RunOptions(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(busy.requests().empty());
}

}  // namespace
