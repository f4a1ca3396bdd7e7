#pragma once

// Which locales and user ids may name the consent files of the data folder,
// shared by every reader and writer of those files. No state; any thread.

#include <string>

namespace Tessaron::QELDesktopSDK {

// A locale is letters, digits, "-" and "_", at most 35 characters; any
// other text (also "") is used as "en" wherever it names a file or a path.
bool IsValidConsentLocale(const std::string& locale);
// The locale itself when valid, else "en".
std::string SafeConsentLocale(const std::string& locale);
// A user id that can name a record file: a plain file name (no separator,
// "..", drive, NUL or control character, at most 128 bytes, not a device
// name, no trailing dot or blank) that cannot be taken for a locale copy.
// "" stands for "UnNamed" and is accepted.
bool IsSafeConsentUserId(const std::string& userId);

// The copy file name of a locale: normalised ("fr_ca" -> "fr-CA"), "en"
// when that is empty, the locale is refused, or it is not shaped like a
// language tag (2-3 letters, then parts of 2-8 letters or digits), so a
// copy name is never a user's record name.
std::string LocaleCopyName(const std::string& locale);

}  // namespace Tessaron::QELDesktopSDK
