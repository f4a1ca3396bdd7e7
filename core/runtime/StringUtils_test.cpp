/*
 * Pins the text helpers to literal inputs and outputs: splitting, case mapping, trimming, locale
 * tags, hex dumps, Base64, number text and UTF conversion. The tests share no state, and several
 * are tables, where a new edge case is one more row. The tests for splitting, locale tags and
 * number parsing fill their outputs beforehand, so that appending, overwriting and leaving alone
 * can be told apart.
 */
#include "core/runtime/StringUtils.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Tessaron::QELDesktopSDK;

namespace {

// The limit counts pieces cut, not delimiters met: ",a,,b," with max 1 skips the leading comma,
// cuts "a", drops the one comma after it and adds ",b," whole. A max of 0 behaves like 1.
TEST(StringUtils, SplitString) {
  struct Case {
    const char* text;
    const char* delimiters;
    int max;
    std::vector<std::string> pieces;
  } cases[] = {
      {",a,,b,", ",", -1, {"a", "b"}},
      {",a,,b,", ",", 1, {"a", ",b,"}},
      {",a,,b,", ",", 0, {"a", ",b,"}},
      {"a:b:c", ":", 2, {"a", "b", "c"}},
      {"a:b:c:d", ":", 2, {"a", "b", "c:d"}},
      {"key:value", ":", 2, {"key", "value"}},
      {"a-b_c", "_-", -1, {"a", "b", "c"}},
      {"", ",", -1, {}},
      {",,,", ",", -1, {}},
      {"abc", "", -1, {"abc"}},
      {"abc", ",", 1, {"abc"}},
  };
  for (const auto& c : cases) {
    // The entry already present shows that pieces are appended, while the returned count covers
    // the new ones alone.
    std::vector<std::string> out{"kept"};
    int n = SplitString(out, c.text, c.delimiters, c.max);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(out, expected) << c.text << " max " << c.max;
    EXPECT_EQ(n, static_cast<int>(c.pieces.size())) << c.text;
  }
}

TEST(StringUtils, CaseTrimReplace) {
  EXPECT_EQ(ToLower("AbC-\xC3\x89"), "abc-\xC3\x89");  // bytes outside ASCII stay
  EXPECT_EQ(ToUpper("aBc1"), "ABC1");
  EXPECT_EQ(ToLowerWide(u"\u00C9T\u00C9 \u0410\u0411 Stra\u00DFe"), u"\u00E9t\u00E9 \u0430\u0431 stra\u00DFe");
  EXPECT_EQ(Trim(" \t\r\n inner text \n\r\t "), "inner text");
  EXPECT_EQ(Trim("\n\t \r"), "");
  EXPECT_EQ(Trim("x"), "x");
  // The search must resume after the inserted text; otherwise replacing "a" by "aa" would keep
  // finding its own output and never end.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("abcabc", "bc", ""), "aa");
  // An empty search text matches nothing, so the input comes back unchanged.
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("", "a", "x"), "");
}

TEST(StringUtils, NormalizeLocaleTag) {
  struct Case {
    const char* text;
    const char* tag;
    const char* language;
  } cases[] = {
      {"en_us", "en-US", "en"}, {"zh-hant-tw", "zh-HANT-TW", "zh"}, {"FR", "fr", "fr"},
      {"", "", ""},             {"__", "", ""},                     {"-de_-at-", "de-AT", "de"},
  };
  for (const auto& c : cases) {
    // The old values must be overwritten even when the text holds no piece at all, as in "" and
    // "__".
    std::string tag = "old", language = "old";
    NormalizeLocaleTag(tag, c.text, language);
    EXPECT_EQ(tag, c.tag) << c.text;
    EXPECT_EQ(language, c.language) << c.text;
  }
}

TEST(StringUtils, HexDump) {
  const char* text = "ABCDEFGHIJ\x01\x7f";
  std::string dump = HexDump(text, std::strlen(text));
  // Offset; groups of four columns, one more blank before the ninth; the
  // missing columns as blanks; then the characters.
  EXPECT_EQ(dump, std::string("00000000  ") + " 41424344" + " 45464748" + "  494A017F" + " " + std::string(8, ' ') +
                      "   " + "ABCDEFGH" + " IJ.." + "\r\n");
  // Seventeen bytes are one more than a line holds, so the second line starts at offset 0x10 and
  // holds a single 7A, the code of 'z'.
  std::string bytes(17, 'z');
  std::string two = HexDump(bytes.data(), bytes.size());
  EXPECT_NE(two.find("\r\n00000010   7A"), std::string::npos) << two;
  EXPECT_EQ(HexDump(nullptr, 4), "");
  EXPECT_EQ(HexDump(text, 0), "");
}

TEST(StringUtils, Base64) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain, std::strlen(c.plain)), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.plain);
  }
  const unsigned char binary[] = {0xFB, 0xFF, 0x00, 0xFE};
  // FB FF 00 fills one group of four characters and uses both "+" and "/"; the single byte left
  // over needs two "=".
  EXPECT_EQ(Base64Encode(binary, sizeof binary), "+/8A/g==");
  // Decoding stops at padding or at a character outside the alphabet.
  auto stopped = Base64Decode("Zm9v!Zm9v");
  EXPECT_EQ(std::string(stopped.begin(), stopped.end()), "foo");
  auto padded = Base64Decode("Zg==Zm9v");
  EXPECT_EQ(std::string(padded.begin(), padded.end()), "f");
  // A token part without padding decodes as the padded standard form.
  EXPECT_EQ(Base64UrlDecode("-_8A_g"), std::string("\xFB\xFF\x00\xFE", 4));
  EXPECT_EQ(Base64UrlDecode("eyJhIjoxfQ"), "{\"a\":1}");
  EXPECT_EQ(Base64UrlDecode("Zm9vYg"), "foob");
}

TEST(StringUtils, NumberText) {
  std::string text;
  EXPECT_TRUE(ValueToString(4242u, text));
  EXPECT_EQ(text, "4242");
  long long v = 0;
  EXPECT_TRUE(StringToValue("-17", v));
  EXPECT_EQ(v, -17);
  // StringToValue reads into a local first and assigns only on success, so a failed parse must
  // leave the 5 alone.
  int unchanged = 5;
  EXPECT_FALSE(StringToValue("abc", unchanged));
  EXPECT_FALSE(StringToValue("", unchanged));
  EXPECT_EQ(unchanged, 5);
}

TEST(StringUtils, Conversions) {
  // The last character lies above U+FFFF: four bytes in UTF-8, a surrogate pair in UTF-16.
  EXPECT_EQ(Utf8ToWideString("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00e9\U0001F600");
  EXPECT_EQ(WideToUtf8String(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToWideFromCString(nullptr), u"");
  EXPECT_EQ(WideFromCString(nullptr), u"");
  // The explicit lengths keep the zero in the middle, which a conversion stopping at a terminator
  // would lose.
  EXPECT_EQ(Utf8ToWideString(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  // Invalid input is replaced, never dropped silently into a crash.
  EXPECT_EQ(Utf8ToWideString("a\xFF"), u"a\uFFFD");
  EXPECT_EQ(WideToUtf8String(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");

  // Room for three units and the terminating zero. The later copy of "x" must end right after it,
  // or the "c" of the first copy could still show.
  char16_t buffer[4];
  EXPECT_EQ(WideCopy(buffer, 4, u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(WideCopy(buffer, 4, u"x"), 1u);
  EXPECT_EQ(std::u16string(buffer), u"x");
  EXPECT_EQ(WideCopy(nullptr, 4, u"x"), 0u);
}

}  // namespace
