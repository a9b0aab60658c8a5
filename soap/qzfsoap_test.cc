// qzfsoap run as a program against a recording server and against qzfwsql.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qzf_probe.h"
#include "qzf_recorder.h"
#include "test_files.h"
#include "test_process.h"

namespace {

using namespace vqxtest;

// The exact text the tool prints when its first argument is "?" or "/?". It is compared byte for
// byte, so any change to the tool's usage text must be made here too.
const char kUsage[] =
    "\nUsage:  qzfsoap <soap request filename> <urls filename>\n\n"
    "\t<soap request filename>:   defaults to \"SOAPREQ\"\n"
    "\t<urls filename>:           defaults to \"URLS\"\n";

// Builds the block the tool prints before each post: the quoted URL, "l'" and the request length
// in bytes, then the request and a closing marker. For url "u" and request "<r/>" this gives
// "=====>>  SoapRequest:  'u' l'4\n<r/>\n=====>>\n".
std::string requestBlock(const std::string& url, const std::string& request) {
  return "=====>>  SoapRequest:  '" + url + "' l'" + std::to_string(request.size()) + "\n" + request + "\n=====>>\n";
}

// Same shape for the reply. An empty response gives l'0 and an empty line between the markers.
std::string responseBlock(const std::string& url, const std::string& response) {
  return "<<=====  SoapResponse: '" + url + "' l'" + std::to_string(response.size()) + "\n" + response +
         "\n<<=====\n";
}

// Runs the tool with the temporary folder as its working directory, so the default names SOAPREQ
// and URLS resolve inside it.
RunResult soap(const TempDir& dir, const std::vector<std::string>& args) { return runProgram(QZFSOAP_PATH, args, RunOptions(dir.path())); }

TEST(SoapTool, UsageOnlyForQuestionMarks) {
  RecordingServer server;
  TempDir dir;
  writeFile(dir / "SOAPREQ", "<r/>");
  writeFile(dir / "URLS", server.url("/body") + "\n");
  // Extra arguments after "?" or "/?" make no difference: each of these runs prints only the usage
  // text.
  for (auto args : std::vector<std::vector<std::string>>{{"?"}, {"/?"}, {"?", "a", "b"}, {"/?", "URLS"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = soap(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
  }
  // -? is a request file name like any other.
  RunResult r = soap(dir, {"-?"});
  EXPECT_EQ(r.out, "Unable to open SOAP request filename -?\n");
  // The server is shared by every run in this test, so an empty record shows that neither the
  // usage runs nor "-?" posted anything.
  EXPECT_TRUE(server.requests().empty());
}

TEST(SoapTool, MissingFilesSendNothing) {
  RecordingServer server;
  struct Case {
    const char* name;
    bool request, urls;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"both missing", false, false, {}, "Unable to open URLS filename URLS\n"},
      {"defaults, no request", false, true, {}, "Unable to open SOAP request filename SOAPREQ\n"},
      {"named, both missing", false, false, {"nope", "gone"}, "Unable to open URLS filename gone\n"},
      {"named request missing", false, true, {"nope", "URLS"}, "Unable to open SOAP request filename nope\n"},
      {"one argument, no URLS", true, false, {"SOAPREQ"}, "Unable to open URLS filename URLS\n"},
  };
  // The expected texts show that the URL file is opened before the request file: with both
  // missing, only the URL file error appears. A single argument names only the request file, and
  // URLS stays the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case gets a fresh folder, so files written for one case are never seen by the next.
    if (c.request) writeFile(dir / "SOAPREQ", "<r/>");
    if (c.urls) writeFile(dir / "URLS", server.url("/body") + "\n");
    RunResult r = soap(dir, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // One server serves all cases, so an empty record means no case posted.
  EXPECT_TRUE(server.requests().empty());
}

TEST(SoapTool, DefaultsAndNamedFiles) {
  RecordingServer server;
  TempDir dir;
  writeFile(dir / "SOAPREQ", "<default/>");
  writeFile(dir / "URLS", server.url("/body") + "\n");
  writeFile(dir / "other", "<other/>");
  writeFile(dir / "urls2", server.url("/empty") + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string body, path;
  } cases[] = {
      {{}, "<default/>", "/body"},
      {{"other"}, "<other/>", "/body"},
      {{"other", "urls2", "ignored"}, "<other/>", "/empty"},
      {{dir.path() + "/other", dir.path() + "/urls2"}, "<other/>", "/empty"},
  };
  // Each run posts to exactly one URL, so the recorder's total grows by one per case and its last
  // entry belongs to the current run.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + c.path);
    RunResult r = soap(dir, c.args);
    EXPECT_EQ(r.status, 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().body, c.body);
    EXPECT_EQ(requests.back().path, c.path);
    // Only the first output line is compared. It carries the URL and the body length, for example
    // l'8 for "<other/>".
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "=====>>  SoapRequest:  '" + server.url(c.path) + "' l'" +
                                                      std::to_string(c.body.size()));
  }
}

TEST(SoapTool, SendsTheFileByteForByteAndPrintsEachBlock) {
  RecordingServer server;
  TempDir dir;
  // CRLF, LF and a tab together check that the file is sent unchanged, with no line-end
  // conversion.
  const std::string request = "<?xml version=\"1.0\"?>\r\n<Envelope>\n\t<Body/>\r\n</Envelope>";
  writeFile(dir / "SOAPREQ", request);
  std::string body = server.url("/body"), empty = server.url("/empty");
  std::string fault = server.url("/fault"), redirect = server.url("/redirect");
  RefusedPort closed;
  std::string refused = closed.url("/x");
  // Refused first: the next URLs are still served. The last line has no line end.
  writeFile(dir / "URLS", refused + "\n" + body + " a comment after a blank\n" + empty + "\n" + fault + "\n" + redirect);
  // The text after the blank on the body URL's line is not part of the URL.
  RunResult r = soap(dir, {});
  EXPECT_EQ(r.status, 0);
  // A refused connection prints its request block and then a WJQ1 line with curl's message, with
  // no response block. The fault URL prints its response and then a Fail line with HTTP 500. The
  // redirect prints its body "moved" and then a Warn line with 302.
  std::string expected =
      requestBlock(refused, request) + "<<=====  WJQ1 rc: 0x5c4c83ef, '" + curl_easy_strerror(CURLE_COULDNT_CONNECT) +
      "',\n            type: Retry, WJQ1status=1007, HTTPstatus=0\n" + requestBlock(body, request) +
      responseBlock(body, kRecorderBody) + requestBlock(empty, request) + responseBlock(empty, "") +
      requestBlock(fault, request) + responseBlock(fault, kRecorderFault) +
      "<<=====  WJQ1 rc: 0x7c4c81f4, 'Internal Server Error',\n            type: Fail, WJQ1status=500, "
      "HTTPstatus=500\n" +
      requestBlock(redirect, request) + responseBlock(redirect, "moved") +
      "<<=====  WJQ1 rc: 0x3c4c812e, 'Found',\n            type: Warn, WJQ1status=302, HTTPstatus=302\n";
  EXPECT_EQ(r.out, expected);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);  // the redirect is not followed
  // Same order as the URL file, without the refused URL, which never reached the recorder.
  const char* paths[] = {"/body", "/empty", "/fault", "/redirect"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, paths[i]);
    EXPECT_EQ(seen[i].body, request);
  }
}

