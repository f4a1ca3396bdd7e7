#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/JsonValue.h"
#include "core/runtime/QELString.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK {

enum class ConfigScope : std::int32_t { User = 0, Global = 1, Runtime = 2 };

// The library's settings: three scopes of JSON values. Global is read from
// "QelSDKGlobal.config" in the kit's data folder (after the built-in
// defaults) and read again when the file changed; Runtime holds values set
// while running. Every access holds the lock, so a reload on one thread
// never changes a tree another thread is reading; getters return copies.
class ConfigurationManager : public Singleton {
 public:
  static ConfigurationManager* GetInstance(int mode = kGetOrCreate);

  ConfigurationManager();
  ~ConfigurationManager() override;

  JsonValue Get(const QELString& key, ConfigScope scope, bool reload = false);
  bool Has(const QELString& key, ConfigScope scope);
  void GetString(QELString& out, const QELString& key, ConfigScope scope, bool reload, const char* defaultValue);
  // A missing, non-numeric or (with a positive default) non-positive value
  // gives the default; numbers are truncated toward zero.
  std::int64_t GetInt(const QELString& key, ConfigScope scope, bool reload, std::int64_t defaultValue);
  // The same, clamped to [minValue, maxValue].
  std::int64_t GetInt(const QELString& key, ConfigScope scope, bool reload, std::int64_t defaultValue,
                      std::int64_t minValue, std::int64_t maxValue);

  bool Set(const QELString& key, const JsonValue& value, ConfigScope scope, bool save);
  bool SetString(const QELString& key, const QELString& text);
  bool SetInt(const QELString& key, std::int64_t value, ConfigScope scope);
  JsonValue GetRaw(const QELString& key, ConfigScope scope);
  bool SetRaw(const QELString& key, const JsonValue& value, ConfigScope scope);

  bool LoadConfig(ConfigScope scope);
  bool SaveConfig(ConfigScope scope);
  bool IsModified(ConfigScope scope);
  QELString GetConfigFileName(ConfigScope scope);

  bool GetEnvironmentFromFile();  // the environment is "stg"
  bool IsDevEnvironment();
  static bool IsKnownEnvironment(const QELString& text);
  std::string GetEnvironment();  // "dev", "stg" or "prd"

  void GetConfigServiceURL(QELString& out);
  void GetWebPanelURL(QELString& out, const char* version);
  // The built-in default of "mcp_client_id" for the environment.
  std::string GetDefaultMcpClientId();

  bool IsIdDisabled();
  void SetIdDisabled(bool disabled);

 private:
  static bool IsValid(ConfigScope scope);
  JsonValue& ScopeLocked(ConfigScope scope);
  bool LoadLocked(ConfigScope scope);
  void EnsureLoadedLocked(ConfigScope scope, bool reload);
  bool SetRawLocked(const QELString& key, const JsonValue& value, ConfigScope scope);
  std::string EnvironmentLocked();
  void SeedFile(const std::u16string& path);

  JsonValue scopes_[3];
  mutable StdMutex lock_;
};

// A number setting as GetInt reads it; `defaultValue` when the settings
// cannot be made. Any thread.
std::int64_t SettingInt(const QELString& key, ConfigScope scope, std::int64_t defaultValue, bool reload = false);

}  // namespace Tessaron::QELDesktopSDK
