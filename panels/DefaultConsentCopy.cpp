/*
 * Finds the consent texts for a locale and completes copies that lack some of them. A zip archive
 * from the module's resources is unpacked into a private temporary folder, the entry that fits the
 * locale is parsed, and the compiled-in English text stands in when that fails. The first consent
 * is then marked read-only and ticked, unless the configuration or the copy says otherwise. The
 * caller's folder string ties the calls together: an empty one starts an extraction, a set one is
 * reused, and RemoveDefaultCopyFolder has to end the cycle. FillMissingCopyKeys runs that cycle
 * itself and takes over just the keys that are missing.
 */
#include "panels/DefaultConsentCopy.h"

#include <cstdint>
#include <vector>

#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ResourceLoader.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "panels/CUnzipper.h"
#include "panels/UserConsentStore.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Used in the log text alone; it does not choose the module that the resource is loaded from.
constexpr const char* kModuleName = "QelSDKUI.dll";
// Numbered variants tried when the folder name is taken by someone else.
constexpr int kFolderNameTries = 16;
// The order here is the order in which FillMissingCopyKeys logs missing keys. "copies" is absent
// because it is an array and is tested by another rule.
constexpr const char* kCopyTextKeys[] = {"title", "subtitle", "richText", "okButtonText", "selectAllText"};

// In a raw string the backslashes before the inner quotes stay in the text, where they are JSON
// escapes. "enabled" and "prechecked" are left out because ApplyDefaultConsentRule adds them after
// parsing.
const char kEnglishCopy[] = R"({
    "title": "Privacy Settings",
    "subtitle": "We care about your privacy",
    "richText": "<p>The usage data we collect helps us understand how our products are used and what we could improve.<br><br>You can manage your privacy settings here or at any time in your profile. Learn more about our <a href=\"https://privacy.example.invalid/analytics-programs\" target=\"_blank\">analytics programs</a> and read our <a href=\"https://privacy.example.invalid/privacy-statement\" target=\"_blank\">privacy statement</a>.</p>",
    "selectAllText": "Select all",
    "okButtonText": "OK",
    "locale": "en",
    "copies": [
        {
            "consentId": "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP",
            "consentName": "Required data collection",
            "consentText": "Allows us to provide and optimize services and features, detect fraud, generate aggregated statistics, and support internal operations.",
            "order": 1
        },
        {
            "consentId": "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP",
            "consentName": "Help develop new products and services",
            "consentText": "Allows us to develop new offerings based on your individual usage data.",
            "order": 2
        },
        {
            "consentId": "VORN_PUD_GO_TO_MARKET_DESKTOP",
            "consentName": "Personalize our offers",
            "consentText": "Allows us to create personalized offers and promotional content for you based on your individual usage data.",
            "order": 3
        }
    ]
})";

// The folder is this user's alone, so no other account can plant entries
// that would reach the consent page.
bool MakePrivateFolder(const std::u16string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The P keeps the temporary folder's own entries from being inherited, and the single entry
  // grants full access to the owner.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr))
    return false;
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  // The descriptor is applied as the folder is created, so there is no moment with wider access.
  // The call fails when the name exists, so true means that this call made the folder. sa points
  // into sd, which therefore can be freed only afterwards.
  const bool ok = CreateDirectoryW(path.c_str(), &sa) != FALSE;
  LocalFree(sd);
  return ok;
}

std::u16string FreshPrivateFolder() {
  std::u16string temp;
  if (!GetTempFolder(temp)) return std::u16string();
  CreateFolder(temp);
  // Process and thread id keep callers that run at the same time on different names.
  const std::string base = "qelloc_" + std::to_string(GetCurrentProcessIdValue()) + "_" +
                           std::to_string(GetCurrentThreadIdValue());
  // Tries the plain name first and then _1 to _15, which makes 16 names in all.
  for (int i = 0; i < kFolderNameTries; ++i) {
    std::u16string path;
    PathAppend(temp, path, Utf8ToWideString(i == 0 ? base : base + "_" + std::to_string(i)));
    // A stale folder of an earlier run is ours to remove; one we cannot
    // remove is someone else's and is never used.
    if (IsDirectory(path)) {
      DeleteFolderTree(path);
    } else if (FileExists(path)) {
      DeleteFileForced(path);
    }
    // The results of the deletions above are not needed: if something still has the name, creation
    // fails and the loop moves on to the next one.
    if (MakePrivateFolder(path)) return path;
  }
  return std::u16string();
}

