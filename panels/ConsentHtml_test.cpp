/*
 * Compares the sanitiser's output with exact strings, first for single snippets, then for very
 * long input, and last for a whole consent copy. Exact comparison also fixes how kept markup is
 * rewritten, so a change in quoting or escaping fails here even if the page would look the same.
 */
#include "panels/ConsentHtml.h"

#include <gtest/gtest.h>

namespace Tessaron::QELDesktopSDK {
namespace {

TEST(ConsentHtml, KeepsFormattingAndSafeLinksOnly) {
  struct Case {
    const char* name;
    const char* in;
    // Kept markup comes out in one form: "<br/>" as "<br>", and a single-quoted "href" in double
    // quotes. An "&amp;" in an address is decoded for the check and escaped again, so it looks
    // untouched.
    const char* out;
  } cases[] = {
      {"plain text", "Hello world", "Hello world"},
      {"formatting kept, attributes dropped", "<p class=\"x\" onclick=\"evil()\">A <b>B</b> <strong>C</strong> <i>D</i> "
                                               "<em>E</em> <u>F</u><br/>G</p>",
       "<p>A <b>B</b> <strong>C</strong> <i>D</i> <em>E</em> <u>F</u><br>G</p>"},
      {"lists", "<ul><li>one</li><li>two</li></ul><ol><li>x</li></ol>", "<ul><li>one</li><li>two</li></ul><ol><li>x</li></ol>"},
      {"https link kept, other attributes go", "<a href=\"https://privacy.example.invalid/p?a=1&amp;b=2\" target=\"_top\" "
                                               "onmouseover=\"x()\">policy</a>",
       "<a href=\"https://privacy.example.invalid/p?a=1&amp;b=2\">policy</a>"},
      {"single-quoted href", "<a href='https://a.example.invalid/'>a</a>", "<a href=\"https://a.example.invalid/\">a</a>"},
      {"javascript link loses its address", "<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"http link loses its address", "<a href=\"http://a.example.invalid/\">x</a>", "<a>x</a>"},
      {"data link loses its address", "<a href=\"data:text/html,<script>1</script>\">x</a>", "<a>x</a>"},
      {"mailto link loses its address", "<a href=\"mailto:a@example.invalid\">x</a>", "<a>x</a>"},
      {"entity-hidden scheme", "<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"address with a blank", "<a href=\"https://a.example.invalid/ x\">x</a>", "<a>x</a>"},
      {"script and its content dropped", "a<script>alert(1)</script>b", "ab"},
      {"upper-case script dropped", "a<SCRIPT src=x>alert(1)</SCRIPT >b", "ab"},
      {"style dropped", "<style>body{display:none}</style>t", "t"},
      {"iframe dropped", "<iframe src=\"https://x\"></iframe>t", "t"},
      {"svg with handler dropped", "<svg onload=alert(1)><circle/></svg>t", "t"},
      {"unknown tag dropped, text kept", "<img src=x onerror=alert(1)><span>s</span><div>d</div>", "sd"},
      {"comment dropped", "a<!-- <script>x</script> -->b", "ab"},
      {"doctype dropped", "<!DOCTYPE html>t", "t"},
      {"stray angle brackets escaped", "1 < 2 > 0", "1 &lt; 2 &gt; 0"},
      {"references kept, bare ampersand escaped", "&amp; &lt; &#39; &#x2F; & x &nbsp;", "&amp; &lt; &#39; &#x2F; &amp; x &nbsp;"},
      {"unfinished tag ends the text", "safe <a href=\"https://x", "safe "},
      {"unclosed script drops the rest", "a<script>alert(1)", "a"},
      {"closing unknown tag dropped", "x</div></span>y", "xy"},
      {"quoted > inside an attribute", "<b title=\"a>b\">t</b>", "<b>t</b>"},
      {"non-ASCII text kept", "プライバシー設定 — ok", "プライバシー設定 — ok"},
      {"empty", "", ""},
  };
  // The row's name is printed on failure, and the loop goes on to the remaining rows.
  for (const Case& c : cases) EXPECT_EQ(SanitizeConsentHtml(c.in), c.out) << c.name;
}

TEST(ConsentHtml, HugeTextsStayLinear) {
  std::string many;
  // Each round needs its own search for a closing tag. If every search ran through the whole text,
  // the 50000 rounds would take quadratic time. No time is measured; the test would just become
  // very slow.
  for (int i = 0; i < 50000; ++i) many += "<script>x</script><b>t</b>";
  std::string want;
  for (int i = 0; i < 50000; ++i) want += "<b>t</b>";
  EXPECT_EQ(SanitizeConsentHtml(many), want);
  // 4 << 20 is 4194304 characters without any markup, so the whole text is flushed in one piece
  // and must keep its length.
  const std::string text(4 << 20, 'a');
  EXPECT_EQ(SanitizeConsentHtml(text).size(), text.size());
}

TEST(ConsentHtml, CopyFieldsThatBecomeMarkup) {
  JsonValue copy;
  // The copy mixes fields that are sanitised, fields that are not, an entry that is no object and
  // a name that is no string.
  ASSERT_TRUE(copy.Parse(R"({"title": "<b>T</b>", "richText": "<p>i<script>x()</script></p>",
      "DialogIntroduction": "<img src=x onerror=y>ok", "copies": [
        {"consentId": "<id>", "consentName": "<u>N</u><iframe></iframe>", "consentText": "<a href='javascript:z'>t</a>"},
        "not an entry", {"consentName": 5}]})"));
  SanitizeConsentCopyHtml(copy);
  EXPECT_EQ(copy.Get("title").AsStdString(), "<b>T</b>");  // shown as text, left alone
  EXPECT_EQ(copy.Get("richText").AsStdString(), "<p>i</p>");
  EXPECT_EQ(copy.Get("DialogIntroduction").AsStdString(), "ok");
  // An id is not treated as markup, even when it looks like a tag.
  EXPECT_EQ(copy.Get("copies").At(0).Get("consentId").AsStdString(), "<id>");
  EXPECT_EQ(copy.Get("copies").At(0).Get("consentName").AsStdString(), "<u>N</u>");
  EXPECT_EQ(copy.Get("copies").At(0).Get("consentText").AsStdString(), "<a>t</a>");
  // The number is left alone, and the entry before it, a plain string, is passed over.
  EXPECT_EQ(copy.Get("copies").At(2).Get("consentName").AsInt(), 5);

  JsonValue notObject("text");
  SanitizeConsentCopyHtml(notObject);
  // A value that is no object comes back unchanged.
  EXPECT_EQ(notObject.AsStdString(), "text");
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
