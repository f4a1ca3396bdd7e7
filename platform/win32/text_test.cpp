/*
 * Checks case mapping, comparison and UTF-8 to UTF-16 conversion through the public functions,
 * with short literals whose results can be worked out by hand. Failure codes are read with
 * GetLastError straight after the failing call, before another call can replace them.
 */
#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Win32Text, CaseMapping) {
  std::u16string s = u"ABC \u00C0\u00DE\u00D7 \u0130\u0178 \u0391\u03A9 \u0401\u042F \U0001F600";
  // The Greek and Cyrillic letters need the locale tables. U+0130 lowers to a plain i and comes
  // back as I, so the round trip does not restore the start.
  CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  EXPECT_EQ(s, u"abc \u00E0\u00FE\u00D7 i\u00FF \u03B1\u03C9 \u0451\u044F \U0001F600");
  CharUpperBuffW(s.data(), static_cast<DWORD>(s.size()));
  EXPECT_EQ(s, u"ABC \u00C0\u00DE\u00D7 I\u0178 \u0391\u03A9 \u0401\u042F \U0001F600");
  EXPECT_EQ(CharLowerBuffW(nullptr, 3), 0u);
}

TEST(Win32Text, Comparisons) {
  EXPECT_EQ(lstrcmpiW(u"Config.JSON", u"config.json"), 0);
  EXPECT_EQ(lstrcmpiW(u"\u00C9T\u00C9", u"\u00E9t\u00E9"), 0);
  EXPECT_LT(lstrcmpiW(u"a", u"B"), 0);
  EXPECT_GT(lstrcmpiW(u"ab", u"A"), 0);
  EXPECT_LT(lstrcmpiW(nullptr, u""), 0);
  EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
  EXPECT_NE(lstrcmpW(u"a", u"A"), 0);
  // The length 3 leaves out the X, while -1 measures ABC up to its terminator.
  EXPECT_EQ(CompareStringOrdinal(u"abcX", 3, u"ABC", -1, TRUE), CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(u"abc", -1, u"ABC", -1, FALSE), CSTR_GREATER_THAN);
  EXPECT_EQ(CompareStringOrdinal(u"ab", -1, u"abc", -1, TRUE), CSTR_LESS_THAN);
  SetLastError(0);
  EXPECT_EQ(CompareStringOrdinal(nullptr, 0, u"a", 1, TRUE), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Win32Text, ConversionMeasuresThenConverts) {
  const char* utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";
  // The seven bytes hold characters of one, two and four bytes, which give 1 + 1 + 2 units.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  EXPECT_EQ(n, 5);  // with the terminator
  char16_t buf[5];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buf, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

}  // namespace
