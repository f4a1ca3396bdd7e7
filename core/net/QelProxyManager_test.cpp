/*
 * Tests proxy lookups, their cache and the loading of the library against a test double whose
 * answers each case sets. The fixture clears the singletons around a test and gives the manager a
 * clock moved by hand, so ageing needs no waiting. Several checks compare the double's call count
 * to tell a cached answer from a new library call. The groups for a missing library and for the
 * settings file do without the fixture, because they prepare a different root themselves.
 */
#include "core/net/QelProxyManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/net/CurlDownloader.h"
#include "core/net/QelProxyWrapperManager.h"
#include "core/net/testsupport_LocalServers.h"

namespace {

using namespace Tessaron::QELDesktopSDK;

class ProxyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The member vorn is built before SetUp runs, so its folder root is already in place when the
    // old singletons are dropped.
    qeltest::net::ResetProxySingletons();
    ASSERT_TRUE(vorn.ok());
    pm = QelProxyManager::GetInstance();
    pm->SetClock([this] { return now.load(); });
  }
  // Runs while the members still exist, so the manager is gone before the clock's captured fixture
  // is.
  void TearDown() override { qeltest::net::ResetProxySingletons(); }

  qeltest::net::VornDouble vorn;
  QelProxyManager* pm = nullptr;
  // Atomic because the concurrency test advances it from several threads while the manager's clock
  // reads it.
  std::atomic<std::int64_t> now{1000000};
};

TEST_F(ProxyManagerTest, AFoundProxyIsCopiedCachedAndServedFromTheCache) {
  // The arguments are the return code, server, port, user, password and scheme.
  vorn.setAnswer(0, "10.1.2.3", "3128", "alice", "pw-never-logged", 2);
  qeltest::net::LogCapture log(kLogDev);
  ProxyInfo info;
  ASSERT_EQ(pm->GetProxy("http://127.0.0.1/a", info, false), 0);
  EXPECT_TRUE(info.found);
  EXPECT_STREQ(info.server.c_str(), "10.1.2.3");
  EXPECT_STREQ(info.port.c_str(), "3128");
  EXPECT_STREQ(info.user.c_str(), "alice");
  EXPECT_STREQ(info.password.c_str(), "pw-never-logged");
  EXPECT_EQ(info.authScheme, 2u);
  EXPECT_EQ(info.cachedAt, now.load());
  EXPECT_STREQ(vorn.lastUrl(), "http://127.0.0.1/a");
  EXPECT_EQ(vorn.lastFlag(), 1);

  now += 5;
  ProxyInfo again;
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/a", again, false), 0);
  EXPECT_STREQ(again.server.c_str(), "10.1.2.3");
  EXPECT_EQ(again.cachedAt, now.load());
  // Still one call: the second answer came from the map, and only its stamp moved on by 5.
  EXPECT_EQ(vorn.callCount(), 1);
  EXPECT_TRUE(log.Contains("Proxy Detected for URL http://127.0.0.1/a: server=10.1.2.3, port=3128, username=alice"));
  EXPECT_FALSE(log.Contains("pw-never-logged"));
}

TEST_F(ProxyManagerTest, NoProxyAnswersAreCachedLikeFoundOnes) {
  // All three codes come back as 1, and the second lookup adds no library call, which shows that
  // the negative answer was stored.
  for (int code : {1, 6, 7}) {
    SCOPED_TRACE(code);
    std::string url = "http://127.0.0.1/none" + std::to_string(code);
    vorn.setAnswer(code, nullptr, nullptr, nullptr, nullptr, 0);
    int calls = vorn.callCount();
    ProxyInfo info;
    EXPECT_EQ(pm->GetProxy(url, info, false), 1);
    EXPECT_FALSE(info.found);
    EXPECT_TRUE(pm->HasCachedProxy(url));
    EXPECT_EQ(pm->GetProxy(url, info, false), 1);
    EXPECT_EQ(vorn.callCount(), calls + 1);
  }
}

TEST_F(ProxyManagerTest, EntriesAgeButStayAndAHitStampsThemAgain) {
  vorn.setAnswer(1, nullptr, nullptr, nullptr, nullptr, 0);
  const std::string url = "http://127.0.0.1/age";
  ProxyInfo info;
  ASSERT_EQ(pm->GetProxy(url, info, false), 1);
  EXPECT_TRUE(pm->IsCachedProxyFresh(url));
  // With the default lifetime of 10, the entry stamped 1000000 is still fresh at 1000010; one
  // second more makes it stale.
  now += 10;
  EXPECT_TRUE(pm->IsCachedProxyFresh(url));
  now += 1;
  EXPECT_FALSE(pm->IsCachedProxyFresh(url));
  EXPECT_TRUE(pm->HasCachedProxy(url));
  // GetProxy does not look at age, so the stale entry is served and stamped 1000011, which makes
  // it fresh again.
  EXPECT_EQ(pm->GetProxy(url, info, false), 1);
  EXPECT_TRUE(pm->IsCachedProxyFresh(url));
  pm->DropCachedProxy(url);
  EXPECT_FALSE(pm->HasCachedProxy(url));
  EXPECT_FALSE(pm->IsCachedProxyFresh(url));
}

