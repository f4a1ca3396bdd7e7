#pragma once

// The fetch from the preference web service: consent copy and the user's
// record, through the library's downloader (three tries, proxy fallback).
// The time-out setting is process-wide and read at each fetch; it is only
// replaced by a scoped override (tests). Callable on any thread.

#include <cstdint>
#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// base + "/kirn" + ("/" + locale when non-empty) + ("/" + user id when
// given and non-empty) + "?includeConsentCopy=true". A locale that is not
// letters, digits, "-" and "_" (at most 35) goes in as "en"; characters
// outside the path-segment set are percent-encoded, so an address that
// was valid as it stood is unchanged. Empty when the base is empty.
std::string BuildPreferenceServiceUrl(const std::string& locale, const std::string* userId);

// Escapes what a path segment may not hold; "%" followed by two hex digits
// stays as it is.
std::string EncodePathSegment(const std::string& text);

// Asks the service (the user id and bearer header only with a token),
// saves its copy and record, and gives out the stored preferences (the
// default entries when nothing valid is stored). Without a token the
// answer is saved for "UnNamed" only. Always true.
bool FetchFromCloud(const std::string& locale, const std::string& userId, const std::string& token,
                    JsonValue& preferences);

// Limit of each try's transfer; 10000 ms unless overridden.
std::int64_t PreferenceServiceTimeoutMs();

class ScopedPreferenceServiceTimeout {
 public:
  explicit ScopedPreferenceServiceTimeout(std::int64_t timeoutMs);
  ~ScopedPreferenceServiceTimeout();
  ScopedPreferenceServiceTimeout(const ScopedPreferenceServiceTimeout&) = delete;
  ScopedPreferenceServiceTimeout& operator=(const ScopedPreferenceServiceTimeout&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace Tessaron::QELDesktopSDK
