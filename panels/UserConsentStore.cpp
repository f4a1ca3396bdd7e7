/*
 * Keeps consent data in JSON files: one record per user and one consent text per locale, each with
 * a second copy in an alternate folder. The path helpers return an empty path when there is no
 * folder or the user id is refused, and the read and write helpers treat that as failure. Saving
 * writes the main file, whose outcome alone decides the result, and then the alternate one with
 * restricted access; the record readers look only at the main folder. The functions at the end
 * work on JSON in memory, so a caller must save what SetOptedIn changes.
 */
#include "panels/UserConsentStore.h"

#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// DefaultConsentRecord walks this list with a fixed bound of 3 and keeps its order, so change the
// two together.
constexpr const char* kConsentIds[] = {"VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP",
                                       "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP", "VORN_PUD_GO_TO_MARKET_DESKTOP"};
// Owner and the machine's service accounts (LocalSystem, LocalService,
// NetworkService) only.
constexpr char16_t kPrivateFileAccess[] = u"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;LS)(A;;FA;;;NS)";

// The result of the folder lookup is not checked here; a folder left empty is what tells InFolder
// that there is no place to store.
std::u16string ConsentFolder(bool alternate) {
  std::u16string folder;
  if (alternate) {
    GetAlternateConsentFolder(folder);
  } else {
    GetSdkDataFolder(folder, u"UserConsent");
  }
  return folder;
}

std::u16string InFolder(const std::u16string& folder, const std::u16string& name) {
  // Without this check the bare name would become a relative path and the file would land in the
  // current directory.
  if (folder.empty()) return std::u16string();
  // An empty name asks for the folder itself, which the public folder functions pass through to
  // their callers.
  if (name.empty()) return folder;
  std::u16string out;
  PathAppend(folder, out, name);
  return out;
}

std::u16string RecordPath(const std::string& userId, bool alternate) {
  // The id becomes part of a file name, so it is checked before any path is built. An id "u1"
  // gives "u1.json"; an empty id that passes the check shares the anonymous user's record.
  if (!IsSafeConsentUserId(userId)) return std::u16string();
  const std::string name = userId.empty() ? std::string(kAnonymousUser) : userId;
  return InFolder(ConsentFolder(alternate), Utf8ToWideString(name + ".json"));
}

std::u16string CopyPath(const std::string& locale, bool alternate) {
  std::u16string name;
  ReplaceExtension(Utf8ToWideString(LocaleCopyName(locale)), name, u".json");
  return InFolder(ConsentFolder(alternate), name);
}

std::string ErrorText() { return FormatErrorText(0xFFFFFFFF); }

}  // namespace

std::u16string GetUserInfoFilePath() {
  std::u16string path;
  GetSdkDataFolder(path, u"ui.json");
  return path;
}

std::u16string GetUserConsentFolderPath(const std::u16string& name) { return InFolder(ConsentFolder(false), name); }
std::u16string GetUserConsentFilePath(const std::string& userId) { return RecordPath(userId, false); }
std::u16string GetLocaleCopyFilePath(const std::string& locale) { return CopyPath(locale, false); }
std::u16string GetAlternateUserConsentFolderPath(const std::u16string& name) {
  return InFolder(ConsentFolder(true), name);
}
std::u16string GetAlternateUserConsentFilePath(const std::string& userId) { return RecordPath(userId, true); }
std::u16string GetAlternateLocaleCopyFilePath(const std::string& locale) { return CopyPath(locale, true); }

bool ReadConsentFileText(const std::u16string& path, std::string& out) {
  out.clear();
  // The output was cleared first, so a missing file, a directory or an empty path leaves no text
  // from an earlier read.
  if (path.empty() || !FileExists(path) || IsDirectory(path)) return false;
  // Checked before reading so that an oversized file is never loaded on the strength of its name
  // alone.
  if (GetPathSize(path) > kMaxConsentFileBytes) {
    QEL_LOG_WARN("UserConsentCacheManager: ignoring oversized file %s", WideToUtf8String(path).c_str());
    return false;
  }
  if (!ReadTextFileUtf8(path, out)) return false;
  if (out.size() > kMaxConsentFileBytes) {  // grew while being read
    out.clear();
    return false;
  }
  return true;
}

