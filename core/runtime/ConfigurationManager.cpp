/*
 * Keeps settings in one JSON object per scope and ties them to files on disk. Get and Set load a
 * scope on first use: the Global scope first receives built-in defaults, then values from the
 * scope's file replace what is in memory. Members starting with an underscore hold the scope's own
 * state, such as file path and modification time, and are neither read from nor written to the
 * file. Methods ending in Locked expect the caller to hold lock_, which the same thread must be
 * able to take twice because public methods call each other under it.
 */
#include "core/runtime/ConfigurationManager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/runtime/ConfigDefaults.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StdNamedMutex.h"
#include "core/runtime/StdStringMatcherSimple.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr char16_t kGlobalFileName[] = u"QelSDKGlobal.config";
constexpr char16_t kEnvFileName[] = u"qel.env";

// An unknown environment name gets the production hosts.
const ConfigDefaults::EnvironmentHosts& HostsFor(const std::string& env) {
  if (env == "dev") return ConfigDefaults::kDev;
  if (env == "stg") return ConfigDefaults::kStg;
  return ConfigDefaults::kPrd;
}

bool IsBookkeeping(const std::string& key) { return !key.empty() && key[0] == '_'; }

// The per-file lock other processes of the kit take too: the file's path
// with backslashes turned into slashes, so it is a valid object name.
std::u16string LockNameFor(const std::u16string& path) {
  std::u16string name = path;
  std::replace(name.begin(), name.end(), u'\\', u'/');
  return name;
}

}  // namespace

ConfigurationManager* ConfigurationManager::GetInstance(int mode) {
  return GetSingleton<ConfigurationManager>(mode, "ConfigurationManager", 30);
}

std::int64_t SettingInt(const QELString& key, ConfigScope scope, std::int64_t defaultValue, bool reload) {
  ConfigurationManager* config = ConfigurationManager::GetInstance();
  return config ? config->GetInt(key, scope, reload, defaultValue) : defaultValue;
}

ConfigurationManager::ConfigurationManager() = default;
ConfigurationManager::~ConfigurationManager() = default;

bool ConfigurationManager::IsValid(ConfigScope scope) {
  return scope == ConfigScope::User || scope == ConfigScope::Global || scope == ConfigScope::Runtime;
}

JsonValue& ConfigurationManager::ScopeLocked(ConfigScope scope) {
  JsonValue& s = scopes_[static_cast<int>(scope)];
  if (!s.IsObject()) s.SetEmptyObject();
  return s;
}

void ConfigurationManager::EnsureLoadedLocked(ConfigScope scope, bool reload) {
  // With `reload` the file is looked at again, but LoadLocked reads it only if its modification
  // time has changed.
  if (reload || !ScopeLocked(scope).Get("_defaultLoaded").AsBool()) LoadLocked(scope);
}

JsonValue ConfigurationManager::Get(const QELString& key, ConfigScope scope, bool reload) {
  if (!IsValid(scope)) return JsonValue();
  StdMutexLock lock(&lock_);
  EnsureLoadedLocked(scope, reload);
  return ScopeLocked(scope).Get(key);
}

bool ConfigurationManager::Has(const QELString& key, ConfigScope scope) { return !Get(key, scope, false).IsNull(); }

void ConfigurationManager::GetString(QELString& out, const QELString& key, ConfigScope scope, bool reload,
                                     const char* defaultValue) {
  JsonValue v = Get(key, scope, reload);
  // Only a missing or null value gives the default; a number or an object gives an empty string.
  if (v.IsNull())
    out = QELString(defaultValue ? defaultValue : "");
  else
    out = QELString(v.IsString() ? v.TextRef() : std::string());
}

std::int64_t ConfigurationManager::GetInt(const QELString& key, ConfigScope scope, bool reload,
                                          std::int64_t defaultValue) {
  JsonValue v = Get(key, scope, reload);
  if (v.IsNull()) return defaultValue;
  // A value that is not a number (text included, even numeric text) is a
  // stored 0: a positive default wins, else 0.
  const std::int64_t n = v.IsNumber() || v.IsBool() ? v.AsInt64() : 0;
  // With a default of 30, a stored 10 gives 10 but 0 or -5 gives 30, so such a setting cannot be
  // turned off by storing 0. With a default of 0, a stored -5 is returned as it is.
  if (defaultValue >= 1 && n <= 0) return defaultValue;
  return n;
}