bool IsMissingValue(const char* key, const JsonValue& v) {
  if (v.Type() == JsonType::Null) return true;
  // The std::string makes this a comparison of text; two char pointers would be compared by
  // address. An empty list counts as missing, as does an empty text below.
  if (std::string(key) == "copies") return !v.IsArray() || v.Size() == 0;
  return !v.IsString() || v.TextRef().empty();
}

}  // namespace

const std::string& BuiltInEnglishConsentCopy() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const std::string* text = new std::string(kEnglishCopy);
  return *text;
}

const std::u16string& ExtractDefaultCopies(std::u16string& folder) {
  if (!folder.empty()) return folder;
  std::vector<std::uint8_t> bytes;
  // An empty resource is logged but does not end the call. The extraction then yields no entries,
  // and GetDefaultCopy falls back to the English text.
  if (LoadModuleResource(bytes, "", kDefaultCopyResource) == 0)
    QEL_LOG_ERROR("UCDC_DEFCOPY,110 resource not found in %s", kModuleName);
  folder = FreshPrivateFolder();
  if (folder.empty()) {
    QEL_LOG_ERROR("ExtractDefaultCopies: cannot make a private extraction folder - %s",
                  FormatErrorText(0xFFFFFFFF).c_str());
    return folder;
  }
  std::u16string name, archive;
  PathAppend(folder, name, Utf8ToWideString(kDefaultCopyResource));
  archive = name + u".zip";
  WriteFileAtomic(archive, bytes.data(), static_cast<std::int64_t>(bytes.size()), 0, nullptr, nullptr);
  {
    // The inner block ends the unzipper's life before the archive is deleted, since Windows does
    // not normally delete a file that is still open. After a failed extraction the folder stays
    // set, so the caller still has to remove it.
    CUnzipper unzipper(archive);
    if (!unzipper.UnzipTo(folder)) {
      const std::string error = FormatErrorText(0xFFFFFFFF);
      QEL_LOG_ERROR("Cannot extract %ss to %s - %s", WideToUtf8String(archive).c_str(),
                    WideToUtf8String(folder).c_str(), error.c_str());
    }
  }
  DeleteFileForced(archive);
  return folder;
}

void RemoveDefaultCopyFolder(std::u16string& folder) {
  if (!folder.empty()) DeleteFolderTree(folder);
  folder.clear();
  folder.shrink_to_fit();
}

std::u16string FindDefaultCopyFile(const std::u16string& folder, const std::string& locale) {
  std::string tag, language;
  // A locale that is not valid leaves both names empty, so its text never becomes part of a path
  // and the result is en.json.
  if (IsValidConsentLocale(locale)) NormalizeLocaleTag(tag, locale, language);
  std::u16string english;
  PathAppend(folder, english, u"en.json");
  // "fr_ca" becomes fr-CA and finds fr-CA.json. "fr-BE" has no file of its own, so the language
  // part finds fr.json.
  for (const std::string& candidate : {tag, language}) {
    if (candidate.empty()) continue;
    std::u16string path;
    PathAppend(folder, path, Utf8ToWideString(candidate + ".json"));
    if (FileExists(path) && !IsDirectory(path)) return path;
  }
  // Not checked for existence; a missing en.json shows up as a failed read in GetDefaultCopy.
  return english;
}

bool GetDefaultCopy(const std::u16string& folder, JsonValue& copy, const std::string& locale) {
  copy = JsonValue();
  std::string text;
  // Without a folder there is nothing of ours to read: never a relative path.
  bool parsed = !folder.empty() && ReadConsentFileText(FindDefaultCopyFile(folder, locale), text) &&
                copy.Parse(text) && copy.IsObject();
  if (!parsed) {
    QEL_LOG_WARN("GetDefaultCopy: resource not found, using hardcoded fallback for locale '%s'",
                 SafeConsentLocale(locale).c_str());
    // A file that parsed to something other than an object has left its value in copy, so it is
    // cleared before the fallback.
    copy = JsonValue();
    // The result now tells about the built-in text, so true does not mean that a file for the
    // locale was read.
    parsed = copy.Parse(BuiltInEnglishConsentCopy());
  }
  ConfigurationManager* config = ConfigurationManager::GetInstance();
  // The rule is on when there is no configuration or the setting is 0; another value turns it off.
  const bool ruleOn = !config || config->GetInt("userPrefNoDefaultRule", ConfigScope::Global, false, 0) == 0;
  ApplyDefaultConsentRule(copy, ruleOn);
  return parsed;
}

