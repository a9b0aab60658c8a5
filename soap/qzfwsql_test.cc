// qzfwsql: its start block, and the program run against its own server.
#include "qzfwsql.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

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
  std::string line = tool.readErrLine();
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
  RunningProgram tool(QZFWSQL_EXE, {"0000000000000000", "2", "third", "fourth"});
  int port = listeningPort(tool);
  ASSERT_GT(port, 2);
  httplib::Client c("127.0.0.1", port);
  auto get = c.Get("/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto big = c.Post("/", std::string(QZF_MAX_REQUEST + 1, 'x'), "text/xml");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(tool.wait(), 0);
}

TEST(Qzfwsql, EndsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    RunningProgram tool(QZFWSQL_EXE, {});
    int port = listeningPort(tool);
    ASSERT_GT(port, 0);
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/", "<Envelope/>", "text/xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    tool.signal(sig);
    EXPECT_EQ(tool.wait(), 0);
  }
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
    RunResult r = runProgram(QZFWSQL_EXE, c.args, RunOptions(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(busy.requests().empty());
}

}  // namespace
