#pragma once

// The built-in consent texts: the archive resource "UCDC_DEFCOPY,110" with
// one copy per locale, extracted to a private temporary folder, and the
// English copy compiled in for when no entry can be read. No shared state:
// the extraction folder is the caller's, named after its process and
// thread. Callable on any thread; nothing throws out of these.

#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

inline constexpr const char* kDefaultCopyResource = "UCDC_DEFCOPY,110";

// Extracts the archive into `folder` when it is empty, then GetDefaultCopy.
void GetDefaultCopyForLocale(std::u16string& folder, JsonValue& copy, const std::string& locale);
// Deletes the folder tree and empties the string.
void RemoveDefaultCopyFolder(std::u16string& folder);
// Makes a fresh folder readable by this user only ("qelloc_<pid>_<tid>" in
// the temporary folder, or a numbered variant when that name is taken and
// cannot be removed) and extracts the archive into it. Does nothing when
// `folder` is set; leaves it "" when no fresh folder could be made.
const std::u16string& ExtractDefaultCopies(std::u16string& folder);
// The entry for the locale, else the built-in English copy, with the
// default rule applied. True when the copy that was read parsed.
bool GetDefaultCopy(const std::u16string& folder, JsonValue& copy, const std::string& locale);
// The first existing file of <full tag>.json, <language>.json, en.json in
// the folder, else the en.json path.
std::u16string FindDefaultCopyFile(const std::u16string& folder, const std::string& locale);
// The built-in English copy as JSON text.
const std::string& BuiltInEnglishConsentCopy();
// Marks the first consent read-only and ticked where the copy does not say
// otherwise; false when disabled or nothing was set.
bool ApplyDefaultConsentRule(JsonValue& copy, bool enabled);
// The "copies" entry with "order" 1, else the first entry; null when none.
JsonValue* FindFirstConsentCopy(JsonValue& copy);
bool SetBoolKeyIfAbsent(JsonValue& object, const char* key, bool value);
// Fills texts the copy lacks (or holds as the wrong type) from the locale's
// default copy and sets its "locale"; true when it filled.
bool FillMissingCopyKeys(JsonValue& copy, const std::string& locale);

}  // namespace Tessaron::QELDesktopSDK
