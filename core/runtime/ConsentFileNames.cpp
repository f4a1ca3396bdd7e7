/*
 * Decides by text alone, without touching the disk, which locales and user ids may become file
 * names. Locale copies and user records share one set of names, so the tag-shape test is used from
 * both sides: a user id shaped like a language tag is refused, and a locale without that shape
 * falls back to "en". Thus "fr_ca" names a copy and "u-1234567" a record, never the reverse.
 */
#include "core/runtime/ConsentFileNames.h"

#include <array>
#include <cctype>
#include <vector>

#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr std::size_t kMaxLocaleChars = 35;
constexpr std::size_t kMaxUserIdBytes = 128;

// Looks like a locale tag ("en", "fr-CA", "zh_hant_tw") in any case, so a
// record of that name could be taken for, or replace, a locale copy.
bool LooksLikeLocaleTag(const std::string& name) {
  std::vector<std::string> parts;
  SplitString(parts, name, "-_", -1);
  if (parts.empty()) return false;
  auto alpha = [](const std::string& s) {
    for (unsigned char c : s)
      if (!std::isalpha(c)) return false;
    return true;
  };
  if (parts[0].size() < 2 || parts[0].size() > 3 || !alpha(parts[0])) return false;
  // Empty parts do not reach this loop, so "fr__ca" is judged as "fr" and "ca" and passes.
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].size() < 2 || parts[i].size() > 8) return false;
    for (unsigned char c : parts[i])
      if (!std::isalnum(c)) return false;
  }
  return true;
}

bool IsDeviceName(const std::string& name) {
  // Device names count whatever follows the first dot: "com1.txt" gives the stem "COM1" and is
  // refused. Without a dot the whole name is the stem.
  std::string stem = ToUpper(name.substr(0, name.find('.')));
  static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (const char* d : plain)
    if (stem == d) return true;
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

bool IsValidConsentLocale(const std::string& locale) {
  if (locale.empty() || locale.size() > kMaxLocaleChars) return false;
  for (unsigned char c : locale)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::string SafeConsentLocale(const std::string& locale) {
  return IsValidConsentLocale(locale) ? locale : std::string("en");
}

bool IsSafeConsentUserId(const std::string& userId) {
  if (userId.empty()) return true;
  if (userId.size() > kMaxUserIdBytes) return false;
  for (unsigned char c : userId)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  if (userId.find("..") != std::string::npos || userId == ".") return false;
  // Windows drops trailing dots and blanks from file names, so "name." would open the record of
  // "name".
  if (userId.back() == '.' || userId.back() == ' ') return false;
  if (IsDeviceName(userId)) return false;
  return !LooksLikeLocaleTag(userId);
}

std::string LocaleCopyName(const std::string& locale) {
  // Only a tag-shaped name may name a copy, so no locale ("UnNamed",
  // "u1234567") can replace a user's record.
  if (!IsValidConsentLocale(locale) || !LooksLikeLocaleTag(locale)) return "en";
  std::string tag, language;
  NormalizeLocaleTag(tag, locale, language);
  return tag.empty() ? std::string("en") : tag;
}

}  // namespace Tessaron::QELDesktopSDK
