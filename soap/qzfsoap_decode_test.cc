// The request tool's printing of responses and statuses, driven by a scripted
// client and status library in place of the real ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qzf.h"
#include "qzfsoap.h"
#include "test_files.h"
#include "wjq.h"

namespace {

using namespace vqxtest;

// A scripted call. rc and the response are what the fake client returns, and queryRc is what the
// fake status library returns. Only when queryRc is 0 are message, messageLength and http written
// into the record.
struct Step {
  unsigned rc;
  const char* response;  // nullptr: none returned
  int responseLength;    // bytes allocated (no zero byte added) and reported
  int queryRc;
  const char* message;
  int messageLength;
  int http;
};

// What the fake client received in one call. querySize and queryStatus keep -1 and 0 unless the
// status library was asked, which tells whether the tool decoded the code.
struct Call {
  std::string url, request;
  int length, options;
  bool responseWasNull;
  int responseLengthBefore;
  int querySize = -1;
  unsigned queryStatus = 0;
};

// State shared by the fakes and runWith, which resets all three before each run.
std::vector<Step> script;
size_t nextStep;
std::vector<Call> calls;

}  // namespace

extern "C" int QZF1_SoapRequest(const char* url, const char* request, int length, char** response,
                                int* responseLength, int options) {
  // Records whether the tool handed in a null response and a length of 0; script.at throws once
  // the tool calls more often than scripted.
  calls.push_back({url, request, length, options, *response == nullptr, *responseLength});
  const Step& s = script.at(nextStep++);
  if (s.response) {
    // A negative length allocates no bytes, and the scripted length is then reported as it stands,
    // negative included, to exercise the tool's clamping.
    size_t n = s.responseLength > 0 ? static_cast<size_t>(s.responseLength) : 0;
    *response = static_cast<char*>(malloc(n));  // exactly the bytes: reading further is an error
    memcpy(*response, s.response, n);
  }
  *responseLength = s.responseLength;
  return static_cast<int>(s.rc);
}

extern "C" int WJQ1_QueryStatus(int size, QueryStatusRecord* record, int rc) {
  calls.back().querySize = size;
  calls.back().queryStatus = static_cast<unsigned>(rc);
  // Answers for the step that the client call just took.
  const Step& s = script.at(nextStep - 1);
  // On failure the record is left as the tool passed it in.
  if (s.queryRc == 0) {
    record->message = s.message;
    record->messageLength = s.messageLength;
    record->httpStatus = s.http;
  }
  return s.queryRc;
}