TEST(SoapTool, RequestStopsAt8190Characters) {
  RecordingServer server;
  TempDir dir;
  std::string text;
  // Lines of 0 to 96 copies of one letter, so the cut at 8190 falls inside a line. The text is
  // then cut to exactly 10000 characters.
  for (int i = 0; text.size() < 10000; ++i) text += std::string(i % 97, 'a' + i % 26) + "\n";
  text.resize(10000);
  writeFile(dir / "SOAPREQ", text);
  writeFile(dir / "URLS", server.url("/empty") + "\n");
  RunResult r = soap(dir, {});
  EXPECT_EQ(r.status, 0);
  // Characters after the first 8190 are dropped without any message. The printed length is 8190.
  EXPECT_EQ(r.out, requestBlock(server.url("/empty"), text.substr(0, 8190)) + responseBlock(server.url("/empty"), ""));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, text.substr(0, 8190));

  // One line of exactly 8190 characters and a file of 8191: both give 8190.
  for (size_t n : {8190, 8191}) {
    writeFile(dir / "SOAPREQ", std::string(n, 'z'));
    r = soap(dir, {});
    // Each run adds one request, so back() is this run's post.
    EXPECT_EQ(server.requests().back().body, std::string(8190, 'z'));
  }
}

TEST(SoapTool, UrlLineRules) {
  RecordingServer server;
  TempDir dir;
  writeFile(dir / "SOAPREQ", "<r/>");
  // Longer than 511 characters, so the URL reader returns it as a 511-character piece followed by
  // the rest of the line.
  std::string longLine = server.url("/empty/") + std::string(600, 'a');  // longer than 511
  // An empty line, a line starting with blanks, the long line, and a line ending in CRLF.
  writeFile(dir / "URLS", "\n  leading blanks\n" + longLine + "\n" + server.url("/body") + "\r\n");
  RunResult r = soap(dir, {});
  EXPECT_EQ(r.status, 0);
  std::string firstPiece = longLine.substr(0, 511), rest = longLine.substr(511);
  // The empty line and the blank-led line both give an empty URL, because the URL stops at the
  // first blank. Each prints a request block with '' and code 1, and nothing is posted. The first
  // piece is served, and the remainder fails with code 2.
  std::string expected = requestBlock("", "<r/>") + "QZF1_SoapRequest rc: 0x00000001 (1)\n" + requestBlock("", "<r/>") +
                         "QZF1_SoapRequest rc: 0x00000001 (1)\n" + requestBlock(firstPiece, "<r/>") +
                         responseBlock(firstPiece, "") + requestBlock(rest, "<r/>") +
                         "QZF1_SoapRequest rc: 0x00000002 (2)\n" + requestBlock(server.url("/body") + "\r", "<r/>");
  // Only a prefix is compared, because what follows the URL with a carriage return depends on the
  // HTTP client.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  // The carriage return stays in the URL; what the client makes of it is its own.
  auto seen = server.requests();
  ASSERT_GE(seen.size(), 1u);
  // The recorder's path is the first piece from "/empty/" on, so the server saw the URL cut at 511
  // characters.
  EXPECT_EQ(seen[0].path, firstPiece.substr(firstPiece.find("/empty/")));
}

