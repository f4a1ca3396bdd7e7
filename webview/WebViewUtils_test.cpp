/*
 * Checks the helpers in three ways: tables of inputs for the text and address functions, a
 * replaced shell call for opening links, and real folders and processes for the cache rules.
 * Folder tests work below a temporary root, so the user's own data is not touched. Overrides that
 * deny process access or writes outlive a single statement, so the tests that set them lift them
 * again as their last step. Those tests use EXPECT rather than ASSERT, because a fatal check would
 * return before that step.
 */
#include "webview/WebViewUtils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/testsupport_files.h"
#include "platform/win32/testsupport_process.h"
#include "tests/support/testsupport_Common.h"
#include "webview/testsupport_WebViewLog.h"

namespace fs = std::filesystem;
namespace U = QEL::WebViewUtils;

namespace {

// A process id that named a process which has ended.
DWORD DeadPid() {
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test program. The parent then waits for it: without waitpid the ended child would
  // stay a zombie and its id would still name a process.
  pid_t p = fork();
  if (p == 0) _exit(0);
  int st = 0;
  waitpid(p, &st, 0);
  return static_cast<DWORD>(p);
}

// The surrogate pair row works out as 0xD83D giving 0x3D and 0xDE00 giving 0x200, so 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. A surrogate without its partner becomes
// U+FFFD, and the character after it is kept.
TEST(DecodeJsResult, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"blank", " \t\r\n", ""},
      {"null with spaces", " null ", ""},
      {"true", "true", "true"},
      {"number", "42.5", "42.5"},
      {"object kept", "{\"a\":1}", "{\"a\":1}"},
      {"plain string", "\"abc\"", "abc"},
      {"escaped line feed", "\"a\\nb\"", "a\nb"},
      {"simple escapes", "\"\\\"\\/\\\\\\b\\f\\r\\t\"", "\"/\\\b\f\r\t"},
      {"u escape", "\"caf\\u00e9\"", "caf\xc3\xa9"},
      {"u escape three bytes", "\"\\u20AC\"", "\xe2\x82\xac"},
      {"surrogate pair", "\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", "\"\\ud83dx\"", "\xef\xbf\xbdx"},
      {"lone low surrogate", "\"\\ude00\"", "\xef\xbf\xbd"},
      {"malformed u kept", "\"\\u12\"", "\\u12"},
      {"unknown escape keeps backslash", "\"\\q\"", "\\q"},
      {"single quote char", "\"", "\""},
      {"quoted empty", "\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(U::decode_js_result(c.in), c.out) << c.name;
}

TEST(ValidateUrl, Table) {
  qeltest::TempDir dir;
  std::string existing = (dir.path() / "page.html").string();
  qeltest::WriteFile(existing, "x");
  struct Case {
    const char* name;
    std::string url;
    bool ok;
    std::string normalized;
    std::string scheme;
  } cases[] = {
      {"https", "https://example.com/a?b=1", true, "https://example.com/a?b=1", "https"},
      {"https in capitals unchanged", "HTTPS://Example.com", true, "HTTPS://Example.com", "https"},
      {"mailto", "mailto:a@example.com", true, "mailto:a@example.com", "mailto"},
      {"bare host", "example.com/path", true, "https://example.com/path", "https"},
      {"empty", "", false, "", ""},
      {"http", "http://example.com", false, "", ""},
      {"javascript", "javascript:alert(1)", false, "", ""},
      {"data", "data:text/html,x", false, "", ""},
      {"vbscript", "VBScript:x", false, "", ""},
      {"file", "file:///etc/passwd", false, "", ""},
      {"ftp", "ftp://example.com", false, "", ""},
      {"jar", "jar:x", false, "", ""},
      {"unknown scheme", "ms-settings:display", false, "", ""},
      {"https without slashes", "https:example.com", false, "", ""},
      {"mailto without at", "mailto:nobody", false, "", ""},
      {"pipe", "https://a.com/|x", false, "", ""},
      {"backtick", "https://a.com/`x`", false, "", ""},
      {"dollar paren", "https://a.com/$(x)", false, "", ""},
      {"angle", "https://a.com/<x>", false, "", ""},
      {"line feed", "https://a.com/\nx", false, "", ""},
      {"zero byte", std::string("https://a.com/\0x", 16), false, "", ""},
      {"leading colon is a bare name", ":foo", true, "https://:foo", "https"},
      {"space without scheme", "some words", false, "", ""},
      {"leading slash", "/usr/bin/xterm", false, "", ""},
      {"existing local file", existing, false, "", ""},
      {"relative dot path", "./run.sh", false, "", ""},
      {"drive letter path", "C:\\Windows\\notepad.exe", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start with a marker, so a passing address that leaves one of them unfilled is
    // noticed. They are compared only for accepted addresses, as they are promised only then.
    std::string n = "unset", s = "unset";
    bool ok = U::validate_url(c.url, n, s);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok && ok) {
      EXPECT_EQ(n, c.normalized) << c.name;
      EXPECT_EQ(s, c.scheme) << c.name;
    }
  }
}

TEST(LaunchDefaultBrowser, OpensOnlyValidAddressesAndLogsTheRest) {
  qeltest::WebViewLogCapture log;
  std::vector<std::u16string> opened;
  // Replaces the shell for this scope, so no browser starts and the test sees exactly which text
  // would have been opened.
  U::ScopedShellOpen shell_override([&](const std::u16string& u) {
    opened.push_back(u);
    return true;
  });
  EXPECT_TRUE(U::launch_default_browser("example.com"));
  EXPECT_FALSE(U::launch_default_browser("javascript:alert(1)"));
  // Fatal on purpose: the next line reads the first element, which must exist. It also proves that
  // the refused address never reached the shell.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], u"https://example.com");
  EXPECT_EQ(log.Count("QEL::WebViewUtils::launch_default_browser - WebViewUtils::launch_default_browser: Invalid or "
                      "unsafe URL: javascript:alert(1)",
                      2),
            1)
      << log.All();
}

// The last row guards against narrowing: 1 << 40 has only zeros in its lower 32 bits, so the id
// must be judged before it is cut down to a DWORD.
TEST(ProcessAlive, Table) {
  DWORD dead = DeadPid();
  // The parent of the test program serves as a process that exists while opening it is refused.
  DWORD denied = static_cast<DWORD>(getppid());
  qeltest::platform::DenyProcessAccess(denied, 0xFFFFFFFF);
  struct Case {
    const char* name;
    std::int64_t pid;
    bool alive;
  } cases[] = {
      {"self", static_cast<std::int64_t>(GetCurrentProcessId()), true},
      {"ended child", dead, false},
      {"exists but access denied", denied, true},
      {"another live process", 1, true},
      {"zero", 0, false},
      {"negative", -5, false},
      {"beyond any id", 1ll << 40, false},
  };
  for (const auto& c : cases) EXPECT_EQ(U::is_process_alive(c.pid), c.alive) << c.name;
  qeltest::platform::ResetSecurity();
}

class CacheFolders : public ::testing::Test {
 protected:
  // Declared before folders_, which is built from its path. Members are destroyed in reverse
  // order, so the redirection ends before the temporary root is destroyed.
  qeltest::TempDir root_;
  qeltest::platform::ScopedFolderRoot folders_{root_.str()};
  fs::path Base() { return root_.path() / "LocalAppData" / "QELWebView" / U::get_executable_name(); }
  fs::path Own() { return Base() / std::to_string(GetCurrentProcessId()); }
};

TEST_F(CacheFolders, CreatedUnderProcessFolderAndEmptiedWhenMadeAgain) {
  std::string a = U::create_cache_directory("cache_1");
  std::string b = U::create_cache_directory("cache_2");
  EXPECT_EQ(fs::path(a), Own() / "cache_1");
  EXPECT_EQ(fs::path(b), Own() / "cache_2");
  // A leftover file tells a folder that was emptied from one that was merely found and returned
  // again.
  qeltest::WriteFile(fs::path(a) / "old.txt", "x");
  EXPECT_EQ(U::create_cache_directory("cache_1"), a);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_FALSE(fs::exists(fs::path(a) / "old.txt"));
  EXPECT_TRUE(fs::is_directory(b)) << "a sibling is left alone";
}

TEST_F(CacheFolders, UnwritableRootGivesEmptyPath) {
  qeltest::platform::DenyWritesUnder((root_.path() / "LocalAppData").string());
  EXPECT_EQ(U::create_cache_directory("cache_1"), "");
  qeltest::platform::ClearDeniedWrites();
}

// Each rule gets one folder: the "_" mark decides on its own, whatever stands before it, and an
// unmarked name counts as a process id only when it is all digits, so "12ab" stays.
TEST_F(CacheFolders, CleanupRules) {
  DWORD dead = DeadPid();
  DWORD denied = static_cast<DWORD>(getppid());
  qeltest::platform::DenyProcessAccess(denied, 0xFFFFFFFF);
  struct Folder {
    const char* name;
    std::string folder;
    bool kept;
  } folders[] = {
      {"own process", std::to_string(GetCurrentProcessId()), true},
      {"dead process", std::to_string(dead), false},
      {"live but not openable", std::to_string(denied), true},
      {"marked digits", "12345_", false},
      {"marked letters", "abc_", false},
      {"letters", "abc", true},
      {"mixed", "12ab", true},
  };
  // The file lies two levels down, so removing a folder has to be recursive to succeed.
  for (const auto& f : folders) qeltest::WriteFile(Base() / f.folder / "cache_1" / "data", "x");
  U::cleanup_stale_cache_directories();
  for (const auto& f : folders) EXPECT_EQ(fs::exists(Base() / f.folder), f.kept) << f.name;
  EXPECT_FALSE(fs::exists(Base() / (std::to_string(dead) + "_"))) << "renamed then removed";
  qeltest::platform::ResetSecurity();
}

TEST_F(CacheFolders, CleanupWithoutBaseDoesNothing) {
  U::cleanup_stale_cache_directories();
  EXPECT_FALSE(fs::exists(Base()));
}

// Four threads compete for the same dead folder, so a folder or file that vanishes under one of
// them must not stop the others. The second join has no time to wait and succeeds only because no
// thread is left.
TEST_F(CacheFolders, CleanupThreadsAreJoinedWithABound) {
  DWORD dead = DeadPid();
  for (int i = 0; i < 20; ++i) qeltest::WriteFile(Base() / (std::to_string(dead)) / ("f" + std::to_string(i)), "x");
  for (int i = 0; i < 4; ++i) U::start_cache_cleanup_thread();
  EXPECT_TRUE(U::join_cache_cleanup_threads(10000));
  EXPECT_FALSE(fs::exists(Base() / std::to_string(dead)));
  EXPECT_TRUE(U::join_cache_cleanup_threads(0)) << "none left";
}

TEST(ExecutableName, IsTheStemOfTheRunningProgram) {
  EXPECT_EQ(U::get_executable_name(), "webview_tests");
  EXPECT_EQ(U::wide_to_utf8(U::get_executable_name_w()), "webview_tests");
}

TEST(TextConversion, RoundTripsAndPaths) {
  // One character each of one, two and four UTF-8 bytes. The last needs a surrogate pair, so the 7
  // bytes become 4 UTF-16 units and come back as 7.
  std::string s = "a\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(U::wide_to_utf8(U::utf8_to_wide(s)), s);
  EXPECT_EQ(U::utf8_to_wide(""), u"");
  EXPECT_EQ(U::wide_to_utf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(U::path_to_utf8(fs::path("/tmp") / "x"), "/tmp/x");
  // The suffix is joined to the last name itself; it does not become a further path component.
  EXPECT_EQ(U::path_to_utf8(fs::path("/tmp"), "_"), "/tmp_");
}

}  // namespace