TEST_F(ProxyManagerTest, LibraryErrorsArePassedOnAndLeaveTheCacheAlone) {
  const std::string url = "http://127.0.0.1/err";
  vorn.setAnswer(0, "127.0.0.1", "8080", "", "", 1);
  ProxyInfo info;
  ASSERT_EQ(pm->GetProxy(url, info, false), 0);
  vorn.setAnswer(3, nullptr, nullptr, nullptr, nullptr, 0);
  qeltest::net::LogCapture log(kLogError);
  ProxyInfo forced;
  // The forced lookup skips the map and fails, yet the earlier answer stays and still gives port
  // 8080 below.
  EXPECT_EQ(pm->GetProxy(url, forced, true), 3);
  EXPECT_TRUE(log.Contains("Fetching proxy for URL http://127.0.0.1/err, and return value is 3"));
  ProxyInfo cached;
  EXPECT_EQ(pm->GetProxy(url, cached, false), 0);
  EXPECT_STREQ(cached.port.c_str(), "8080");
  // An error is not cached: an uncached URL asks again every time.
  int calls = vorn.callCount();
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/other", info, false), 3);
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/other", info, false), 3);
  EXPECT_EQ(vorn.callCount(), calls + 2);
  EXPECT_FALSE(pm->HasCachedProxy("http://127.0.0.1/other"));
}

TEST_F(ProxyManagerTest, AnEmptyUrlIsRefusedWithoutAskingTheLibrary) {
  ProxyInfo info;
  EXPECT_EQ(pm->GetProxy("", info, false), 4);
  // The URL is checked before the force flag, so forcing does not get an empty one to the library.
  EXPECT_EQ(pm->GetProxy("", info, true), 4);
  EXPECT_EQ(vorn.callCount(), 0);
  EXPECT_FALSE(pm->HasCachedProxy(""));
}

TEST_F(ProxyManagerTest, NullTextsFromTheLibraryBecomeEmptyTexts) {
  vorn.setAnswer(0, nullptr, nullptr, nullptr, nullptr, 9);
  qeltest::net::LogCapture log(kLogDebug);
  ProxyInfo info;
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/null", info, false), 0);
  EXPECT_TRUE(info.found);
  // TextOf is used instead of c_str() because an empty text may have a null pointer.
  EXPECT_STREQ(TextOf(info.server), "");
  EXPECT_STREQ(TextOf(info.password), "");
  EXPECT_TRUE(log.Contains("server=, port=, username=, authScheme=9"));
}

TEST_F(ProxyManagerTest, AMissingExportGivesCodeTwoAndIsLogged) {
  vorn.setAnswer(0, "127.0.0.1", "1", "", "", 1);
  QelProxyWrapperManager* wrapper = QelProxyWrapperManager::GetInstance();
  ASSERT_TRUE(wrapper->EnsureLoaded());
  // The load state is already 1, so the lookup's EnsureLoaded returns at once and does not undo
  // this swap of the library underneath the wrapper.
  ASSERT_EQ(wrapper->GetCaller().Load(QEL_VORN_NOEXPORT_PATH), 0);
  qeltest::net::LogCapture log(kLogDebug);
  ProxyInfo info;
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/noexport", info, false), 2);
  EXPECT_FALSE(info.found);
  EXPECT_TRUE(log.Contains("LibraryCFunctionCaller: vornGetProxyInfo not found"));
  EXPECT_FALSE(pm->HasCachedProxy("http://127.0.0.1/noexport"));
  // After the shutdown hook the library is gone and lookups give 2.
  wrapper->Shutdown();
  // Unloading leaves the load state at 1, so nothing is loaded again; the null export is what
  // gives 2.
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/noexport", info, false), 2);
}

TEST(LibraryCFunctionCaller, LoadsOnceResolvesAndReportsFailures) {
  qeltest::net::LogCapture log(kLogDebug);
  LibraryCFunctionCaller caller;
  EXPECT_EQ(caller.Load("/nonexistent/libVornProxyManager.so"), 1);
  EXPECT_FALSE(caller.IsLoaded());
  EXPECT_TRUE(log.Contains("LibraryCFunctionCaller: Failed to load QEL SDK library from /nonexistent/libVornProxyManager.so. Error code: 126"));
  EXPECT_EQ(caller.GetFunction("vornGetProxyInfo"), nullptr);
  ASSERT_EQ(caller.Load(QEL_VORN_DOUBLE_PATH), 0);
  EXPECT_TRUE(caller.IsLoaded());
  void* fn = caller.GetFunction("vornGetProxyInfo");
  EXPECT_NE(fn, nullptr);
  EXPECT_EQ(caller.GetFunction("vornGetProxyInfo"), fn);
  // Loading while already loaded reports success without a second log line, as the count below
  // checks.
  EXPECT_EQ(caller.Load(QEL_VORN_DOUBLE_PATH), 0);
  EXPECT_EQ(log.Count("Successfully load QEL SDK library"), 1);
  EXPECT_EQ(caller.GetFunction("noSuchExport"), nullptr);
  EXPECT_TRUE(log.Contains("LibraryCFunctionCaller: noSuchExport not found"));
  caller.Unload();
  EXPECT_FALSE(caller.IsLoaded());
  EXPECT_TRUE(caller.GetPath().empty());
}

