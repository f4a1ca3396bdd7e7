/*
 * Checks SearchPathW against a temporary folder and against the machine's own search path. Two
 * helpers convert between native strings and UTF-16. The single test goes through lookups in a
 * given folder, lookups with a null path, the last error of a failed lookup, and the return values
 * for short and sufficient buffers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/win32.h"
#include "tests/support/testsupport_Common.h"

namespace {

std::u16string W(const std::string& s) { return qel_platform::FromNativePath(s); }
std::string N(const std::u16string& s) { return qel_platform::ToNativePath(s); }

// Turns a zero return into an empty string, so the "missing" case compares like the others.
std::string Search(const char16_t* path, const std::u16string& name, const char16_t* extension) {
  char16_t buffer[4096];
  DWORD n = SearchPathW(path, name.c_str(), extension, 4096, buffer, nullptr);
  return n == 0 ? std::string() : N(std::u16string(buffer, n));
}

}  // namespace

TEST(SearchPathTest, FindsWhatCreateProcessWouldStart) {
  qeltest::TempDir dir;
  // "tool" and "tool.exe" both exist, so only the extension argument decides which one the first
  // two cases find.
  qeltest::WriteFile(dir.path() / "tool", "x");
  qeltest::WriteFile(dir.path() / "tool.exe", "x");
  qeltest::WriteFile(dir.path() / "lib.so", "x");
  std::u16string folder = W(dir.str());
  struct Case {
    const char* name;
    std::u16string file;
    const char16_t* extension;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain name", u"tool", nullptr, dir.str() + "/tool"},
      {"extension added to a name without one", u"tool", u".exe", dir.str() + "/tool.exe"},
      {"a name with an extension keeps it", u"lib.so", u".exe", dir.str() + "/lib.so"},
      {"missing", u"nothing", nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Search(folder.c_str(), c.file, c.extension), c.expected) << c.name;

  // Without a search path: the executable search (PATH among it).
  std::string sh = Search(nullptr, u"sh", nullptr);
  EXPECT_EQ(std::filesystem::path(sh).filename(), "sh");
  EXPECT_TRUE(std::filesystem::path(sh).is_absolute()) << sh;

  // Cleared first, so the error checked below must come from this call.
  SetLastError(0);
  EXPECT_EQ(SearchPathW(nullptr, u"qel-no-such-program", nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // A buffer too small gets the size needed, terminator included.
  char16_t small[4];
  std::u16string full = W(dir.str() + "/tool");
  EXPECT_EQ(SearchPathW(folder.c_str(), u"tool", nullptr, 4, small, nullptr), full.size() + 1);
  char16_t buffer[4096];
  LPWSTR part = nullptr;
  // With enough room the count leaves the terminator out, one less than above.
  EXPECT_EQ(SearchPathW(folder.c_str(), u"tool", nullptr, 4096, buffer, &part), full.size());
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"tool");
}
