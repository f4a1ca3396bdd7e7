/*
 * Runs the downloader against local HTTP servers, a real tinyproxy and a double of the proxy
 * library, and checks files, result codes, request counts and log lines. The double's call count
 * shows whether a lookup was made or a cached proxy was used. Proxy tests often call GetProxy
 * first to fill the cache, then change the double's answer or start the download. The proxy
 * manager is a process-wide singleton, so its state is reset before and after each test.
 */
#include "core/net/CurlDownloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/net/QelProxyManager.h"
#include "core/net/testsupport_CaBundle.h"
#include "core/net/testsupport_LocalServers.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/files.h"
#include "tests/support/testsupport_Common.h"

namespace {

using namespace Tessaron::QELDesktopSDK;
namespace fs = std::filesystem;

// The second field of statm is the resident size in pages, taken here as 4096 bytes each: 2560
// pages give 10485760 bytes. An unreadable file gives 0.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

std::u16string Wide(const fs::path& p) { return Utf8ToWideString(p.string()); }

// Starts each test with empty proxy state and a double that names no proxy (first argument 1), so
// a test that needs one must set its own answer.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qeltest::net::ResetProxySingletons();
    ASSERT_TRUE(vorn.ok());
    vorn.setAnswer(1, nullptr, nullptr, nullptr, nullptr, 0);
  }
  void TearDown() override { qeltest::net::ResetProxySingletons(); }

  // Looks only at the top level of the test folder, which is where a target placed directly in it
  // gets its temporary file.
  std::vector<fs::path> Leftovers() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".downloading") out.push_back(e.path());
    return out;
  }

  qeltest::net::VornDouble vorn;
  qeltest::net::LocalHttpServer server;
  qeltest::TempDir dir;
};

TEST_F(DownloaderTest, ASuccessfulDownloadReplacesTheTargetAndLeavesNoTemporaryFile) {
  fs::path target = dir.path() / "en-US.json";
  // The old text makes the later read prove a replacement and not just a creation.
  qeltest::WriteFile(target, "old content");
  server.SetFileBody("{\"fresh\":true}");
  CurlDownloader d;
  ASSERT_TRUE(d.Download(server.Url("/file"), Wide(target))) << d.GetLastCurlCode();
  EXPECT_EQ(qeltest::ReadFile(target), "{\"fresh\":true}");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(d.GetLastHttpCode(), 200);
  // The direct try was enough: the library was never asked.
  EXPECT_EQ(vorn.callCount(), 0);
}

// An HTTP answer other than 200 is final: the server was reached, so a proxy would not help. 204
// and the redirect belong here too, because a download accepts 200 alone.
TEST_F(DownloaderTest, FailedAnswersMakeOneTryLogTheServerTextAndKeepTheTarget) {
  for (const char* path : {"/status/404", "/status/500", "/redirect", "/status/204"}) {
    SCOPED_TRACE(path);
    fs::path target = dir.path() / "prefs.json";
    qeltest::WriteFile(target, "kept");
    qeltest::net::LogCapture log(kLogError);
    // The server lives as long as the fixture and counts across all four paths, so each round
    // compares against its own starting count.
    int before = server.RequestCount();
    CurlDownloader d;
    EXPECT_FALSE(d.Download(server.Url(path), Wide(target)));
    EXPECT_EQ(server.RequestCount() - before, 1);
    EXPECT_EQ(qeltest::ReadFile(target), "kept");
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_TRUE(log.Contains("CurlDownloader::Download: Aborting download - non-retriable error"));
    EXPECT_TRUE(log.Contains("CurlDownloader::Download: Failed to download"));
    // This text can only come from the response body, which shows that the log line was built from
    // the temporary file before its removal.
    if (std::string(path) == "/status/404") {
      EXPECT_TRUE(log.Contains("status 404 from the server"));
    }
  }
}

TEST_F(DownloaderTest, AReplaceThatFailsIsReportedAndTheOldTargetStays) {
  // A folder standing where the file should be is not replaced.
  fs::path target = dir.path() / "target.json";
  // Writing a file below target makes target itself a folder. The transfer succeeds, and only the
  // final rename fails.
  qeltest::WriteFile(target / "old", "old");
  qeltest::net::LogCapture log(kLogError);
  CurlDownloader d;
  EXPECT_FALSE(d.Download(server.Url("/file"), Wide(target)));
  EXPECT_EQ(qeltest::ReadFile(target / "old"), "old");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(log.Contains("could not replace"));
}

