#pragma once

namespace Tessaron::QELDesktopSDK {

// Settings scopes.
enum ConfigScopeId : int { kScopeUser = 0, kScopeGlobal = 1, kScopeRuntime = 2 };

// The settings the host handler and the task worker read and write; the
// library's own are the runtime's configuration. Any thread.
class IHostSettings {
 public:
  virtual ~IHostSettings() = default;
  // `defaultValue` when the setting is not there or there is no configuration.
  virtual int GetInt(const char* name, int scope, int defaultValue) = 0;
  virtual void SetInt(const char* name, int value, int scope) = 0;
};

IHostSettings& GetHostSettings();
// Not owned; null puts the library's own back. Returns the one installed before.
IHostSettings* InstallHostSettings(IHostSettings* settings);

}  // namespace Tessaron::QELDesktopSDK
