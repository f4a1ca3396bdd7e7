#include "core/host/HostSettings.h"

#include "core/host/ServiceSlot.h"
#include "core/runtime/ConfigurationManager.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class ConfigurationSettings : public IHostSettings {
 public:
  int GetInt(const char* name, int scope, int defaultValue) override {
    ConfigurationManager* config = ConfigurationManager::GetInstance(kGetOrCreate);
    if (!config) return defaultValue;
    return static_cast<int>(config->GetInt(name ? name : "", static_cast<ConfigScope>(scope), false, defaultValue));
  }
  void SetInt(const char* name, int value, int scope) override {
    if (ConfigurationManager* config = ConfigurationManager::GetInstance(kGetOrCreate))
      config->SetInt(name ? name : "", value, static_cast<ConfigScope>(scope));
  }
};

// The library's own is never destroyed: the handler may still use it while
// the library is finalised at process exit, after static destructors ran.
constinit ServiceSlot<IHostSettings, ConfigurationSettings> g_slot;  // its own made on first use

}  // namespace

IHostSettings& GetHostSettings() { return g_slot.Get(); }
IHostSettings* InstallHostSettings(IHostSettings* settings) { return g_slot.Install(settings); }

}  // namespace Tessaron::QELDesktopSDK