TEST_F(DownloaderTest, AReadOnlyTargetIsReplaced) {
  fs::path target = dir.path() / "target.json";
  qeltest::WriteFile(target, "old");
  // A plain rename over a read-only file can be refused on Windows, so this covers the forced
  // replace that Download asks for.
  ASSERT_TRUE(SetFileAttributesW(Wide(target).c_str(), FILE_ATTRIBUTE_READONLY));
  CurlDownloader d;
  EXPECT_TRUE(d.Download(server.Url("/file"), Wide(target)));
  EXPECT_EQ(qeltest::ReadFile(target), "new content");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DownloaderTest, ATemporaryFileThatCannotBeOpenedFailsAtOnce) {
  qeltest::WriteFile(dir.path() / "plainfile", "x");
  // plainfile is a regular file, so no folder can be created below it and the temporary file has
  // no place to go. The request count of 0 shows that Download gives up before contacting the
  // server.
  fs::path target = dir.path() / "plainfile" / "sub" / "t.json";
  qeltest::net::LogCapture log(kLogError);
  CurlDownloader d;
  EXPECT_FALSE(d.Download(server.Url("/file"), Wide(target)));
  EXPECT_EQ(server.RequestCount(), 0);
  EXPECT_TRUE(log.Contains("CurlDownloader::Download: failed to open the temporary file for writing"));
}