std::int64_t ConfigurationManager::GetInt(const QELString& key, ConfigScope scope, bool reload,
                                          std::int64_t defaultValue, std::int64_t minValue, std::int64_t maxValue) {
  // The default is clamped as well: 100 with a range of 1 to 60 gives 60. minValue must not exceed
  // maxValue, or std::clamp has undefined behaviour.
  return std::clamp(GetInt(key, scope, reload, defaultValue), minValue, maxValue);
}

bool ConfigurationManager::Set(const QELString& key, const JsonValue& value, ConfigScope scope, bool save) {
  if (!IsValid(scope)) return false;
  StdMutexLock lock(&lock_);
  EnsureLoadedLocked(scope, false);
  JsonValue& s = ScopeLocked(scope);
  // An equal value returns false at once: nothing is marked or saved, even when `save` is set.
  // True means that the value changed, not that it reached the disk.
  if (s.Get(key) == value) return false;
  s[key] = value;
  s["_modified"] = true;
  if (save) SaveConfig(scope);
  return true;
}

bool ConfigurationManager::SetString(const QELString& key, const QELString& text) {
  return Set(key, JsonValue(text), ConfigScope::Runtime, false);
}

bool ConfigurationManager::SetInt(const QELString& key, std::int64_t value, ConfigScope scope) {
  return Set(key, JsonValue(value), scope, false);
}

JsonValue ConfigurationManager::GetRaw(const QELString& key, ConfigScope scope) {
  if (!IsValid(scope)) return JsonValue();
  StdMutexLock lock(&lock_);
  return ScopeLocked(scope).Get(key);
}

bool ConfigurationManager::SetRaw(const QELString& key, const JsonValue& value, ConfigScope scope) {
  if (!IsValid(scope)) return false;
  StdMutexLock lock(&lock_);
  return SetRawLocked(key, value, scope);
}

// Unlike Set this leaves _modified alone, so values read from disk do not count as changes to
// save. It also does not load the scope, which lets SetRaw store _file before the first load.
bool ConfigurationManager::SetRawLocked(const QELString& key, const JsonValue& value, ConfigScope scope) {
  JsonValue& s = ScopeLocked(scope);
  if (s.Get(key) == value) return false;
  s[key] = value;
  return true;
}

bool ConfigurationManager::LoadConfig(ConfigScope scope) {
  if (!IsValid(scope)) return false;
  StdMutexLock lock(&lock_);
  return LoadLocked(scope);
}

// Provides a settings file that does not exist yet by copying one of the same name from beside the
// module or, if that is missing or cannot be copied, from beside the host program. If neither
// exists, loading goes on without a file.
void ConfigurationManager::SeedFile(const std::u16string& path) {
  std::u16string name, self, selfFolder, source;
  GetFileName(path, name);
  if (GetKnownFolder(kFolderModulePath, self, false)) {
    GetParentFolder(self, selfFolder);
    PathAppend(selfFolder, source, name);
    if (FileExists(source) && CopyFileTo(source, path)) return;
  }
  std::u16string hostFolder;
  if (GetKnownFolder(kFolderHostExeFolder, hostFolder, false)) {
    PathAppend(hostFolder, source, name);
    if (FileExists(source)) CopyFileTo(source, path);
  }
}