bool WriteConsentFile(const std::u16string& path, const JsonValue& value, bool privateFile) {
  if (path.empty()) {
    // No system call has failed yet, so an error code is set here for callers that look at the
    // last error.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const std::string text = value.ToStdString(true);
  if (!privateFile) return WriteStringToFile(path, text, u"", nullptr);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The system allocates the descriptor, and it has to stay alive until the write is done;
  // LocalFree releases it below. If the conversion fails, nothing is written, rather than writing
  // the file with default access.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFileAccess, SDDL_REVISION_1, &sd, nullptr))
    return false;
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  const bool ok = WriteStringToFile(path, text, u"", nullptr, &sa);
  // LocalFree may change the last error, so the code left by the write is kept across it for the
  // caller.
  const DWORD error = GetLastError();
  LocalFree(sd);
  SetLastError(error);
  return ok;
}

std::string GetUserIdFromUserInfo(const std::u16string& path) {
  std::string text;
  JsonValue info;
  // A missing file, broken JSON and an id that is not a string all give an empty id, which the
  // record paths map to the anonymous user.
  if (!ReadConsentFileText(path, text) || !info.Parse(text)) return std::string();
  const JsonValue& id = info.Get("user_id");
  return id.IsString() ? id.AsStdString() : std::string();
}

JsonValue DefaultConsentRecord() {
  JsonValue record;
  record.SetEmptyObject();
  JsonValue& preferences = record["preferences"];
  for (int i = 0; i < 3; ++i) {
    JsonValue entry;
    entry.SetEmptyObject();
    entry["consentId"] = kConsentIds[i];
    // Null means that no choice has been made yet, which differs from false; IsUserActionRequired
    // looks for exactly this.
    entry["optIn"] = JsonValue();
    preferences[i] = entry;
  }
  record["userActionRequired"] = true;
  return record;
}

// The result says whether a usable record came from disk. With fallback set, the record is filled
// with defaults but the result is still false, so a caller must not read false as an empty record.
bool ReadUserConsentFromFile(JsonValue& record, const std::string& userId, bool fallback) {
  record = JsonValue();
  std::string text;
  const std::u16string path = GetUserConsentFilePath(userId);
  // A failed parse resets the record, so no half-read content reaches the checks below.
  if (ReadConsentFileText(path, text) && !text.empty() && !record.Parse(text)) record = JsonValue();
  const JsonValue& preferences = record.Get("preferences");
  // An object with an empty or missing preferences list counts as unusable, just like no file at
  // all.
  if (record.IsObject() && preferences.IsArray() && preferences.Size() > 0) return true;
  record = JsonValue();
  if (fallback) {
    QEL_LOG_WARN("ReadUserConsentFromFile: falling back to default consent");
    record = DefaultConsentRecord();
  }
  return false;
}

// Age is taken from the file's modification time, not from lastUpdated inside the record. With the
// default of 24 hours the limit is 86400 seconds: a file exactly that old is still read, one
// second more makes it stale. A write time of 0 also counts as stale. No defaults are filled in,
// so failure leaves a null record.
bool ReadFreshConsentFromDisk(JsonValue& record, const std::string& userId) {
  ConfigurationManager* config = ConfigurationManager::GetInstance();
  const std::int64_t hours =
      config ? config->GetInt("userPrefUpdateIntervalHour", ConfigScope::Global, false, 24) : 24;
  const std::u16string path = GetUserConsentFilePath(userId);
  const std::uint64_t written = path.empty() ? 0 : FileTimeToUnixSeconds(GetFileModificationTime(path));
  const std::int64_t now = GetTimeNow(TimeUnit::Seconds);
  if (written > 0 && now - static_cast<std::int64_t>(written) <= hours * 3600)
    return ReadUserConsentFromFile(record, userId, false);
  QEL_LOG_INFO("ReadFreshConsentFromDisk: consent stale for user '%s'", userId.c_str());
  record = JsonValue();
  return false;
}

// Adds members to the caller's record before writing, and they remain there even if the write
// fails.
bool SaveUserConsentToFile(JsonValue& record, const std::string& userId, bool stamp) {
  const std::u16string path = GetUserConsentFilePath(userId);
  if (path.empty() || !record.IsObject()) {
    QEL_LOG_ERROR("SaveUserConsentToFile: Cannot write user consent for this user id - not a valid record name");
    return false;
  }
  // An existing userId is kept as it is, even if it differs from the argument that chose the file.
  if (!record.HasMember("userId")) record["userId"] = userId;
  if (stamp && !userId.empty() && userId != kAnonymousUser)
    record["lastUpdated"] = GetTimeNow(TimeUnit::Milliseconds);
  const std::string shown = WideToUtf8String(path);
  // The log gets the redacted text, while the file gets the full record.
  const std::string data = RedactJsonText(record.ToStdString(false));
  const bool ok = WriteConsentFile(path, record, false);
  if (ok) {
    QEL_LOG_INFO("SaveUserConsentToFile: Wrote user consent to %s. data=%s", shown.c_str(), data.c_str());
  } else {
    const std::string error = ErrorText();
    QEL_LOG_ERROR("SaveUserConsentToFile: Cannot write user consent to %s - %s. data=%s", shown.c_str(),
                  error.c_str(), data.c_str());
  }
  // The alternate copy is tried even when the main write failed. Its own failure is only logged
  // and does not change the result.
  const std::u16string mirror = GetAlternateUserConsentFilePath(userId);
  if (!mirror.empty() && !WriteConsentFile(mirror, record, true)) {
    const std::string error = ErrorText();
    QEL_LOG_WARN("SaveUserConsentToFile: Cannot write alternate %s - %s", WideToUtf8String(mirror).c_str(),
                 error.c_str());
  }
  return ok;
}

// Returns 7 only when the main file could not be written. A response without a usable copy gives 0
// and leaves the cached file alone, so 0 does not prove that something was saved.
int SaveConsentCopyToLocaleFile(const JsonValue& response, const std::string& locale) {
  if (!response.HasMember("consentCopy")) {
    const std::string data = RedactJsonText(response.ToStdString(false));
    QEL_LOG_INFO("SaveConsentCopyToLocaleFile: consentCopy not present in response. data=%s", data.c_str());
    return 0;
  }
  const JsonValue& copy = response.Get("consentCopy");
  if (!copy.IsObject()) {
    // Not a copy at all: the cached copy is better than this.
    QEL_LOG_WARN("SaveConsentCopyToLocaleFile: consentCopy is not an object, not saved");
    return 0;
  }
  std::string name = locale;
  // The locale is settled in order: the argument, then the copy's own locale if it is a string,
  // then "en".
  if (name.empty()) name = copy.Get("locale").IsString() ? copy.Get("locale").AsStdString() : std::string();
  if (name.empty()) name = "en";
  const std::u16string path = GetLocaleCopyFilePath(name);
  const std::string shown = WideToUtf8String(path);
  const std::string data = RedactJsonText(copy.ToStdString(false));
  if (!WriteConsentFile(path, copy, false)) {
    const std::string error = ErrorText();
    QEL_LOG_ERROR("SaveConsentCopyToLocaleFile: failed: path=%s locale=%s - %s data=%s", shown.c_str(), name.c_str(),
                  error.c_str(), data.c_str());
    return 7;
  }
  QEL_LOG_INFO("SaveConsentCopyToLocaleFile: saved locale %s to %s. data=%s", name.c_str(), shown.c_str(),
               data.c_str());
  // Reached only after the main file was written, unlike the mirror of a user record; the outcome
  // of this write is ignored.
  const std::u16string mirror = GetAlternateLocaleCopyFilePath(name);
  if (!mirror.empty()) WriteConsentFile(mirror, copy, true);
  return 0;
}

int FindConsentIndex(const JsonValue& preferences, const std::string& consentId, int hint) {
  const int size = preferences.IsArray() ? static_cast<int>(preferences.Size()) : 0;
  const bool hintInRange = hint >= 0 && hint < size;
  // The id "-" means that the entry is addressed by position alone, so the hint is the answer or
  // there is none.
  if (consentId == "-") return hintInRange ? hint : -1;
  if (consentId.empty()) return -1;
  auto matches = [&](int i) {
    const JsonValue& id = preferences.At(i).Get("consentId");
    return id.IsString() && id.TextRef() == consentId;
  };
  // The hinted position is tried first, so it wins over an earlier duplicate. With ids A, B,
  // looking for B with hint 0 misses here and the scan below returns 1.
  if (hintInRange && matches(hint)) return hint;
  for (int i = 0; i < size; ++i)
    if (matches(i)) return i;
  return -1;
}

bool SetOptedIn(JsonValue& stored, const JsonValue& update) {
  const JsonValue& list = update.Get("preferences");
  const int n = list.IsArray() ? static_cast<int>(list.Size()) : 0;
  const bool hasAll = update.HasMember("OptIN");
  // Without entries only an explicit "OptIN" says what every consent becomes.
  if (n == 0 && !hasAll) return false;
  const bool allValue = update.Get("OptIN").AsBool();
  const int storedSize = stored.IsArray() ? static_cast<int>(stored.Size()) : 0;
  // Entries in the update take precedence over "OptIN". Without them the loop runs over the stored
  // list: {"OptIN": false} against three stored consents makes three rounds, each with id "-" and
  // its own position, and sets all three to false.
  const int count = n > 0 ? n : storedSize;
  if (count == 0) return false;
  bool changed = false;
  for (int i = 0; i < count; ++i) {
    const JsonValue& entry = n > 0 ? list.At(i) : JsonValue::SharedNull();
    std::string id = "-";
    // An id that is not a string becomes empty, which FindConsentIndex refuses, so the entry is
    // skipped instead of being matched by position.
    if (n > 0) id = entry.Get("consentId").IsString() ? entry.Get("consentId").AsStdString() : std::string();
    const int index = FindConsentIndex(stored, id, i);
    if (index < 0) {
      const std::string shown = RedactJsonText(entry.ToStdString(false));
      QEL_LOG_WARN("UserConsentCacheManager:SetOptedIn: skipping consent entry is invalid: %s", shown.c_str());
      continue;
    }
    const bool value = n > 0 ? entry.Get("optIn").AsBool() : allValue;
    JsonValue& target = stored[index];
    if (!target.IsObject()) continue;  // an entry that is not an object holds no choice
    const JsonValue& current = target.Get("optIn");
    // An undecided or malformed value is written even when the new choice is false, so a first
    // refusal counts as a change.
    if (current.Type() == JsonType::Null || !current.IsBool() || current.AsBool() != value) {
      target["optIn"] = value;
      changed = true;
    }
  }
  if (changed) {
    const std::string shown = stored.ToStdString(true);
    QEL_LOG_INFO("UserConsentCommon:SetOptedIn: Opt-in updated:\n%s", shown.c_str());
  }
  return changed;
}

// A null record needs an answer, as does a set flag or an undecided entry. SetOptedIn touches only
// the preferences, so recording every choice does not clear the flag. Any other record without a
// preferences list gives false.
bool IsUserActionRequired(const JsonValue& record) {
  if (record.Type() == JsonType::Null) return true;
  if (record.Get("userActionRequired").IsBool() && record.Get("userActionRequired").AsBool()) return true;
  const JsonValue& preferences = record.Get("preferences");
  const int size = preferences.IsArray() ? static_cast<int>(preferences.Size()) : 0;
  for (int i = 0; i < size; ++i) {
    const JsonValue& entry = preferences.At(i);
    // An entry lacking optIn altogether is not counted as undecided; the member has to be present
    // and null.
    if (entry.HasMember("optIn") && entry.Get("optIn").Type() == JsonType::Null) return true;
  }
  return false;
}

}  // namespace Tessaron::QELDesktopSDK
