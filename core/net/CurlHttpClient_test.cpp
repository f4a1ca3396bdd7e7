/*
 * Runs CurlHttpClient against servers on the local machine and checks both sides of the exchange:
 * what the server received and what the client reports as curl code, status, headers and body. The
 * echo route answers with the request's method, headers and body as JSON, so checks on a request
 * read the response. RawServer sends fixed bytes where the exact header lines matter. The tests on
 * refusals, size limit and tracing also read the captured log.
 */
#include "core/net/CurlHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/net/testsupport_CaBundle.h"
#include "core/net/testsupport_LocalServers.h"
#include "tests/support/testsupport_Common.h"

namespace {

using namespace Tessaron::QELDesktopSDK;
using nlohmann::json;

// The bytes of every hex dump in the log, so a value split over dump lines
// is still found.
std::string DumpedBytes(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    // A last line without a newline ends at the text's end; pos then becomes size + 1, which still
    // ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    // A dump line starts with exactly eight upper-case hex digits and two blanks; other log lines
    // are skipped. The 47 characters are those 10 plus the 37 cut out below, so the substr stays
    // in range.
    if (line.size() < 47 || line.find_first_not_of("0123456789ABCDEF") != 8 || line.compare(8, 2, "  ") != 0) continue;
    std::string hex = line.substr(10, 37);
    // Blanks are skipped one at a time and digits read in pairs, so the column grouping does not
    // matter: "48 69" gives "Hi". The i + 1 test keeps a lone last character from being read as a
    // byte.
    for (size_t i = 0; i + 1 < hex.size();) {
      if (hex[i] == ' ') {
        ++i;
        continue;
      }
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// gtest builds a new fixture for each test, so the request count and slowMs of one test do not
// reach the next.
class HttpClientTest : public ::testing::Test {
 protected:
  qeltest::net::LocalHttpServer server;
};

TEST_F(HttpClientTest, EachMethodReachesTheServerWithBodyAndDefaultHeaders) {
  struct Case {
    const char* method;
    bool withBody;
  };
  for (Case c : {Case{"GET", false}, Case{"POST", true}, Case{"PUT", true}, Case{"DELETE", false}}) {
    SCOPED_TRACE(c.method);
    // A new client per method, so no header or body can be left over from the case before.
    CurlHttpClient client;
    EXPECT_TRUE(client.AddHeader("X-Trace", "abc"));
    HttpResponse r;
    std::string body = "{\"k\":1}";
    std::string url = server.Url("/echo");
    // The name is wrapped in std::string because == on two char pointers compares addresses, not
    // text.
    bool ok = std::string(c.method) == "GET"    ? client.Get(url, r)
              : std::string(c.method) == "POST" ? client.Post(url, body, r)
              : std::string(c.method) == "PUT"  ? client.Put(url, body, r)
                                                : client.Delete(url, r);
    ASSERT_TRUE(ok) << client.GetCurlCode() << " " << client.GetStatusCode();
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_TRUE(client.IsSuccess());
    json echo = json::parse(r.body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["body"], c.withBody ? body : "");
    // The test sets neither of these two, so they prove the client's defaults, and that AddHeader
    // adds to them instead of replacing them.
    EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(echo["headers"]["Accept"], "application/json");
    EXPECT_EQ(echo["headers"]["X-Trace"], "abc");
    EXPECT_EQ(r.GetHeader("content-type"), "application/json");
    EXPECT_EQ(r.GetHeader("X-Absent"), "");
  }
}

// 201 and 204 count as failures although HTTP calls them successful. The transfer itself is fine,
// with curl code 0, so the status alone decides.
TEST_F(HttpClientTest, OnlyStatus200IsSuccessAndRedirectsAreNotFollowed) {
  CurlHttpClient client;
  HttpResponse r;
  std::string body = "{}";
  EXPECT_FALSE(client.Post(server.Url("/status/201"), body, r));
  EXPECT_EQ(client.GetStatusCode(), 201);
  EXPECT_EQ(client.GetCurlCode(), 0);
  for (int status : {204, 404, 500}) {
    EXPECT_FALSE(client.Get(server.Url("/status/" + std::to_string(status)), r));
    EXPECT_EQ(r.statusCode, status);
  }
  // r holds the answer to the last status of the loop, 500: a failed request still hands its body
  // to the caller.
  EXPECT_EQ(r.body, "status 500 from the server");
  EXPECT_FALSE(client.Get(server.Url("/redirect"), r));
  // Had the redirect been followed, the status would be the 200 of /echo; the target is only
  // reported.
  EXPECT_EQ(r.statusCode, 301);
  EXPECT_EQ(r.GetHeader("location"), "/echo");
}

TEST_F(HttpClientTest, ABodyIsNotSentAgainByTheNextRequest) {
  CurlHttpClient client;
  HttpResponse r;
  {
    // The inner scope destroys the body before the next request, so a client that still pointed
    // curl at it would read freed memory.
    std::string body = "{\"once\":true}";
    ASSERT_TRUE(client.Post(server.Url("/echo"), body, r));
  }
  ASSERT_TRUE(client.Get(server.Url("/echo"), r));
  json echo = json::parse(r.body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
}

TEST_F(HttpClientTest, ResetDropsEveryAddedHeaderAndTheLastResult) {
  CurlHttpClient client;
  client.SetHeaders({{"X-One", "1"}});
  HttpResponse r;
  ASSERT_TRUE(client.Get(server.Url("/echo"), r));
  EXPECT_EQ(json::parse(r.body)["headers"]["X-One"], "1");
  client.Reset();
  EXPECT_EQ(client.GetStatusCode(), 0);
  EXPECT_EQ(client.GetCurlCode(), 0);
  ASSERT_TRUE(client.Get(server.Url("/echo"), r));
  json h = json::parse(r.body)["headers"];
  EXPECT_FALSE(h.contains("X-One"));
  // The JSON defaults go as well, not just X-One, so a caller that needs them after Reset has to
  // add them again.
  EXPECT_FALSE(h.contains("Content-Type"));
  // curl sends an Accept of its own when none is set, so the field may be present; only the JSON
  // value is ruled out.
  EXPECT_NE(h.value("Accept", ""), "application/json");
  EXPECT_EQ(client.GetTimeout(), 30000);
}

TEST_F(HttpClientTest, ResponseHeadersAreTrimmedAndSplitAtTheFirstColon) {
  qeltest::net::RawServer raw(
      "HTTP/1.1 200 OK\r\nX-Padded \t:  value with blanks \t\r\nX-Time: 12:30:45\r\nX-Twice: first\r\n"
      "X-Twice: second\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  CurlHttpClient client;
  HttpResponse r;
  ASSERT_TRUE(client.Get(raw.Url("/"), r)) << client.GetCurlCode();
  EXPECT_EQ(r.headers.at("X-Padded"), "value with blanks");
  // Splitting at the last colon would give the name "X-Time: 12:30" and the value "45".
  EXPECT_EQ(r.headers.at("X-Time"), "12:30:45");
  // The map has one entry per name, and the later of two equal fields wins.
  EXPECT_EQ(r.headers.at("X-Twice"), "second");
  EXPECT_EQ(r.GetHeader("x-time"), "12:30:45");
  EXPECT_EQ(r.body, "{}");
}

TEST_F(HttpClientTest, AHeaderLineWithoutAColonFailsTheRequest) {
  qeltest::net::RawServer raw(
      "HTTP/1.1 200 OK\r\nX-Time: 12:30:45\r\nno colon here\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  CurlHttpClient client;
  HttpResponse r;
  EXPECT_FALSE(client.Get(raw.Url("/"), r));
  EXPECT_EQ(client.GetCurlCode(), CURLE_WEIRD_SERVER_REPLY);
  // The server did send "{}", but an answer with a malformed header yields no body at all.
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpClientTest, ASubSecondTimeOutStillLimitsTheRequest) {
  server.slowMs = 5000;
  CurlHttpClient client;
  // Rounded down to whole seconds, 300 ms would become 0, which curl takes as no limit. The server
  // waits 5000 ms, so ending within 3000 ms shows that the client gave up first, with slack for a
  // slow machine.
  client.SetTimeout(300);
  HttpResponse r;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Get(server.Url("/slow"), r));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(client.GetCurlCode(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_EQ(client.GetTimeout(), 300);
}

TEST_F(HttpClientTest, ASilentServerEndsInTheTimeOut) {
  qeltest::net::RawServer silent("");
  CurlHttpClient client;
  client.SetTimeout(200);
  HttpResponse r;
  EXPECT_FALSE(client.Get(silent.Url("/"), r));
  EXPECT_EQ(client.GetCurlCode(), CURLE_OPERATION_TIMEDOUT);
  // No status line arrived, so the status is 0, which tells this case from an HTTP failure.
  EXPECT_EQ(r.statusCode, 0);
}

TEST_F(HttpClientTest, BadAddressesAreRefusedWithoutAConnection) {
  qeltest::net::LogCapture log(kLogError);
  // The server's address comes on top of kMaxUrlLength characters, so the result is too long
  // whatever that limit is.
  std::string huge = server.Url("/echo?q=") + std::string(CurlCommon::kMaxUrlLength, 'a');
  struct Case {
    std::string url;
    int code;
  };
  for (const Case& c : {Case{"", CURLE_URL_MALFORMAT}, Case{"not a url", CURLE_URL_MALFORMAT},
                        Case{"bareword", CURLE_URL_MALFORMAT}, Case{huge, CURLE_URL_MALFORMAT},
                        Case{"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
                        Case{"gopher://127.0.0.1:1/", CURLE_UNSUPPORTED_PROTOCOL}}) {
    // Cut to 40 characters, or the huge address would fill the output of a failed check.
    SCOPED_TRACE(c.url.substr(0, 40));
    CurlHttpClient client;
    HttpResponse r;
    // A leftover from an earlier answer: a refused request must clear it, not leave it to be taken
    // for new data.
    r.body = "stale";
    EXPECT_FALSE(client.Get(c.url, r));
    EXPECT_EQ(client.GetCurlCode(), c.code);
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.body, "");
  }
  // Of the six addresses only the huge one names this server, so this check shows that it was
  // never sent.
  EXPECT_EQ(server.RequestCount(), 0);
  EXPECT_GE(log.Count("CurlHttpClient::Perform: refused"), 4);
}

TEST_F(HttpClientTest, BrokenAndOversizedAnswersFailClearly) {
  qeltest::net::LogCapture log(kLogError);
  CurlHttpClient client;
  HttpResponse r;
  // The connection ends before the announced length has arrived.
  EXPECT_FALSE(client.Get(server.Url("/truncated"), r));
  EXPECT_EQ(client.GetCurlCode(), CURLE_PARTIAL_FILE);

  // 100 MiB against a limit of 16 MiB, so the transfer has to stop midway. curl reports a write
  // error when the body callback takes fewer bytes than it was offered.
  EXPECT_FALSE(client.Get(server.Url("/bytes/" + std::to_string(100 * 1024 * 1024)), r));
  EXPECT_EQ(client.GetCurlCode(), CURLE_WRITE_ERROR);
  EXPECT_LE(r.body.size(), CurlHttpClient::kMaxBodyBytes);
  EXPECT_TRUE(log.Contains("the answer exceeds"));

  // The same client still works afterwards.
  EXPECT_TRUE(client.Get(server.Url("/json1k"), r));
}

TEST_F(HttpClientTest, ProxyEnvironmentVariablesDoNotApply) {
  qeltest::net::DeadLoopbackPort dead;
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
  // Nothing listens on the dead port, so a request that used the proxy would fail. curl reads
  // http_proxy in lower case only, hence the mixed spelling.
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  CurlHttpClient client;
  HttpResponse r;
  bool ok = client.Get(server.Url("/echo"), r);
  // The environment belongs to the whole process, so the variables are removed before later tests
  // run, but only after Get has returned.
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(ok) << client.GetCurlCode();
  EXPECT_EQ(server.LastVia(), "");
}

TEST_F(HttpClientTest, AProgressHookCanAbortTheTransfer) {
  CurlHttpClient client;
  int calls = 0;
  client.SetProgressHook(MakeFunctionCallback([&calls](void*&) {
    ++calls;
    // A result other than 0 makes curl abort the transfer.
    return 1;
  }));
  HttpResponse r;
  EXPECT_FALSE(client.Get(server.Url("/json1k"), r));
  EXPECT_EQ(client.GetCurlCode(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_GE(calls, 1);
}

TEST(HttpClientTls, TheTestAuthorityIsTrustedOnlyWhenGiven) {
  qeltest::TempDir dir;
  qeltest::net::TestCertificates certs = qeltest::net::MakeTestCertificates(dir.str());
  ASSERT_TRUE(certs.ok);
  qeltest::net::LocalHttpServer tls(&certs);
  ASSERT_TRUE(tls.ok());
  {
    CurlHttpClient client;
    HttpResponse r;
    // The server is up and only the certificate check fails, since its authority is not known yet.
    EXPECT_FALSE(client.Get(tls.Url("/echo"), r));
    EXPECT_EQ(client.GetCurlCode(), CURLE_PEER_FAILED_VERIFICATION);
  }
  // Set between the two clients, so the second one is created with the new bundle in place.
  qeltest::net::SetCaBundle(certs.caPem);
  {
    CurlHttpClient client;
    HttpResponse r;
    EXPECT_TRUE(client.Get(tls.Url("/echo"), r)) << client.GetCurlCode();
    EXPECT_EQ(json::parse(r.body)["method"], "GET");
  }
  qeltest::net::SetCaBundle("");
}

TEST_F(HttpClientTest, TheDevTraceDumpsTrafficButNoCredential) {
  qeltest::net::LogCapture log(kLogDev);
  CurlHttpClient client;
  // The secret values share the marker "sekret", so one search covers them, while X-Visible proves
  // that ordinary headers do reach the dump.
  client.AddHeader("Authorization", "Bearer sekret-access-token");
  client.AddHeader("x-zim-id-token", "sekret-id-token");
  client.AddHeader("Cookie", "session=sekret-cookie");
  client.AddHeader("X-Visible", "shown-value");
  HttpResponse r;
  ASSERT_TRUE(client.Get(server.Url("/echo"), r));
  std::string all = log.All();
  std::string dumped = DumpedBytes(all);
  EXPECT_NE(all.find("=> Send header"), std::string::npos);
  EXPECT_NE(all.find("<= Recv data"), std::string::npos);
  EXPECT_NE(dumped.find("X-Visible: shown-value"), std::string::npos);
  // The field name stays readable in the trace; only its value is hidden.
  EXPECT_NE(dumped.find("Authorization:"), std::string::npos);
  EXPECT_EQ(all.find("sekret"), std::string::npos);
  // Both forms are searched: the raw log for values in plain text, the joined bytes for values
  // split over dump lines.
  EXPECT_EQ(dumped.find("sekret"), std::string::npos);
  // The echo body carries the values back; they stay out of the trace too.
  EXPECT_NE(r.body.find("sekret-id-token"), std::string::npos);

  qeltest::net::RawServer cookies(
      "HTTP/1.1 200 OK\r\nSet-Cookie: sid=sekret-set-cookie\r\nX-Shown: visible\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  CurlHttpClient second;
  ASSERT_TRUE(second.Get(cookies.Url("/"), r));
  // Hiding applies to the trace alone; the caller still gets the cookie.
  EXPECT_EQ(r.GetHeader("set-cookie"), "sid=sekret-set-cookie");
  all = log.All();
  dumped = DumpedBytes(all);
  EXPECT_NE(dumped.find("X-Shown: visible"), std::string::npos);
  EXPECT_EQ(all.find("sekret"), std::string::npos);
  EXPECT_EQ(dumped.find("sekret"), std::string::npos);
}

// Values are replaced in place, with a blank as %20, not "+". The key "a b" keeps its blank, and
// an empty map returns 0 as well.
TEST(UrlEncodeParams, EscapesValuesAndLeavesKeys) {
  std::map<std::string, std::string> p{{"a b", "x y&z=1"}, {"plain", "abc"}};
  EXPECT_EQ(CurlCommon::UrlEncodeParams(p), 0);
  EXPECT_EQ(p["a b"], "x%20y%26z%3D1");
  EXPECT_EQ(p["plain"], "abc");
  std::map<std::string, std::string> none;
  EXPECT_EQ(CurlCommon::UrlEncodeParams(none), 0);
}

}  // namespace