// Returns true on the first call for a scope, even without a file, and later only when the file's
// time has changed and it was read again. File values overwrite those in memory, but members
// missing from the file remain.
bool ConfigurationManager::LoadLocked(ConfigScope scope) {
  JsonValue& s = ScopeLocked(scope);
  std::u16string file = Utf8ToWideString(s.Get("_file").TextRef());
  bool loaded = false;
  if (!s.Get("_defaultLoaded").AsBool()) {
    s["_defaultLoaded"] = true;
    loaded = true;
    // Only the Global scope finds its file by itself; another scope has one only if _file was
    // stored in memory.
    if (scope == ConfigScope::Global) {
      const std::string env = EnvironmentLocked();
      const auto& hosts = HostsFor(env == "dev" ? "dev" : env == "stg" ? "stg" : "prd");
      s["CommunicationTimeOut"] = JsonValue(30);
      s["LogLevel"] = JsonValue(0);  // a bare 0 would pick the text overload
      s["aseURL"] = std::string(hosts.analytics) + ConfigDefaults::kAnalyticsBatchPath;
      s["FacetFilterWhitelistURL"] = std::string(hosts.analytics) + ConfigDefaults::kWhitelistPath;
      s["WhiteListUpdateInterval"] = JsonValue(24);
      s["SystemInfoUpdateInterval"] = JsonValue(24);
      if (!GetSdkDataFolder(file, kGlobalFileName)) file.clear();
    }
    if (!file.empty() && !FileExists(file)) SeedFile(file);
  }
  std::uint64_t modTime = static_cast<std::uint64_t>(s.Get("_fileModTime").AsDouble());
  if (!file.empty() && FileExists(file) && !IsDirectory(file)) {
    const std::uint64_t now = GetFileModificationTime(file);
    // Both times pass through double, the form in which the JSON object keeps them, so they are
    // rounded alike and an unchanged file compares equal.
    if (static_cast<double>(now) != s.Get("_fileModTime").AsDouble()) {
      std::string text;
      {
        StdNamedMutex fileLock(LockNameFor(file));  // a single try: held elsewhere, go on without it
        ReadTextFileUtf8(file, text);
      }
      JsonValue parsed;
      if (parsed.Parse(std::string_view(text)) && parsed.IsObject()) {
        for (const std::string& key : parsed.MemberNames()) {
          // Bookkeeping keys come from memory only: a file must not move
          // the scope to another file or fake its state.
          if (IsBookkeeping(key)) continue;
          SetRawLocked(QELString(key), parsed.Get(key), scope);
        }
      } else {
        QEL_LOG_WARN("ConfigurationManager::LoadConfig: %s is not a JSON object; keeping the current settings",
                     WideToUtf8String(file).c_str());
      }
      modTime = GetFileModificationTime(file);
      // A file that did not parse counts as loaded too: its time is kept, so it is not read again
      // until that time changes.
      loaded = true;
    }
  }
  if (loaded) {
    s["_file"] = WideToUtf8String(file);
    s["_fileModTime"] = static_cast<double>(modTime);
  }
  return loaded;
}

bool ConfigurationManager::SaveConfig(ConfigScope scope) {
  if (!IsValid(scope)) return false;
  StdMutexLock lock(&lock_);
  JsonValue& s = ScopeLocked(scope);
  std::u16string file = Utf8ToWideString(s.Get("_file").TextRef());
  if (file.empty()) return false;
  // An unmodified scope is still written when its file does not exist.
  if (!s.Get("_modified").AsBool() && FileExists(file)) return false;
  s.RemoveMember("_modified");
  // The snapshot is needed because LoadLocked overwrites memory with what is on disk. If memory
  // holds A=2 and a changed file holds A=1 and B=3, the merge gives A=2 and B=3.
  JsonValue copy = s;
  if (LoadLocked(scope)) {
    // Values changed here win; keys another process added on disk stay.
    copy.Merge(scopes_[static_cast<int>(scope)], false);
    scopes_[static_cast<int>(scope)] = copy;
  }
  JsonValue out = copy;
  for (const std::string& key : copy.MemberNames())
    if (IsBookkeeping(key)) out.RemoveMember(key);
  bool ok;
  {
    StdNamedMutex fileLock(LockNameFor(file));
    // Renamed over the old file, so a crash mid-write never leaves it cut short.
    ok = WriteStringToFile(file, out.ToStdString(true), u"", nullptr);
  }
  // Recording the new time keeps the next load from taking this write for a change made elsewhere.
  ScopeLocked(scope)["_fileModTime"] = static_cast<double>(GetFileModificationTime(file));
  return ok;
}

bool ConfigurationManager::IsModified(ConfigScope scope) {
  if (!IsValid(scope)) return false;
  StdMutexLock lock(&lock_);
  return ScopeLocked(scope).Get("_modified").AsBool();
}