TEST(SoapTool, EchoFromQzfwsql) {
  // Port "0" makes the server pick a free port. The port is read from after the last colon of its
  // listening line on standard error.
  RunningProgram server(QZFWSQL_PATH, {"0"});
  std::string line = server.readErrLine(60);
  ASSERT_EQ(line.rfind("qzfstart: listening on 127.0.0.1:", 0), 0u) << line;
  std::string url = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1) + "/soap";
  TempDir dir;
  writeFile(dir / "SOAPREQ", "<s:Envelope xmlns:s=\"e\"><s:Body>1 < 2</s:Body></s:Envelope>\n");
  writeFile(dir / "URLS", url + "\n" + url + "\n");
  writeFile(dir / "plain", "not soap");
  RunResult r = soap(dir, {});
  EXPECT_EQ(r.status, 0);
  // The server answers with the request XML-escaped inside <request>, including the file's final
  // line feed. The URL file lists the URL twice, so the echo must appear twice.
  std::string echoed = "<request>&lt;s:Envelope xmlns:s=\"e\"&gt;&lt;s:Body&gt;1 &lt; 2&lt;/s:Body&gt;&lt;/s:Envelope&gt;\n"
                       "</request>";
  size_t first = r.out.find(echoed);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(echoed, first + 1), std::string::npos);
  // A request that is not SOAP gets a Client fault with HTTP 500, which the tool reports as Fail.
  r = soap(dir, {"plain"});
  EXPECT_NE(r.out.find("<faultcode>soapenv:Client</faultcode>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("type: Fail, WJQ1status=500, HTTPstatus=500"), std::string::npos);
  // On SIGTERM the server stops and exits with 0.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST(SoapTool, FiftyAtOnceAgainstOneQzfwsqlEachGetTheirOwnAnswers) {
  RunningProgram server(QZFWSQL_PATH, {"0"});
  std::string line = server.readErrLine(60);
  ASSERT_EQ(line.rfind("qzfstart: listening on 127.0.0.1:", 0), 0u) << line;
  std::string base = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1) + "/soap/";
  // 50 tools with 20 URLs each give 1000 posts against one server.
  const int tools = 50, urls = 20;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> expected(tools);
  for (int i = 0; i < tools; ++i) {
    dirs.emplace_back(new TempDir);
    // Each tool its own request, so that an answer given to the wrong
    // client shows.
    std::string request = "<s:Envelope xmlns:s=\"e\"><s:Body>tool " + std::to_string(i) + " & " +
                          std::string(i * 37, 'x') + "</s:Body></s:Envelope>";
    writeFile(*dirs[i] / "SOAPREQ", request);
    std::string list;
    for (int j = 0; j < urls; ++j) {
      std::string url = base + std::to_string(i) + "/" + std::to_string(j);
      list += url + "\n";
      // Built in the URL list's order, because the tool posts one URL after another.
      expected[i] += requestBlock(url, request) + responseBlock(url, echoOf(request));
    }
    writeFile(*dirs[i] / "URLS", list);
  }
  std::vector<RunResult> runs(tools);
  std::vector<std::thread> threads;
  // Each thread writes only its own runs[i], and i is captured by value, so the threads share no
  // result.
  for (int i = 0; i < tools; ++i) threads.emplace_back([&, i] { runs[i] = soap(*dirs[i], {}); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < tools; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].status, 0);
    // Comparing with == inside EXPECT_TRUE means a mismatch prints only the first 2000 characters
    // of the output rather than both whole strings.
    EXPECT_TRUE(runs[i].out == expected[i]) << runs[i].out.substr(0, 2000);
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