void GetDefaultCopyForLocale(std::u16string& folder, JsonValue& copy, const std::string& locale) {
  if (folder.empty()) ExtractDefaultCopies(folder);
  GetDefaultCopy(folder, copy, locale);
}

JsonValue* FindFirstConsentCopy(JsonValue& copy) {
  // Looks with Get first, because [] on a missing key could add it to a copy that has none. The
  // pointer returned leads into copy and must not outlive a change to its list.
  if (!copy.IsObject() || !copy.Get("copies").IsArray()) return nullptr;
  JsonValue& copies = copy["copies"];
  const int n = static_cast<int>(copies.Size());
  if (n == 0) return nullptr;
  for (int i = 0; i < n; ++i) {
    const JsonValue& order = copies.At(i).Get("order");
    if (order.IsNumber() && order.AsDouble() == 1.0) return &copies[i];
  }
  return &copies[0];
}

bool SetBoolKeyIfAbsent(JsonValue& object, const char* key, bool value) {
  // A key that is already there keeps its value, so a copy can set "enabled" to true and stay
  // editable.
  if (!object.IsObject() || object.HasMember(key)) return false;
  object[key] = value;
  return true;
}

bool ApplyDefaultConsentRule(JsonValue& copy, bool enabled) {
  if (!enabled) return false;
  JsonValue* first = FindFirstConsentCopy(copy);
  if (!first || first->Type() == JsonType::Null || !first->IsObject() || first->Size() == 0) {
    const std::string shown = copy.ToStdString(false);
    QEL_LOG_WARN("UserConsentCacheManager: Cannot find first consent - %s", shown.c_str());
    return false;
  }
  // Two separate statements on purpose: joined directly by ||, a successful first call would skip
  // the second and leave "prechecked" unset.
  const bool setEnabled = SetBoolKeyIfAbsent(*first, "enabled", false);
  const bool setPrechecked = SetBoolKeyIfAbsent(*first, "prechecked", true);
  return setEnabled || setPrechecked;
}

bool FillMissingCopyKeys(JsonValue& copy, const std::string& locale) {
  std::vector<const char*> missing;
  for (const char* key : kCopyTextKeys)
    if (IsMissingValue(key, copy.Get(key))) missing.push_back(key);
  if (IsMissingValue("copies", copy.Get("copies"))) missing.push_back("copies");
  if (missing.empty()) return false;
  std::string list;
  for (const char* key : missing) list += std::string(list.empty() ? "" : ", ") + key;
  // Decides only whether to log. A copy with nothing in it is filled without a warning.
  const bool emptyCopy = copy.Type() == JsonType::Null || (copy.IsObject() && copy.Size() == 0) ||
                         (copy.IsString() && copy.TextRef().empty());
  if (!emptyCopy) {
    const std::string shown = copy.ToStdString(false);
    QEL_LOG_WARN("Found missing keys %s from %s", list.c_str(), shown.c_str());
  }
  std::u16string folder;
  JsonValue defaults;
  GetDefaultCopyForLocale(folder, defaults, locale);
  RemoveDefaultCopyFolder(folder);
  if (defaults.Type() == JsonType::Null || defaults.Size() == 0) {
    QEL_LOG_ERROR("UserConsentCacheManager: Cannot get default copy for locale %s", SafeConsentLocale(locale).c_str());
    return false;
  }
  if (!copy.IsObject()) copy.SetEmptyObject();  // a copy of the wrong shape holds nothing to keep
  for (const char* key : missing) {
    const JsonValue& value = defaults.Get(key);
    // The default copy can lack the key as well; the key is then logged and left as it was, and
    // the others are still filled.
    if (IsMissingValue(key, value)) {
      QEL_LOG_ERROR("%s value missing from default copy", key);
      continue;
    }
    copy[key] = value;
  }
  // Records the locale that was asked for, not the one the texts came from: "xx" gets English
  // texts and "locale" "xx". A copy that was already complete returned earlier and keeps its own.
  copy["locale"] = locale;
  return true;
}

}  // namespace Tessaron::QELDesktopSDK
