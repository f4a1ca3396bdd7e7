#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/runtime/LibraryMessageHandler.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/Logger.h"

namespace Tessaron::QELDesktopSDK {

// Settings scopes.
enum ConfigScopeId : int { kScopeUser = 0, kScopeGlobal = 1, kScopeRuntime = 2 };

// The services the host handler and the task worker stand on, behind one
// narrow seam so tests can stand in for them. The default set is the
// library's own: settings, log file, timers and data folder of the runtime,
// the sibling-library senders, the UI thread manager, the helper
// executable's access tokens and the analytics product record.
class HostServices {
 public:
  virtual ~HostServices() = default;

  // Settings.
  virtual int GetInt(const char* name, int scope, int defaultValue);
  virtual void SetInt(const char* name, int value, int scope);

  // Log file target "QelSdkUI.log" in the data folder's "Log" folder; null
  // when there is no file target. Released through ReleaseLogFileTarget.
  virtual LogTarget* CreateLogFileTarget();
  virtual void ReleaseLogFileTarget(LogTarget* target);

  // Timers: manual mode (no timer thread) and one tick.
  virtual void SetTimerManualMode();
  virtual void TickTimers();

  // Sibling messages: prefix "" is the kit's core library, "LumarisCore."
  // the companion library. `data` is the request and receives the reply.
  virtual int SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data);
  virtual int SendProductMessageToSession(const std::string& sessionId, const JsonValue& message);

  // Access tokens.
  virtual std::string GetAccessToken(const JsonValue& task);
  virtual void SetCachedAccessToken(const JsonValue& token);
  virtual void SchedulePreFetchAccessToken();

  // The product's UI thread: its id when known; running `work` with a
  // request there (blocking the caller), 7 when it cannot be delivered.
  virtual bool FindProductUIThread(std::uint32_t& threadId);
  virtual bool IsCurrentThread(std::uint32_t threadId);
  virtual int RunOnUIThread(InOutArg* request, CallbackRecord work);
  // Records the process's main UI thread, then runs the work.
  virtual int CallAfterHostUIThreadProbe(const std::function<int()>& work);

  // The product facet: true with its JSON when the params make a valid one.
  virtual bool BuildProductInfo(const JsonValue& params, JsonValue& product);

  // Files of the data folder: the folder ("" when unknown) and whole-file reads.
  virtual std::string DataFolder();
  virtual bool ReadTextFile(const std::string& path, std::string& text);
};

HostServices& GetHostServices();
// Not owned; null restores the default set.
void SetHostServices(HostServices* services);

}  // namespace Tessaron::QELDesktopSDK
