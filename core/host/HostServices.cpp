/*
 * Gathers the host side's outside needs behind one object: settings, log target, timers, sibling
 * messages, access tokens, the UI thread, product info and data files. Each method is a thin step
 * to a runtime singleton or free function, with a fallback value or no action where that singleton
 * can be missing. GetHostServices picks the object: the one set through SetHostServices, or the
 * default one while that pointer is null.
 */
#include "core/host/HostServices.h"

#include <atomic>

#include "core/analytics/Product.h"
#include "core/net/CoreLibraryMessages.h"
#include "core/host/QelUIThreadManager.h"
#include "core/identity/AccessTokenManager.h"
#include "core/identity/QelSDKUtil.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/LogTargetFile.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "core/runtime/TimerManager.h"
#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {
// Never destroyed: the handler may still use it while the library is being
// finalised at process exit, after static destructors have run.
HostServices& g_defaultServices = ModuleGlobal(new HostServices());
// Not owned. Null stands for the default object, so code that sets its own services must keep them
// alive until it puts null back.
std::atomic<HostServices*> g_services{nullptr};
}  // namespace

// A null name is looked up as the empty name, and without a configuration the caller gets
// defaultValue.
int HostServices::GetInt(const char* name, int scope, int defaultValue) {
  ConfigurationManager* config = ConfigurationManager::GetInstance(kGetOrCreate);
  if (!config) return defaultValue;
  return static_cast<int>(config->GetInt(name ? name : "", static_cast<ConfigScope>(scope), false, defaultValue));
}
void HostServices::SetInt(const char* name, int value, int scope) {
  if (ConfigurationManager* config = ConfigurationManager::GetInstance(kGetOrCreate))
    config->SetInt(name ? name : "", value, static_cast<ConfigScope>(scope));
}
// The file target registers itself with the logger once open.
LogTarget* HostServices::CreateLogFileTarget() { return new LogTargetFile(LogTargetFile::DefaultPath()); }
void HostServices::ReleaseLogFileTarget(LogTarget* target) { delete target; }
void HostServices::SetTimerManualMode() { TimerManager::SetTimer("_ManualTrigger", 0, CallbackRecord()); }
void HostServices::TickTimers() { TimerManager::SetTimer("", 0, CallbackRecord()); }
int HostServices::SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data) {
  return SendLibraryMessage(prefix + name, data);
}
int HostServices::SendProductMessageToSession(const std::string& sessionId, const JsonValue& message) {
  // The leading :: picks the free function. Without it the name would resolve to this member,
  // which would call itself without end.
  return ::Tessaron::QELDesktopSDK::SendProductMessageToSession(sessionId, message);
}
std::string HostServices::GetAccessToken(const JsonValue& task) {
  std::string token;
  AccessTokenManager::GetAccessToken(token, task);
  return token;
}
void HostServices::SetCachedAccessToken(const JsonValue& token) {
  if (QelSDKUtil* util = QelSDKUtil::GetInstance(kGetOrCreate)) util->SetCachedAccessToken(token);
}
void HostServices::SchedulePreFetchAccessToken() { AccessTokenManager::SchedulePreFetchAccessToken(); }
// True needs both a found thread and a nonzero id. If the manager finds a thread but reports id 0,
// threadId is set to 0 and the answer is false.
bool HostServices::FindProductUIThread(std::uint32_t& threadId) {
  QelUIThreadManager* ui = QelUIThreadManager::GetInstance(kGetOrCreate);
  if (!ui || !ui->FindProductUIThread()) return false;
  threadId = ui->GetProductUIThreadId();
  return threadId != 0;
}
bool HostServices::IsCurrentThread(std::uint32_t threadId) { return threadId == GetCurrentThreadId(); }
int HostServices::RunOnUIThread(InOutArg* request, CallbackRecord work) {
  QelUIThreadManager* ui = QelUIThreadManager::GetInstance(kGetOrCreate);
  return ui ? ui->RunOnUIThread(request, std::move(work)) : kRcNotDelivered;
}
int HostServices::CallAfterHostUIThreadProbe(const std::function<int()>& work) {
  // Captures work by reference, so the record must not outlive this call.
  CallbackRecord record = MakeFunctionCallback([&work](void*&) { return work(); });
  return ::Tessaron::QELDesktopSDK::CallAfterHostUIThreadProbe(record, nullptr);
}
bool HostServices::BuildProductInfo(const JsonValue& params, JsonValue& product) {
  JsonValue info(params);  // the record reads its value in place
  Product record(info);
  if (!record.IsValid()) return false;
  // Cleared only once the record is valid: a refused request leaves the caller's product as it
  // was, and a good one carries no old members.
  product = JsonValue();
  record.ToJson(product);
  return true;
}
std::string HostServices::DataFolder() {
  std::u16string folder;
  // An empty string means the folder could not be found, so callers test for empty before building
  // a path.
  if (!GetSdkDataFolder(folder)) return {};
  return WideToUtf8String(folder);
}
bool HostServices::ReadTextFile(const std::string& path, std::string& text) {
  return ReadTextFileUtf8(Utf8ToWideString(path), text);
}

HostServices& GetHostServices() {
  HostServices* p = g_services.load(std::memory_order_acquire);
  return p ? *p : g_defaultServices;
}

// The release store pairs with the acquire load in GetHostServices, so a thread that sees the
// pointer also sees the object fully built.
void SetHostServices(HostServices* services) { g_services.store(services, std::memory_order_release); }

}  // namespace Tessaron::QELDesktopSDK
