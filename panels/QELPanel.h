#pragma once

// The "Panel" host message's sub-commands, and the entry points the rest of
// the library uses to reach the panels.
//
// Lock rules: managerLock_ guards manager_ (the pointer, not the manager).
// Worker-thread entry points copy a share of the manager under it and call
// the manager after releasing it, so "Destroy" or DeleteManager on the UI
// thread never frees a manager a worker is using: the last share frees it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/host/AssistantPanels.h"
#include "core/runtime/LibraryMessageHandler.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

class QELPanelManager;

class QELPanel : public LibraryMessageHandler, public IAssistantPanel {
 public:
  QELPanel();
  ~QELPanel() override;
  QELPanel(const QELPanel&) = delete;
  QELPanel& operator=(const QELPanel&) = delete;

  using LibraryMessageHandler::CallHandler;
  // The sub-command `name`; 2 when there is none. Thread of the "Panel" message.
  int CallHandler(const std::string& name, InOutArg& arg) override;

  // On the creator thread: destroys every panel and the manager; refused
  // elsewhere with an ERROR line. Returns 0, or -1 when refused.
  int Destroy() override;
  // Any thread (worker, host events). Without a manager each does nothing.
  int ReplyToUI(const JsonValue& task, const JsonValue& out) override;
  int BroadcastUserConsent() override;
  int BroadcastAccessToken(const JsonValue& eventData) override;
  int BroadcastGroupInfo(const JsonValue& payload) override;
  // 2 without a manager.
  int SendMessageToAssistant(const char* message, const JsonValue& payload) override;
  bool HasPanel(const std::string& panelId);
  bool AddExternalHandler(const std::string& panelId, const std::string& name, const CallbackRecord& handler);

  // A share of the manager, or null. Any thread.
  std::shared_ptr<QELPanelManager> Manager();
  DWORD CreatorThread() const { return creatorThread_.load(); }

 private:
  class Sink;
  std::shared_ptr<QELPanelManager> GetManager();
  void DeleteManager();
  bool IsAssistantRequest(const InOutArg& arg) const;
  void SendStateEvent(const char* api, std::int64_t startNs, const char* state, const JsonValue& location,
                      const JsonValue& params);

  int OnGetAssistantURL(InOutArg* arg);
  int OnCreateAssistant(InOutArg* arg);
  int OnIsVisible(InOutArg* arg);
  int OnHide(InOutArg* arg);
  int OnShow(InOutArg* arg);
  int OnSendMessageToUI(InOutArg* arg);
  int OnDestroy(InOutArg* arg);
  int OnSetPosition(InOutArg* arg);
  int OnGetPosition(InOutArg* arg);

  std::shared_ptr<QELPanelManager> manager_;  // guarded by managerLock_
  std::mutex managerLock_;
  std::atomic<DWORD> creatorThread_{0};
  std::shared_ptr<Sink> sink_;
};

// The panel location of an analytics event: the four position keys, or {}.
JsonValue QELPanelGetPanelLocation(QELPanelManager* manager, const std::string& panelId);

}  // namespace Tessaron::QELDesktopSDK
