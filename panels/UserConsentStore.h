#pragma once

// The consent store: per user a record of consent choices, per locale the
// consent texts, as JSON files in the data folder's "UserConsent" folder,
// each mirrored in the alternate data folder. No lock: one consent flow at a
// time calls these, and every file is replaced atomically, so a reader sees
// the old content or the new, never none. Callable on any thread; nothing
// throws out of them.

#include <cstddef>
#include <string>

#include "core/runtime/ConsentFileNames.h"
#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

inline constexpr const char* kAnonymousUser = "UnNamed";
// Larger record, copy or service files are treated as unreadable.
inline constexpr std::size_t kMaxConsentFileBytes = 8u * 1024 * 1024;

// Paths; "" when the folder is unknown or the name is refused.
std::u16string GetUserInfoFilePath();
std::u16string GetUserConsentFolderPath(const std::u16string& name);
std::u16string GetUserConsentFilePath(const std::string& userId);
std::u16string GetLocaleCopyFilePath(const std::string& locale);
std::u16string GetAlternateUserConsentFolderPath(const std::u16string& name);
std::u16string GetAlternateUserConsentFilePath(const std::string& userId);
std::u16string GetAlternateLocaleCopyFilePath(const std::string& locale);

// A consent file's text: false (and "") when missing, a folder, larger than
// kMaxConsentFileBytes or unreadable. A byte-order mark is skipped and
// UTF-16 text converted.
bool ReadConsentFileText(const std::u16string& path, std::string& out);
// Writes `value` indented by four, atomically; `privateFile` makes a new
// file readable and writable by its owner and the machine's service
// accounts only. False when it could not be written.
bool WriteConsentFile(const std::u16string& path, const JsonValue& value, bool privateFile);

// "user_id" of the parsed file, "" when missing.
std::string GetUserIdFromUserInfo(const std::u16string& path);

// The default record: the three consents undecided, "userActionRequired" true.
JsonValue DefaultConsentRecord();

// True for a valid record (parses, "preferences" has an entry). With
// fallback the default record is given out when there is none.
bool ReadUserConsentFromFile(JsonValue& record, const std::string& userId, bool fallback);
// The record when its file was written within "userPrefUpdateIntervalHour"
// hours (24 by default and for 0 or less).
bool ReadFreshConsentFromDisk(JsonValue& record, const std::string& userId);
// Completes the record ("userId"; "lastUpdated" for a named user when
// stamp is set), writes it and its mirror; the result is the data folder's.
// A refused user id writes nothing and gives false.
bool SaveUserConsentToFile(JsonValue& record, const std::string& userId, bool stamp);
// Writes the response's "consentCopy" to the locale's copy files: 0 written
// or nothing to write (also a "consentCopy" that is not an object), 7 the
// write failed.
int SaveConsentCopyToLocaleFile(const JsonValue& response, const std::string& locale);

// Index of the entry with that "consentId" (the hint tried first) or -1;
// "-" takes the hint itself when it indexes the array. Every answer other
// than -1 indexes the array.
int FindConsentIndex(const JsonValue& preferences, const std::string& consentId, int hint);
// Applies an update ({"preferences": [...]} and/or {"OptIN": bool}) to the
// stored array; true when something changed.
bool SetOptedIn(JsonValue& stored, const JsonValue& update);
bool IsUserActionRequired(const JsonValue& record);

}  // namespace Tessaron::QELDesktopSDK
