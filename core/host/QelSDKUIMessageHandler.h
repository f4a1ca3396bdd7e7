#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/host/AssistantPanels.h"
#include "core/host/HostCallbackSender.h"
#include "core/host/HostLogFile.h"
#include "core/host/LibraryMessageHandler.h"
#include "core/host/MessageSender.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"
#include "core/runtime/ThreadAnnotations.h"

namespace Tessaron::QELDesktopSDK {

class QelWebPanel;

// The handler behind the exported functions ("QelSDKUIMessageHandler",
// order 100): the host's message table, its callback, the cached session and
// product information, the event subscriptions and the end of a session.
class QelSDKUIMessageHandler : public LibraryMessageHandler, public Singleton {
 public:
  // Calls the host back through the functions it registered.
  class QelSDKUICallbackMessageSender : public MessageSender, public IHostCallbackSender {
   public:
    using ProcessFn = ProcessMessageFunction;
    using FreeFn = FreeMessageFunction;

    bool CallProcessMessage(const std::string& method, const std::string& data, std::string& reply) override;

    // Replaces name and functions. Waits, at most the unbind bound, until no
    // call that began before still runs, so unregistered functions are not
    // called after; from inside a callback of this sender it does not wait.
    // True when no earlier call still runs. Any thread.
    bool Bind(const std::string& name, ProcessFn process, FreeFn free);
    void SetUnbindWaitMs(std::int64_t ms) { unbindWaitMs_.store(ms); }
    int SendCallback(const std::string& method, JsonValue& data, JsonValue& out) override;
    std::string Name();

   private:
    // Lock rules: mutex_ guards the name and the running calls; it is never
    // held while the host's function runs. released_ is notified with it held.
    qel::Mutex mutex_;
    std::condition_variable released_;                            // a call ended
    std::string name_ QEL_GUARDED_BY(mutex_);
    std::uint64_t generation_ QEL_GUARDED_BY(mutex_) = 0;
    std::map<std::uint64_t, int> active_ QEL_GUARDED_BY(mutex_);  // running calls by generation
    std::atomic<std::int64_t> unbindWaitMs_{1000};
  };

  static QelSDKUIMessageHandler* GetInstance(int mode = kGetOrCreate);

  QelSDKUIMessageHandler();
  ~QelSDKUIMessageHandler() override;
  void Shutdown() override { Finalize(0); }

  int SendCallbackMessage(const char* method, JsonValue& data, JsonValue& reply);
  std::string GetSessionId();
  int GetProductInfo(const std::string& sessionId, JsonValue& out);
  int GetGroupInformation(const std::string& sessionId, JsonValue& out);
  void ClearProductInfo();
  // ClearProductInfo on the handler singleton, when there is one.
  static void ClearProductInfoOfInstance();
  // Subscribes to (or leaves) the kit's events through the sibling libraries:
  // `eventName` ("LumarisCore." names the companion's), or the four session
  // events when null. Any thread; no handler state is involved.
  static void RegisterEventListener(bool doRegister, const char* eventName);
  static bool IsEventListenerAllowed(const std::string& name);
  static int ReadUserConsent(JsonValue& out);
  static void RemoveControlKeys(JsonValue& value);
  // The text of a value for a log line: token and authorization values left out.
  static std::string LogSafeText(const JsonValue& value, bool pretty = false);
  IAssistantPanel* GetPanel() { return panel_.get(); }
  QelWebPanel* GetCurrentWebPanel();
  void SetCurrentWebPanel(QelWebPanel* panel);

  // Helpers of the messages, public for their callers and tests.
  static void* ParsePointer(const std::string& text);
  static int GetIntParam(const JsonValue& params, const char* key);
  static int ValidateWebDialogParams(const JsonValue& params, bool& skip);
  static std::uint64_t ComputeDialogWindowFlags(const JsonValue& params, const std::string& type);
  static void SplitMessageTarget(const std::string& name, std::string& prefix, std::string& bare);
  // A consent file name from a user id: no folder part, drive or NUL.
  static bool IsSafeUserFileName(const std::string& userId);
  const std::set<std::string>& ProductMessageMethods() const { return productMethods_; }
  // The host-callback sender, for the task handler to keep.
  std::shared_ptr<IHostCallbackSender> SharedCallbackSender() const { return callbackSender_; }

  // The synchronous wait of "ExecuteMessageFromUI": a negative value uses
  // the "CommunicationTimeOut" setting.
  void SetSyncWaitTimeoutMs(std::int64_t ms) { syncWaitTimeoutMs_.store(ms); }

 private:
  int OnDisplayDADialog(InOutArg* arg);
  int OnDisplayWebDialog(InOutArg* arg);
  int OnCallbackRegister(InOutArg* arg);
  int OnPanel(InOutArg* arg);
  int OnOptInChange(InOutArg* arg);
  int OnUserUpdated(InOutArg* arg);
  int OnUnInitialize(InOutArg* arg);
  int OnLumarisAvailable(InOutArg* arg);
  int OnGroupInfoUpdated(InOutArg* arg);
  int OnUpdateMCPServer(InOutArg* arg);
  int OnExecuteMessageFromUI(InOutArg* arg);
  int OnInternalMessage(InOutArg* arg);
  int OnHandleProductMessage(InOutArg* arg);

  void PreCacheFromParams(const JsonValue& params);
  void CacheProductInfo(const JsonValue& params) QEL_REQUIRES(lock_);
  int DisplayWebDialogOnUIThread(InOutArg* arg);
  static void CopyProductMeta(InOutArg* arg);

  // Gives the target back to the service that made it.
  struct LogTargetDeleter {
    IHostLogFile* logFile = nullptr;
    void operator()(LogTarget* target) const;
  };

  // Lock rules: lock_ (recursive: a sibling call may come back into this
  // handler on the same thread) guards the session id and the product
  // record. The log target, panel, sender and product methods are set by
  // the constructor and only read afterwards; the atomics need no lock.
  const std::unique_ptr<LogTarget, LogTargetDeleter> logTarget_;
  const std::unique_ptr<IAssistantPanel> panel_;
  std::atomic<QelWebPanel*> currentWebPanel_{nullptr};
  mutable StdMutex lock_;
  std::string hostSessionId_ QEL_GUARDED_BY(lock_);
  JsonValue productInfo_ QEL_GUARDED_BY(lock_);
  // Shared with the task handler, which may outlive this handler by a task.
  const std::shared_ptr<QelSDKUICallbackMessageSender> callbackSender_;
  std::set<std::string> productMethods_;
  std::atomic<std::int64_t> syncWaitTimeoutMs_{-1};
};

}  // namespace Tessaron::QELDesktopSDK
