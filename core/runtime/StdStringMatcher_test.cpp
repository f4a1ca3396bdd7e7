/*
 * Runs the plain and the regular-expression matcher over small texts, checking both the match
 * result and the values returned on a mismatch.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/runtime/StdStringMatcherRegExS.h"
#include "core/runtime/StdStringMatcherSimple.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

TEST(StdStringMatcherSimple, Modes) {
  struct Case {
    const char16_t* pattern;
    std::uint32_t mode;
    const char16_t* text;
    bool match;
  } cases[] = {
      {u"Config.JSON", 0, u"config.json", true},
      {u"\u00C9t\u00E9", 0, u"\u00E9T\u00C9", true},
      {u"abc", 0, u"abcd", false},
      {u"ab", 1, u"ABcd", true},
      {u"bc", 1, u"abcd", false},  // found only after the first character
      {u".EXE", 2, u"tool.exe", true},
      {u".exe", 2, u"tool.exe.bak", false},
      {u"longer-than-text", 2, u"text", false},
      {u"", 2, u"x", true},
      {u"MID", 3, u"amidst", true},
      {u"zzz", 3, u"amidst", false},
      {u"x", 9, u"x", false},
  };
  for (const auto& c : cases) {
    // Called through the base pointer, so the virtual Match and destructor are used as well.
    std::unique_ptr<StdStringMatcher> m = std::make_unique<StdStringMatcherSimple>(c.pattern, true, c.mode);
    int r = m->Match(c.text);
    EXPECT_EQ(r == 0, c.match) << "mode " << c.mode;
    // Mode 0 returns the system comparison's value, so its misses are only checked to be non-zero,
    // as is the unknown mode 9.
    if (!c.match && c.mode >= 1 && c.mode <= 3) {
      EXPECT_EQ(r, -1);
    }
  }
  // Mode 0 also orders: the text comes first in the comparison, so "c" against the pattern "b" is
  // positive.
  EXPECT_GT(StdStringMatcherSimple(u"b", false, 0).Match(u"c"), 0);
  EXPECT_LT(StdStringMatcherSimple(u"b", false, 0).Match(u"a"), 0);
}

TEST(StdStringMatcherRegExS, SearchesWithoutRegardToCase) {
  // The anchors make the search cover the whole text, so the blank in "HELLO WORLD" fails it.
  StdStringMatcherRegExS m("^[a-z]+$");
  EXPECT_EQ(m.Match("HELLO"), 0);
  EXPECT_EQ(m.Match("HELLO WORLD"), 1);
  StdStringMatcherRegExS part("mid");
  EXPECT_EQ(part.Match("aMIDst"), 0);  // a search, not a full match
  // Init replaces the expression in place; with case kept, "mid" no longer finds "MID".
  part.Init("mid", true);
  EXPECT_EQ(part.Match("aMIDst"), 1);
  StdStringMatcherRegExS none(nullptr);
  EXPECT_EQ(none.Match("anything"), 0);
  EXPECT_THROW(StdStringMatcherRegExS("(unclosed"), std::regex_error);
}

}  // namespace