TEST_F(DownloaderTest, BrokenTransfersAndBadAddressesFailWithoutRetrying) {
  fs::path target = dir.path() / "t.json";
  {
    CurlDownloader d;
    EXPECT_FALSE(d.Download(server.Url("/truncated"), Wide(target)));
    // The connection closes before the announced length has arrived. Part of the body is already
    // on disk by then, and the checks at the end show that it neither becomes the target nor stays
    // behind.
    EXPECT_EQ(d.GetLastCurlCode(), CURLE_PARTIAL_FILE);
  }
  {
    qeltest::net::RawServer silent("");
    // A limit of 200 ms keeps the test short; the default would make it wait ten seconds.
    CurlDownloader d(200);
    EXPECT_FALSE(d.Download(silent.Url("/"), Wide(target)));
    EXPECT_EQ(d.GetLastCurlCode(), CURLE_OPERATION_TIMEDOUT);
  }
  // The file: address is well formed but has the wrong scheme. SetUrl refuses it, so a local file
  // cannot be copied through the downloader.
  for (const char* bad : {"", "not a url", "file:///etc/hostname"}) {
    CurlDownloader d;
    EXPECT_FALSE(d.Download(bad, Wide(target)));
    EXPECT_FALSE(d.IsURLReachable(bad));
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(vorn.callCount(), 0);
}

TEST_F(DownloaderTest, TheProbeAcceptsStatus200AndRedirects) {
  struct Case {
    const char* path;
    bool reachable;
  };
  // Differs from the download rule in one point: /redirect passes here but fails in Download. Both
  // refuse 204.
  for (Case c : {Case{"/echo", true}, Case{"/redirect", true}, Case{"/status/204", false},
                 Case{"/status/404", false}, Case{"/status/500", false}}) {
    SCOPED_TRACE(c.path);
    int before = server.RequestCount();
    CurlDownloader d;
    EXPECT_EQ(d.IsURLReachable(server.Url(c.path)), c.reachable);
    EXPECT_EQ(server.RequestCount() - before, 1);
    EXPECT_EQ(server.LastMethod(), "HEAD");
  }
}

// With nothing cached, the second try has no proxy to use and is skipped. The third asks the
// library once, gets no proxy, and the connection fails again. Log lines number tries from 1,
// while "retry 2" is the zero-based index of the third.
TEST_F(DownloaderTest, AClosedPortIsTriedDirectlyThenWithAFreshLookup) {
  qeltest::net::LogCapture log(kLogDebug);
  qeltest::net::DeadLoopbackPort dead;
  std::string url = "http://127.0.0.1:" + std::to_string(dead.port()) + "/x";
  CurlDownloader d;
  EXPECT_FALSE(d.IsURLReachable(url));
  EXPECT_EQ(d.GetLastCurlCode(), CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(log.Contains("Executing Try Number 1 out of [1,2,3]"));
  EXPECT_TRUE(log.Contains("Skipping Try Number 2 out of [1,2,3]"));
  EXPECT_TRUE(log.Contains("Executing Try Number 3 out of [1,2,3]"));
  EXPECT_TRUE(log.Contains("Proxy NOT found for retry 2"));
  EXPECT_EQ(vorn.callCount(), 1);
  EXPECT_TRUE(log.Contains("CurlDownloader::IsURLReachable: 0"));
}

// Adds a running tinyproxy that demands a login. The base SetUp has to run first, since it clears
// the proxy state and checks the double that AnswerProxy configures.
class ProxyPolicyTest : public DownloaderTest {
 protected:
  void SetUp() override {
    DownloaderTest::SetUp();
    proxy = std::make_unique<qeltest::net::TinyProxy>(proxyDir.str(), "puser", "proxy-pass-xyz");
    ASSERT_TRUE(proxy->ok());
  }
  // First argument 0 means a proxy was found. The port is a parameter so that a test can name a
  // dead one, and the password so that it can be wrong.
  void AnswerProxy(int port, const char* password = "proxy-pass-xyz") {
    std::string p = std::to_string(port);
    vorn.setAnswer(0, "127.0.0.1", p.c_str(), "puser", password, 1);
  }
  qeltest::TempDir proxyDir;
  std::unique_ptr<qeltest::net::TinyProxy> proxy;
};

TEST_F(ProxyPolicyTest, AFreshCachedProxyIsUsedAtOnceThroughTheRealProxy) {
  std::string url = server.Url("/file");
  AnswerProxy(proxy->port());
  ProxyInfo info;
  // Fills the cache with the working proxy. This is the single library call counted at the end; a
  // second would mean that the download had ignored the cached entry.
  ASSERT_EQ(QelProxyManager::GetInstance()->GetProxy(url, info, false), 0);
  qeltest::net::LogCapture log(kLogDebug);
  fs::path target = dir.path() / "viaproxy.json";
  CurlDownloader d;
  ASSERT_TRUE(d.Download(url, Wide(target))) << d.GetLastCurlCode() << " " << d.GetLastHttpCode();
  EXPECT_TRUE(log.Contains("Skipping Try Number 1 out of [1,2,3]"));
  EXPECT_TRUE(log.Contains("Proxy found for retry 1"));
  // tinyproxy adds a Via header to what it forwards, so its name there proves that the request did
  // not go direct.
  EXPECT_NE(server.LastVia().find("tinyproxy"), std::string::npos);
  EXPECT_EQ(qeltest::ReadFile(target), "new content");
  EXPECT_EQ(vorn.callCount(), 1);
}

TEST_F(ProxyPolicyTest, ADeadCachedProxyIsDroppedAndTheFreshLookupIsUsed) {
  std::string url = server.Url("/file");
  qeltest::net::DeadLoopbackPort dead;
  AnswerProxy(dead.port());
  ProxyInfo info;
  ASSERT_EQ(QelProxyManager::GetInstance()->GetProxy(url, info, false), 0);
  // Changed after the cache was filled: the cache still names the dead port, while the next lookup
  // returns the live proxy.
  AnswerProxy(proxy->port());
  qeltest::net::LogCapture log(kLogDev);
  fs::path target = dir.path() / "retry.json";
  CurlDownloader d;
  ASSERT_TRUE(d.Download(url, Wide(target))) << d.GetLastCurlCode() << " " << d.GetLastHttpCode();
  EXPECT_TRUE(log.Contains("Skipping Try Number 1 out of [1,2,3]"));
  EXPECT_TRUE(log.Contains("CurlCommon::IsErrorRetriable(curl#7, http#0) - True"));
  EXPECT_TRUE(log.Contains("Executing Try Number 3 out of [1,2,3]"));
  // One call filled the cache and one was the fresh lookup of the third try. The failed second try
  // made none.
  EXPECT_EQ(vorn.callCount(), 2);
  EXPECT_NE(server.LastVia().find("tinyproxy"), std::string::npos);
  EXPECT_TRUE(QelProxyManager::GetInstance()->IsCachedProxyFresh(url));
  // Neither the password nor its Basic encoding reaches the log.
  std::string all = log.All();
  EXPECT_EQ(all.find("proxy-pass-xyz"), std::string::npos);
  EXPECT_EQ(all.find("cHVzZXI6cHJveHktcGFzcy14eXo"), std::string::npos);
  EXPECT_NE(all.find("CURL Set Proxy Info: proxyServer=127.0.0.1"), std::string::npos);
}

// Nothing is cached here, so the direct try runs first and the cached-proxy try is skipped. The
// origin stays dead, which makes the proxy's own error status the sign that the third try used it.
TEST_F(ProxyPolicyTest, AFailedDirectTryFallsBackToTheProxyFromAFreshLookup) {
  qeltest::net::DeadLoopbackPort dead;
  std::string url = "http://127.0.0.1:" + std::to_string(dead.port()) + "/x";
  AnswerProxy(proxy->port());
  qeltest::net::LogCapture log(kLogDebug);
  CurlDownloader d;
  EXPECT_FALSE(d.IsURLReachable(url));
  // The proxy answered for the unreachable origin: the third try went through it.
  EXPECT_EQ(d.GetLastCurlCode(), 0);
  EXPECT_GE(d.GetLastHttpCode(), 500);
  EXPECT_TRUE(log.Contains("Skipping Try Number 2 out of [1,2,3]"));
  EXPECT_TRUE(log.Contains("Proxy found for retry 2"));
  EXPECT_NE(proxy->Log().find("127.0.0.1"), std::string::npos);
}

TEST_F(ProxyPolicyTest, HttpsGoesThroughTheProxyTunnelWithVerification) {
  qeltest::TempDir certDir;
  qeltest::net::TestCertificates certs = qeltest::net::MakeTestCertificates(certDir.str());
  ASSERT_TRUE(certs.ok);
  qeltest::net::LocalHttpServer tls(&certs);
  qeltest::net::SetCaBundle(certs.caPem);
  std::string url = tls.Url("/file");
  AnswerProxy(proxy->port());
  ProxyInfo info;
  // A cached proxy makes the download skip the direct try, which would also succeed against this
  // server and leave the tunnel untested.
  ASSERT_EQ(QelProxyManager::GetInstance()->GetProxy(url, info, false), 0);
  fs::path target = dir.path() / "tls.json";
  CurlDownloader d;
  bool ok = d.Download(url, Wide(target));
  // Runs before the ASSERT because a failed ASSERT leaves the test at once and would skip this
  // call, so the test bundle would stay set for later tests.
  qeltest::net::SetCaBundle("");
  ASSERT_TRUE(ok) << d.GetLastCurlCode() << " " << d.GetLastHttpCode();
  EXPECT_EQ(qeltest::ReadFile(target), "new content");
  EXPECT_NE(proxy->Log().find("CONNECT"), std::string::npos);
}

TEST_F(ProxyPolicyTest, WrongProxyCredentialsEndTheTries) {
  std::string url = server.Url("/file");
  AnswerProxy(proxy->port(), "wrong");
  ProxyInfo info;
  ASSERT_EQ(QelProxyManager::GetInstance()->GetProxy(url, info, false), 0);
  CurlDownloader d;
  EXPECT_FALSE(d.Download(url, Wide(dir.path() / "denied.json")));
  // tinyproxy answers a refused Basic login with 401, others with 407.
  EXPECT_TRUE(d.GetLastHttpCode() == 407 || d.GetLastHttpCode() == 401) << d.GetLastHttpCode();
  // The failed login also removes the cached entry, so the next request does not pick up the same
  // bad credentials again.
  EXPECT_FALSE(QelProxyManager::GetInstance()->HasCachedProxy(url));
}

TEST_F(DownloaderTest, ALargeDownloadStreamsToDisk) {
  const size_t size = 50u * 1024 * 1024;
  fs::path target = dir.path() / "big.bin";
  // A minute instead of the default ten seconds, because the limit covers the whole transfer of
  // 52428800 bytes.
  CurlDownloader d(60000);
  // Resident memory sampled while the transfer runs.
  const long baseline = ResidentBytes();
  long peak = baseline;
  d.SetProgressHook(MakeFunctionCallback([&peak](void*&) {
    peak = std::max(peak, ResidentBytes());
    return 0;
  }));
  ASSERT_TRUE(d.Download(server.Url("/bytes/" + std::to_string(size)), Wide(target)));
  // One more sample after the end, in case memory grew after the last progress call.
  peak = std::max(peak, ResidentBytes());
  EXPECT_EQ(fs::file_size(target), size);
  RecordProperty("resident_growth_bytes", std::to_string(peak - baseline));
#ifndef QEL_TSAN
  // The thread sanitizer's shadow memory grows with every byte touched.
  EXPECT_LT(peak - baseline, 8L * 1024 * 1024);
#endif
}

}  // namespace
