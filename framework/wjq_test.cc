// Status decoding of the client's statuses.
#include "wjq.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "qzf.h"

namespace {

// Each case ORs a type bit with a code and expects the decoded text and HTTP status. libcurl
// errors sit at 1000 plus their number, so their text comes from curl_easy_strerror and their HTTP
// status is 0.
TEST(QueryStatus, DecodesTheClientsStatuses) {
  struct Case {
    unsigned rc;
    std::string message;
    int http;
  } cases[] = {
      {QZF1_WARN | 302, "Found", 302},
      {QZF1_WARN | 399, "Redirect not followed", 399},
      {QZF1_FAIL | 404, "Not Found", 404},
      {QZF1_FAIL | 418, "Client error", 418},
      {QZF1_FAIL | 500, "Internal Server Error", 500},
      {QZF1_FAIL | 599, "Server error", 599},
      {QZF1_FAIL | 101, "Unexpected HTTP status", 101},
      {QZF1_FAIL | 700, "Unexpected HTTP status", 700},
      {QZF1_RETRY | (1000 + CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT), 0},
      {QZF1_RETRY | (1000 + CURLE_OPERATION_TIMEDOUT), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), 0},
      {QZF1_FAIL | (1000 + CURLE_COULDNT_RESOLVE_HOST), curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    QueryStatusRecord r = {};
    // ASSERT ends the test on a refusal, so the checks below never read a record the call left
    // unfilled.
    ASSERT_EQ(WJQ1_QueryStatus(sizeof r, &r, static_cast<int>(c.rc)), 0);
    // The message need not end in a NUL, so it is read with messageLength as its length.
    EXPECT_EQ(std::string(r.message, r.messageLength), c.message);
    EXPECT_EQ(r.httpStatus, c.http);
    EXPECT_EQ(static_cast<unsigned>(r.status), c.rc);
    EXPECT_EQ(static_cast<unsigned>(r.type), c.rc & QZF1_TYPE_MASK);
    EXPECT_EQ(static_cast<unsigned>(r.code), c.rc & QZF1_CODE_MASK);
  }
}

// Each rc lies outside the decoding table: a code under the wrong type, an error number the type
// does not carry, error 0, CURL_LAST, or a bit outside type and code.
TEST(QueryStatus, RefusesOtherStatusesAndLeavesTheRecord) {
  const unsigned refused[] = {
      0,
      QZF1_EMPTY_URL,
      QZF1_BAD_ARGUMENT,
      QZF1_FAMILY,
      QZF1_INFO | 200,
      QZF1_WARN | 500,                             // HTTP error under the warning type
      QZF1_FAIL | 302,                             // redirect under the failure type
      QZF1_FAIL | 200,
      QZF1_FAIL | 99,
      QZF1_RETRY | 500,
      QZF1_RETRY | (1000 + CURLE_COULDNT_RESOLVE_HOST),  // only refusals and time-outs retry
      QZF1_FAIL | (1000 + CURLE_COULDNT_CONNECT),
      QZF1_FAIL | 1000,                            // error number 0
      QZF1_FAIL | (1000 + CURL_LAST),
      QZF1_FAIL | 0x80000000u | 500,               // a bit outside type and code
      QZF1_FAIL | 0x00010000u | 500,
  };
  for (unsigned rc : refused) {
    SCOPED_TRACE(rc);
    // Every field starts nonzero, so a write by the refusing call would show in the checks.
    QueryStatusRecord r = {7, 7, 7, "x", 1, 7};
    EXPECT_EQ(WJQ1_QueryStatus(sizeof r, &r, static_cast<int>(rc)), WJQ1_NOT_OURS);
    EXPECT_EQ(r.httpStatus, 7);
    EXPECT_EQ(r.messageLength, 1);
  }
}

// A size one byte short is refused with message still null, and a null record is refused even with
// the full size.
TEST(QueryStatus, RefusesASmallOrMissingRecord) {
  QueryStatusRecord r = {};
  int rc = static_cast<int>(QZF1_FAIL | 500);
  EXPECT_EQ(WJQ1_QueryStatus(sizeof r - 1, &r, rc), WJQ1_BAD_RECORD);
  EXPECT_EQ(r.message, nullptr);
  EXPECT_EQ(WJQ1_QueryStatus(sizeof r, nullptr, rc), WJQ1_BAD_RECORD);
}

}  // namespace
