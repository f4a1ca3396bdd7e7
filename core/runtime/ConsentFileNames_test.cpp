/*
 * Pins down the naming rules with tables of sample names. One row checks the same text as locale
 * and as user id, which shows where the two rules differ, and the second test follows a locale to
 * its copy name.
 */
#include "core/runtime/ConsentFileNames.h"

#include <gtest/gtest.h>

namespace Tessaron::QELDesktopSDK {
namespace {

TEST(ConsentNames, LocalesAndUserIdsThatMayNameFiles) {
  struct Case {
    const char* text;
    bool locale;
    bool user;
  } cases[] = {
      {"en", true, false},        {"fr_ca", true, false},       {"zh-Hant-TW", true, false},
      {"EN", true, false},        {"u-1234567", true, true},    {"5A2B9C1D4E@example", false, true},
      {"UnNamed", true, true},    {"", false, true},            {"..\\..\\x", false, false},
      {"../x", false, false},     {"a/b", false, false},        {"C:x", false, false},
      {"a..b", false, false},     {"con", true, false},         {"COM1.txt", false, false},
      {"name.", false, false},    {"name ", false, false},      {"tab\there", false, false},
      {"_kirn_download_temp", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidConsentLocale(c.text), c.locale) << "locale '" << c.text << "'";
    EXPECT_EQ(IsSafeConsentUserId(c.text), c.user) << "user '" << c.text << "'";
  }
  // The length limits are tested in pairs, at the limit and one past it: 35 and 36 for locales,
  // 128 and 129 for user ids.
  EXPECT_FALSE(IsValidConsentLocale(std::string(36, 'a')));
  EXPECT_TRUE(IsValidConsentLocale(std::string(35, 'a')));
  EXPECT_TRUE(IsSafeConsentUserId(std::string(128, 'u')));
  EXPECT_FALSE(IsSafeConsentUserId(std::string(129, 'u')));
  // The explicit length of 8 keeps the embedded NUL and the text after it; without it the string
  // would end at "nul".
  EXPECT_FALSE(IsSafeConsentUserId(std::string("nul\0byte", 8)));
}

TEST(ConsentNames, CopyNamesAreNormalisedLanguageTags) {
  struct Case {
    const char* locale;
    const char* name;
  } cases[] = {{"fr_ca", "fr-CA"},        {"fr-BE", "fr-BE"}, {"", "en"},       {"EN_us", "en-US"},
               {"zh_hant_tw", "zh-HANT-TW"}, {"..\\x", "en"},  {"UnNamed", "en"}, {"u1234567", "en"},
               {"x", "en"},               {"xx", "xx"},       {"fr__ca", "fr-CA"}};
  // "u1234567" gives "en" because its first part has eight characters, more than the three a
  // language may have.
  for (const Case& c : cases) EXPECT_EQ(LocaleCopyName(c.locale), c.name) << c.locale;
  EXPECT_EQ(SafeConsentLocale("fr_ca"), "fr_ca");
  EXPECT_EQ(SafeConsentLocale("fr/ca"), "en");
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
