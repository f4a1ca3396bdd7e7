/*
 * Checks the string's null and empty states, its ordering, the refresh of the wide copy and the
 * independence of copies. The null state shows only through the raw pointers, since comparison,
 * length and conversion treat it like an empty string.
 */
#include "core/runtime/QELString.h"

#include <gtest/gtest.h>

using namespace Tessaron::QELDesktopSDK;

namespace {

TEST(QELString, EmptyHandleAndEmptyHolder) {
  QELString none;
  QELString empty("");
  EXPECT_EQ(none.c_str(), nullptr);
  EXPECT_EQ(none.w_str(), nullptr);
  ASSERT_NE(empty.c_str(), nullptr);
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(none, empty);
  EXPECT_EQ(empty, none);
  EXPECT_EQ(QELString::Compare(none, empty), 0);
  EXPECT_EQ(QELString(static_cast<const char*>(nullptr)).c_str(), nullptr);
  EXPECT_EQ(none.FirstChar(), 0);
  EXPECT_EQ(none.ToStdString(), "");
  EXPECT_EQ(none.ToStdWString(), u"");
}

TEST(QELString, OrderAndCompare) {
  EXPECT_LT(QELString::Compare(QELString(), QELString("a")), 0);
  EXPECT_GT(QELString::Compare(QELString("a"), QELString()), 0);
  EXPECT_LT(QELString::Compare(QELString(""), QELString("a")), 0);
  EXPECT_LT(QELString("B"), QELString("a"));  // byte order
  EXPECT_NE(QELString("a"), QELString("b"));
}

TEST(QELString, WideCopyFollowsTheText) {
  QELString s("caf\xC3\xA9");
  EXPECT_EQ(std::u16string(s.w_str()), u"caf\u00e9");
  // The text changes after w_str has filled the cache, so a stale copy would still read as the
  // earlier word. The four bytes become a surrogate pair in UTF-16.
  s.Set("\xF0\x9F\x98\x80");
  EXPECT_EQ(std::u16string(s.w_str()), u"\U0001F600");
  s.SetWide(u"x\u00fc");
  EXPECT_EQ(s.ToStdString(), "x\xC3\xBC");
  EXPECT_EQ(s.ToStdWString(), u"x\u00fc");
  s.SetWide(nullptr);
  EXPECT_EQ(s.c_str(), nullptr);
  s.Set(nullptr);
  EXPECT_EQ(s.c_str(), nullptr);
}

TEST(QELString, CopiesAndConcatenation) {
  QELString a("ab");
  QELString b(a);
  b += QELString("cd");
  EXPECT_EQ(a.ToStdString(), "ab");
  EXPECT_EQ(b.ToStdString(), "abcd");
  // The reference makes the next line a self-assignment without the compiler seeing an obvious
  // one.
  QELString& same = b;
  b = same;
  EXPECT_EQ(b.ToStdString(), "abcd");
  QELString out;
  QELString::Concat(out, QELString(), QELString());
  EXPECT_TRUE(out.IsEmpty());
  QELString none;
  QELString copy(none);
  EXPECT_EQ(copy.c_str(), nullptr);
  // The explicit length keeps the embedded NUL, so all 3 bytes count; the const char* constructor
  // would stop after the first.
  std::string withNul("a\0b", 3);
  EXPECT_EQ(QELString(withNul).Length(), 3u);
  EXPECT_EQ(QELString(std::u16string(u"")).Length(), 0u);
}

}  // namespace