QELString ConfigurationManager::GetConfigFileName(ConfigScope scope) {
  if (!IsValid(scope)) return QELString("");
  StdMutexLock lock(&lock_);
  return QELString(ScopeLocked(scope).Get("_file").TextRef());
}

bool ConfigurationManager::IsKnownEnvironment(const QELString& text) {
  std::string t = text.ToStdString();
  return t == "dev" || t == "stg" || t == "prd";
}

std::string ConfigurationManager::EnvironmentLocked() {
  JsonValue& rt = ScopeLocked(ConfigScope::Runtime);
  // A DefaultEnv in the Runtime scope wins over the file and is returned unchecked. The result
  // found below is stored there too, so later edits of the file go unnoticed while it is present.
  if (rt.HasMember("DefaultEnv")) return rt.Get("DefaultEnv").TextRef();
  std::string text;
  std::u16string path;
  if (GetSdkDataFolder(path, kEnvFileName)) ReadTextFileUtf8(path, text);
  // Surrounding white space (a final line break above all) is not part of the name.
  text = Trim(text);
  std::string env = "prd";
  if (!text.empty()) {
    StdStringMatcherSimple matcher(Utf8ToWideString(text), false, StdStringMatcherSimple::kContains);
    for (const char* name : {"dev", "stg", "prd"}) {
      // Match returns 0 for a hit; the first hit in this order wins, and without one prd stays.
      if (matcher.Match(Utf8ToWideString(name)) == 0) {
        env = name;
        break;
      }
    }
  }
  if (!IsKnownEnvironment(QELString(env))) env = "prd";
  rt["DefaultEnv"] = env;
  return env;
}

std::string ConfigurationManager::GetEnvironment() {
  StdMutexLock lock(&lock_);
  return EnvironmentLocked();
}

// True for stg only, and despite the name the value may come from the Runtime scope instead of the
// file.
bool ConfigurationManager::GetEnvironmentFromFile() { return GetEnvironment() == "stg"; }
bool ConfigurationManager::IsDevEnvironment() { return GetEnvironment() == "dev"; }

void ConfigurationManager::GetConfigServiceURL(QELString& out) {
  const std::string def = std::string(HostsFor(GetEnvironment()).configService) + ConfigDefaults::kConfigServicePath;
  GetString(out, "configSvcURL", ConfigScope::Global, false, def.c_str());
}

void ConfigurationManager::GetWebPanelURL(QELString& out, const char* version) {
  const std::string env = GetEnvironment();
  std::string url = (env == "stg" || env == "dev") ? ConfigDefaults::kContentHostStaging
                                                   : ConfigDefaults::kContentHostProduction;
  url += ConfigDefaults::kWebPanelPath;
  // A null or empty version means r1. In dev, for example, that gives the staging host, the folder
  // r1 and the ending ?env=dev.
  url += (version && *version) ? version : "r1";
  url += "/index.html";
  if (env == "dev") url += "?env=dev";
  out = QELString(url);
}

std::string ConfigurationManager::GetDefaultMcpClientId() { return HostsFor(GetEnvironment()).mcpClientId; }

bool ConfigurationManager::IsIdDisabled() {
  StdMutexLock lock(&lock_);
  JsonValue& rt = ScopeLocked(ConfigScope::Runtime);
  if (!rt.HasMember("id_disabled")) {
    // The first answer is kept in the Runtime scope, so later changes to the Global setting go
    // unnoticed. A negative number disables too, while text such as "1" counts as 0 and does not.
    const bool disabled = GetInt("id_disabled", ConfigScope::Global, false, 0) != 0;
    ScopeLocked(ConfigScope::Runtime)["id_disabled"] = JsonValue(disabled ? 1 : 0);
  }
  return ScopeLocked(ConfigScope::Runtime).Get("id_disabled").AsInt64() != 0;
}

void ConfigurationManager::SetIdDisabled(bool disabled) {
  StdMutexLock lock(&lock_);
  // Overrides the Global setting in memory without changing or saving it.
  ScopeLocked(ConfigScope::Runtime)["id_disabled"] = JsonValue(disabled ? 1 : 0);
}

}  // namespace Tessaron::QELDesktopSDK
