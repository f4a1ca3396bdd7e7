/*
 * Checks the text helpers against fixed inputs, then the process-wide logger and the numbering of
 * cache folders. The logger and the id counter live in one instance that outlasts each test, so
 * tests remove the loggers they install and compare ids with each other instead of with fixed
 * numbers. The cache tests run under a temporary folder root and wait for the cleanup threads
 * before it goes away.
 */
#include "webview/WebViewGlobals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win32/testsupport_files.h"
#include "tests/support/testsupport_Common.h"
#include "webview/WebViewUtils.h"
#include "webview/testsupport_WebViewLog.h"

namespace {

// The casts are needed because values from 0x80000000 up do not fit a signed 32-bit integer. The
// "small" row checks the padding with zeros.
TEST(FormatHresult, Table) {
  struct Case {
    const char* name;
    std::int32_t hr;
    const char* text;
  } cases[] = {
      {"S_OK", 0, "0x00000000"},
      {"E_FAIL", static_cast<std::int32_t>(0x80004005u), "0x80004005"},
      {"small", 0x1A, "0x0000001A"},
      {"win32 error", static_cast<std::int32_t>(0x80070005u), "0x80070005"},
  };
  for (const auto& c : cases) EXPECT_EQ(QEL::format_hresult(c.hr), c.text) << c.name;
}

TEST(TruncateForLog, CutsAfterOneHundred) {
  // Both sides of the limit: 100 characters pass unchanged, while 101 become 100 plus three dots,
  // which is 103.
  EXPECT_EQ(QEL::truncate_for_log(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(QEL::truncate_for_log(std::string(101, 'a')).size(), 103u);
  EXPECT_EQ(QEL::truncate_for_log(""), "");
}

TEST(ScriptForLog, MasksTokensBeforeCutting) {
  std::string token = "eyJhbGciOiJIUzI1NiJ9.secretpart";
  std::string script = "QEL.sendMessageToUI(\"accesstoken\", {\"access_token\":\"" + token + "\"});";
  // This script has 87 characters, below the limit of 100, so nothing is cut and the token can be
  // missing only because it was masked.
  std::string line = QEL::script_for_log(script);
  EXPECT_EQ(line.find("secretpart"), std::string::npos) << line;
  EXPECT_EQ(line.find("eyJhbGci"), std::string::npos) << line;
  // A token that straddles the cut is masked too.
  std::string longer = std::string(80, ' ') + "{\"accessToken\":\"" + token + "\"}";
  EXPECT_EQ(QEL::script_for_log(longer).find("eyJhbG"), std::string::npos);
}

// The rows cover what surrounds a name: specifiers and a return type before it, a trailing const
// or lambda part after it, and a space inside template brackets that must not be taken for the
// start of the name.
TEST(QualifiedFunctionName, Table) {
  struct Case {
    const char* name;
    const char* decorated;
    const char* out;
  } cases[] = {
      {"member", "virtual bool QEL::WebViewWindows::load_url(const std::string&)", "QEL::WebViewWindows::load_url"},
      {"const member", "bool QEL::WebViewWindows::can_go_back() const", "QEL::WebViewWindows::can_go_back"},
      {"return type with template",
       "std::vector<std::__cxx11::basic_string<char> > QEL::WebViewBase::creation_scripts() const",
       "QEL::WebViewBase::creation_scripts"},
      {"lambda", "QEL::WebViewWindows::load_url(const std::string&)::<lambda()>",
       "QEL::WebViewWindows::load_url::<lambda()>"},
      {"constructor", "QEL::WebViewBase::WebViewBase(const QEL::WebViewConfig&)", "QEL::WebViewBase::WebViewBase"},
      {"pointer return", "const char* QEL::shortcuts_mode_log_name(uint32_t)", "QEL::shortcuts_mode_log_name"},
  };
  for (const auto& c : cases) EXPECT_EQ(QEL::qualified_function_name(c.decorated), c.out) << c.name;
}

TEST(QualifiedFunctionName, PrefixesTheLogLine) {
  qeltest::WebViewLogCapture log;
  QEL_WV_INFO("hello");
  // GoogleTest builds the class name from suite and test name and runs the body in TestBody, so
  // renaming this test changes the expected text.
  EXPECT_EQ(log.Count("QualifiedFunctionName_PrefixesTheLogLine_Test::TestBody - hello", 4), 1) << log.All();
}

TEST(GlobalLogger, InstalledClearedAndGuardedAgainstThrows) {
  {
    qeltest::WebViewLogCapture log;
    EXPECT_EQ(log.Count("Global logger set for all WebView instances", 4), 1);
    QEL::log_warn("w");
    QEL::log_error("e");
    QEL::log_debug("d");
    QEL::log_info("i");
    auto lines = log.Lines();
    // One line from installing the logger plus the four above. The assertion stops the test here
    // if lines are missing, before they are indexed.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], std::make_pair(QEL::LogLevel::WARN, std::string("w")));
    EXPECT_EQ(lines[2], std::make_pair(QEL::LogLevel::ERROR, std::string("e")));
    EXPECT_EQ(lines[3], std::make_pair(QEL::LogLevel::DEBUG, std::string("d")));
  }
  EXPECT_FALSE(QEL::WebViewGlobals::instance().has_logger());
  QEL::log_info("lost");  // no logger: nothing happens
  // Installing also logs a line, so this logger throws for the first time inside this very call.
  QEL::set_global_webview_logger([](QEL::LogLevel, const std::string&) { throw std::runtime_error("x"); });
  EXPECT_NO_THROW(QEL::log_error("swallowed"));
  QEL::clear_global_webview_logger();
}

TEST(GlobalLogger, ALoggerMayLogAndReinstallItself) {
  int depth = 0;
  // The install line raises depth to 1 and logs "nested", which raises it to 2 and goes no deeper;
  // "outer" then makes it 3. If the lock were held during the call, the nested line could not get
  // through.
  QEL::set_global_webview_logger([&](QEL::LogLevel, const std::string&) {
    if (depth++ == 0) QEL::log_info("nested");
  });
  QEL::log_info("outer");
  EXPECT_GE(depth, 2);
  // The logger refers to the local depth, so it must be removed before this function returns.
  QEL::clear_global_webview_logger();
}

// root_ is declared before folders_ because folders_ is built from its path, and it is therefore
// destroyed after it. TearDown runs before either is destroyed, which gives cleanup threads up to
// ten seconds to finish with the folders.
class InitCache : public ::testing::Test {
 protected:
  qeltest::TempDir root_;
  qeltest::platform::ScopedFolderRoot folders_{root_.str()};
  void TearDown() override { QEL::WebViewUtils::join_cache_cleanup_threads(10000); }
};

TEST_F(InitCache, IdsIncreaseAndFoldersAreRemembered) {
  qeltest::WebViewLogCapture log;
  auto& g = QEL::WebViewGlobals::instance();
  std::int32_t a = g.init_cache();
  std::int32_t b = g.init_cache();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(std::filesystem::path(g.get_cache_directory(a)).filename(), "cache_" + std::to_string(a));
  EXPECT_EQ(std::filesystem::path(g.get_cache_directory(b)).parent_path(),
            std::filesystem::path(g.get_cache_directory(a)).parent_path());
  // Ids start at 1 and rise, so -7 was not handed out.
  EXPECT_EQ(g.get_cache_directory(-7), "");
  EXPECT_EQ(log.Count("Initialized cache with webview_id: " + std::to_string(a), 5), 1);
}

TEST_F(InitCache, UnwritableFolderIsRememberedAsEmpty) {
  qeltest::platform::DenyWritesUnder((root_.path() / "LocalAppData").string());
  std::int32_t id = QEL::WebViewGlobals::instance().init_cache();
  qeltest::platform::ClearDeniedWrites();
  // A failed folder does not fail the call: the view still gets an id, and only the lookup shows
  // the failure.
  EXPECT_GT(id, 0);
  EXPECT_EQ(QEL::WebViewGlobals::instance().get_cache_directory(id), "");
}

TEST_F(InitCache, ConcurrentCallersGetDistinctIds) {
  qeltest::WebViewLogCapture log;  // a logger installed meanwhile is used from every thread
  std::vector<std::int32_t> ids(8 * 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes its own four slots, thread 2 for instance 8 to 11, so the vector needs
      // no lock.
      for (int i = 0; i < 4; ++i) ids[t * 4 + i] = QEL::WebViewGlobals::instance().init_cache();
    });
  for (auto& t : threads) t.join();
  // A set drops duplicates, so equal sizes mean that all 32 ids differ.
  std::set<std::int32_t> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (auto id : ids) EXPECT_NE(QEL::WebViewGlobals::instance().get_cache_directory(id), "") << id;
}

}  // namespace
