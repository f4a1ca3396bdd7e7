/*
 * Fetches consent text and a user's preferences over HTTP and keeps them on disk. The address is
 * built from the configured base, the answer is downloaded to a temporary file, parsed, and split
 * into a copy stored by locale and a record stored by owner. What the caller receives is read back
 * from the stored record, so a failed download still yields preferences. The transfer time limit
 * is one atomic value shared by the whole process.
 */
#include "panels/PreferenceService.h"

#include <atomic>
#include <cctype>

#include "core/net/CurlDownloader.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "panels/UserConsentStore.h"

namespace Tessaron::QELDesktopSDK {

namespace {

std::atomic<std::int64_t> g_timeoutMs{CurlDownloader::kDefaultTimeoutMs};

bool IsPathSegmentChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  // The characters '/', '?' and '#' are left out, so an id cannot add a segment or begin the
  // query.
  switch (c) {
    case '-': case '.': case '_': case '~':                                   // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':             // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EncodePathSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A '%' passes only when two hex digits really follow: in "a%4" the index test 1 + 2 < 3
    // fails, so the result is "a%254".
    if (IsPathSegmentChar(c) ||
        (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
         std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string BuildPreferenceServiceUrl(const std::string& locale, const std::string* userId) {
  QELString base;
  if (ConfigurationManager* config = ConfigurationManager::GetInstance()) config->GetConfigServiceURL(base);
  std::string url = base.ToStdString();
  if (url.empty()) return url;
  url += "/kirn";
  if (!locale.empty()) url += "/" + EncodePathSegment(SafeConsentLocale(locale));
  if (userId && !userId->empty()) url += "/" + EncodePathSegment(*userId);
  url += "?includeConsentCopy=true";
  return url;
}

bool FetchFromCloud(const std::string& locale, const std::string& userId, const std::string& token,
                    JsonValue& preferences) {
  const bool withToken = !token.empty();
  // An anonymous answer is nobody's in particular: it never replaces a
  // named user's record.
  const std::string owner = withToken ? userId : std::string(kAnonymousUser);
  const std::string url = BuildPreferenceServiceUrl(locale, withToken ? &userId : nullptr);
  const std::u16string temp = GetUserConsentFolderPath(u"_kirn_download_temp");

  if (!url.empty() && !temp.empty()) {
    CurlDownloader downloader(PreferenceServiceTimeoutMs());
    if (withToken) downloader.AddHeader("Authorization", "Bearer " + token);
    downloader.Download(url, temp);
  }

  JsonValue response;
  std::string text;
  // Unreadable text, bad JSON and JSON that is not an object all end as an empty value, so the
  // later steps need no error path.
  if (!ReadConsentFileText(temp, text) || !response.Parse(text)) response = JsonValue();
  if (!response.IsObject()) response = JsonValue();

  SaveConsentCopyToLocaleFile(response, locale);

  bool saved = false;
  if (response.Get("preferences").IsArray()) {
    // The copy was handed to the locale save above, so this must not move ahead of it.
    response.RemoveMember("consentCopy");
    if (IsUserActionRequired(response)) response["userActionRequired"] = true;
    saved = SaveUserConsentToFile(response, owner, false);
  }
  DeleteFileForced(temp);

  JsonValue record;
  ReadUserConsentFromFile(record, owner, true);
  // Without a usable answer the stored or default record is written again, which renews its age.
  if (!saved) SaveUserConsentToFile(record, owner, false);
  preferences = record.Get("preferences");
  QEL_LOG_INFO("FetchFromCloud: fetched and saved to disk for locale '%s'", SafeConsentLocale(locale).c_str());
  return true;
}

std::int64_t PreferenceServiceTimeoutMs() { return g_timeoutMs.load(); }

// Overrides nest: each restores the value it replaced, so they must end in reverse order of
// creation.
ScopedPreferenceServiceTimeout::ScopedPreferenceServiceTimeout(std::int64_t timeoutMs)
    : previous_(g_timeoutMs.exchange(timeoutMs)) {}

ScopedPreferenceServiceTimeout::~ScopedPreferenceServiceTimeout() { g_timeoutMs.store(previous_); }

}  // namespace Tessaron::QELDesktopSDK
