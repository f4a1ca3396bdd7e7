#include "core/host/HostServices.h"

#include <atomic>

namespace Tessaron::QELDesktopSDK {

namespace {
HostServices g_defaultServices;
std::atomic<HostServices*> g_services{nullptr};
}  // namespace

int HostServices::GetInt(const char*, int, int defaultValue) { return defaultValue; }
void HostServices::SetInt(const char* name, int value, int scope) {
  QEL_LOG_ERROR("HostServices: no settings store for '%s' = %d (scope %d)", name ? name : "", value, scope);
}
LogTarget* HostServices::CreateLogFileTarget() { return nullptr; }
void HostServices::ReleaseLogFileTarget(LogTarget* target) { delete target; }
void HostServices::SetTimerManualMode() {}
void HostServices::TickTimers() {}
int HostServices::SendSiblingMessage(const std::string&, const std::string&, JsonValue&) { return 8; }
int HostServices::SendProductMessageToSession(const std::string&, const JsonValue&) { return 8; }
std::string HostServices::GetAccessToken(const JsonValue&) { return {}; }
void HostServices::SetCachedAccessToken(const JsonValue&) {}
void HostServices::SchedulePreFetchAccessToken() {}
bool HostServices::FindProductUIThread(std::uint32_t&) { return false; }
bool HostServices::IsCurrentThread(std::uint32_t) { return false; }
int HostServices::RunOnUIThread(std::uint32_t, const std::function<int()>&) { return 7; }
int HostServices::CallAfterHostUIThreadProbe(const std::function<int()>& work) { return work(); }
bool HostServices::BuildProductInfo(const JsonValue&, JsonValue&) { return false; }
std::string HostServices::DataFolder() { return {}; }
bool HostServices::ReadTextFile(const std::string&, std::string&) { return false; }

HostServices& GetHostServices() {
  HostServices* p = g_services.load(std::memory_order_acquire);
  return p ? *p : g_defaultServices;
}

void SetHostServices(HostServices* services) { g_services.store(services, std::memory_order_release); }

}  // namespace Tessaron::QELDesktopSDK