TEST_F(ProxyManagerTest, TheCacheStaysConsistentUnderConcurrentUse) {
  vorn.setAnswer(0, "127.0.0.1", "3128", "u", "p", 1);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t, &bad] {
      for (int i = 0; i < 200; ++i) {
        // Six threads share seven URLs, so lookups, drops and freshness checks collide on the same
        // entries.
        std::string url = "http://127.0.0.1/" + std::to_string((t + i) % 7);
        ProxyInfo info;
        // Every fifth lookup is forced, which mixes library calls with cache hits.
        int rc = pm->GetProxy(url, info, i % 5 == 0);
        if (rc != 0 || !info.found || std::string(TextOf(info.port)) != "3128") ++bad;
        pm->IsCachedProxyFresh(url);
        if (i % 3 == 0) pm->DropCachedProxy(url);
        pm->HasCachedProxy(url);
        now += 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(QelProxyWrapperManager::GetInstance()->GetLoadState(), 1);
}

}  // namespace

namespace {

TEST(ProxyLibraryMissing, AFailedLoadIsLoggedOnceAndNotTriedAgain) {
  qeltest::net::ResetProxySingletons();
  qeltest::net::VornDouble none(false);
  qeltest::net::LogCapture log(kLogDebug);
  QelProxyManager* pm = QelProxyManager::GetInstance();
  ProxyInfo info;
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/a", info, false), 2);
  EXPECT_EQ(pm->GetProxy("http://127.0.0.1/a", info, true), 2);
  EXPECT_EQ(log.Count("LibraryCFunctionCaller: Failed to load QEL SDK library from"), 1);
  // Each lookup logs its own failure, hence 2, while the recorded load state of 0 keeps the
  // attempt to load the file at 1, even for the forced lookup.
  EXPECT_EQ(log.Count("QelProxyManager: loading vornProxyManager dynamic library failed!"), 2);
  EXPECT_EQ(QelProxyWrapperManager::GetInstance()->GetLoadState(), 0);
  EXPECT_FALSE(pm->HasCachedProxy("http://127.0.0.1/a"));
  qeltest::net::ResetProxySingletons();
}

TEST(ProxyLibraryMissing, DownloadsGoOnWithoutAProxy) {
  qeltest::net::ResetProxySingletons();
  // Passing false leaves the root without a library, so each proxy lookup here ends in code 2.
  qeltest::net::VornDouble none(false);
  qeltest::net::LocalHttpServer server;
  qeltest::TempDir dir;
  qeltest::net::DeadLoopbackPort dead;
  std::string url = "http://127.0.0.1:" + std::to_string(dead.port()) + "/x";
  CurlDownloader d;
  EXPECT_FALSE(d.IsURLReachable(url));
  // The code is curl's own connection error, so the missing library did not stop the request from
  // being tried.
  EXPECT_EQ(d.GetLastCurlCode(), CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(d.IsURLReachable(server.Url("/echo")));
  qeltest::net::ResetProxySingletons();
}

}  // namespace

namespace {

TEST(ProxyCacheTime, TheLifetimeComesFromTheGlobalSettings) {
  struct Case {
    const char* file;
    int freshUntil;
  };
  // A setting of 0 gives the same 10 seconds as a missing one.
  for (Case c : {Case{"{\"ProxyCacheTime\": 30}", 30}, Case{"{\"ProxyCacheTime\": 0}", 10}, Case{"{}", 10}}) {
    SCOPED_TRACE(c.file);
    qeltest::net::VornDouble vorn;
    qeltest::net::ResetProxySingletons();
    // Written after the reset and before the manager is used, so the settings are read anew from
    // this file.
    qeltest::WriteFile(vorn.root + "/RoamingAppData/Tessaron/QELSDK/QelSDKGlobal.config", c.file);
    vorn.setAnswer(1, nullptr, nullptr, nullptr, nullptr, 0);
    std::int64_t now = 5000;
    QelProxyManager* pm = QelProxyManager::GetInstance();
    pm->SetClock([&now] { return now; });
    ProxyInfo info;
    ASSERT_EQ(pm->GetProxy("http://127.0.0.1/t", info, false), 1);
    now += c.freshUntil;
    EXPECT_TRUE(pm->IsCachedProxyFresh("http://127.0.0.1/t"));
    now += 1;
    EXPECT_FALSE(pm->IsCachedProxyFresh("http://127.0.0.1/t"));
    // Drops the manager while now, which its clock holds by reference, is still in scope.
    qeltest::net::ResetProxySingletons();
  }
}

}  // namespace