namespace {

// Runs the tool on a temporary request file holding the 5 bytes "<r/>\n" and on the given URL
// file, collects its output from a temporary stream and checks that every scripted step was used.
std::string runWith(const std::vector<Step>& steps, const std::string& urls) {
  script = steps;
  nextStep = 0;
  calls.clear();
  TempDir dir;
  const std::string req = dir / "req", urlFile = dir / "urls";
  writeFile(req, "<r/>\n");
  writeFile(urlFile, urls);
  std::vector<std::string> args = {"qzfsoap", req, urlFile};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  FILE* out = tmpfile();
  EXPECT_EQ(runSoapTool(static_cast<int>(argv.size()), argv.data(), out), 0);
  std::string text;
  // The tool leaves the stream at its end, so reading has to start again from the first byte.
  rewind(out);
  for (int c; (c = fgetc(out)) != EOF;) text += static_cast<char>(c);
  fclose(out);
  EXPECT_EQ(nextStep, steps.size());
  return text;
}

// The request has 5 bytes including its line feed, and the tool's format adds one more, hence the
// doubled line feed.
const char kRequestBlock[] = "=====>>  SoapRequest:  'u' l'5\n<r/>\n\n=====>>\n";

std::string statusLine(const char* rc, const char* message, const char* type, const char* rest) {
  return std::string("<<=====  WJQ1 rc: 0x") + rc + ", '" + message + "',\n            type: " + type + ", " + rest +
         "\n";
}

TEST(SoapToolDecoding, OutputPerStatus) {
  const char* hi = "hi there";  // no zero byte within the reported length
  // In the retry case 1007 is 0x3EF, so the code prints as 5c4c83ef and WJQ1status=1007.
  struct Case {
    const char* name;
    Step step;
    std::string after;  // output after the request block
  } cases[] = {
      {"success", {0, hi, 2, 0, nullptr, 0, 0}, "<<=====  SoapResponse: 'u' l'2\nhi\n<<=====\n"},
      {"success, empty buffer", {0, "", 0, 0, nullptr, 0, 0}, "<<=====  SoapResponse: 'u' l'0\n\n<<=====\n"},
      {"success, absent response", {0, nullptr, 5, 0, nullptr, 0, 0}, "<<=====  SoapResponse: 'u' l'5\n\n<<=====\n"},
      {"success, negative length", {0, nullptr, -3, 0, nullptr, 0, 0},
       "<<=====  SoapResponse: 'u' l'-3\n\n<<=====\n"},
      {"family pattern alone", {0x0C4C8000u, nullptr, 0, 0, "msgXX", 3, 42},
       statusLine("0c4c8000", "msg", "Unknown", "WJQ1status=0, HTTPstatus=42")},
      {"fail with 5", {0x7C4C8005u, nullptr, 0, 0, "m", 1, 0},
       statusLine("7c4c8005", "m", "Fail", "WJQ1status=5, HTTPstatus=0")},
      {"retry", {0x5C4C8000u | 1007, nullptr, 0, 0, "refused", 7, 0},
       statusLine("5c4c83ef", "refused", "Retry", "WJQ1status=1007, HTTPstatus=0")},
      {"warn with a response", {0x3C4C8000u | 302, "moved", 5, 0, "Found", 5, 302},
       "<<=====  SoapResponse: 'u' l'5\nmoved\n<<=====\n" +
           statusLine("3c4c812e", "Found", "Warn", "WJQ1status=302, HTTPstatus=302")},
      {"info", {0x1C4C8000u | 9, nullptr, 0, 0, "i", 1, 0},
       statusLine("1c4c8009", "i", "Info", "WJQ1status=9, HTTPstatus=0")},
      {"every bit", {0xFFFFFFFFu, nullptr, 0, 0, "all", 3, 1},
       statusLine("ffffffff", "all", "Fail", "WJQ1status=-2085388289, HTTPstatus=1")},
      {"decoding fails", {0x7C4C8000u | 500, nullptr, 0, 9, nullptr, 0, 0},
       statusLine("7c4c81f4", "Query status error", "Fail", "WJQ1status=500, Querystatus=9")},
      {"decoded, empty buffer not read", {0x7C4C8000u | 500, "", 0, 0, "e", 1, 500},
       statusLine("7c4c81f4", "e", "Fail", "WJQ1status=500, HTTPstatus=500")},
      {"decoded, response starting with a zero byte", {0x7C4C8000u | 500, "\0ab", 3, 0, "e", 1, 500},
       statusLine("7c4c81f4", "e", "Fail", "WJQ1status=500, HTTPstatus=500")},
      {"decoded, absent message", {0x7C4C8000u | 500, nullptr, 0, 0, nullptr, 4, 500},
       statusLine("7c4c81f4", "", "Fail", "WJQ1status=500, HTTPstatus=500")},
      {"decoded, negative message length", {0x7C4C8000u | 500, nullptr, 0, 0, "abc", -1, 500},
       statusLine("7c4c81f4", "", "Fail", "WJQ1status=500, HTTPstatus=500")},
      {"other status, response not printed", {1, "junk", 4, 0, nullptr, 0, 0}, "QZF1_SoapRequest rc: 0x00000001 (1)\n"},
      {"other negative status", {0x80000000u, nullptr, 0, 0, nullptr, 0, 0},
       "QZF1_SoapRequest rc: 0x80000000 (-2147483648)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runWith({c.step}, "u\n"), kRequestBlock + c.after);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].url, "u");
    EXPECT_EQ(calls[0].request, "<r/>\n");
    EXPECT_EQ(calls[0].length, 5);
    EXPECT_EQ(calls[0].options, 256);
    EXPECT_TRUE(calls[0].responseWasNull);
    EXPECT_EQ(calls[0].responseLengthBefore, 0);
    // Mirrors the tool's family test with 0x0C4C8000 as the pattern; codes 1 and 0x80000000 lack
    // it, so no decoding is asked for.
    bool decoded = (c.step.rc & 0x0C4C8000u) == 0x0C4C8000u;
    // The tool passes the full record size to the status library.
    EXPECT_EQ(calls[0].querySize, decoded ? static_cast<int>(sizeof(QueryStatusRecord)) : -1);
    EXPECT_EQ(calls[0].queryStatus, decoded ? c.step.rc : 0u);
  }
}

TEST(SoapToolDecoding, EachCallStartsAfresh) {
  // A response left by one call is neither shown nor reused by the next.
  std::string out = runWith({{1, "left", 4, 0, nullptr, 0, 0}, {0, nullptr, 0, 0, nullptr, 0, 0}}, "a\nb\n");
  // Status 1 lacks the family bits, so the first URL gets only the raw rc line; the second block
  // shows l'0 and an empty body.
  EXPECT_EQ(out,
            "=====>>  SoapRequest:  'a' l'5\n<r/>\n\n=====>>\nQZF1_SoapRequest rc: 0x00000001 (1)\n"
            "=====>>  SoapRequest:  'b' l'5\n<r/>\n\n=====>>\n<<=====  SoapResponse: 'b' l'0\n\n<<=====\n");
  ASSERT_EQ(calls.size(), 2u);
  // Shows that postToUrl reset its response variables before the second URL.
  EXPECT_TRUE(calls[1].responseWasNull);
  EXPECT_EQ(calls[1].responseLengthBefore, 0);
}

}  // namespace
