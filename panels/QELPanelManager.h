#pragma once

// The panels of the "Panel" host message, by panel id, and the assistant's
// creation state machine.
//
// Lock rules: lock_ (recursive) guards panels_ (and the snapshot taken for broadcasts).
// Show holds it while it creates a panel; every call into a view runs after
// it is released, on a shared reference that keeps the view alive. The state
// fields are plain and used only on the thread that drives the panels.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

class QELPanelView;

enum class AssistantState : std::uint32_t { NoPanel = 0, Creating = 1, Active = 2, Destroying = 3 };
const char* AssistantStateName(AssistantState state);

class QELPanelManager {
 public:
  QELPanelManager() = default;
  ~QELPanelManager();
  QELPanelManager(const QELPanelManager&) = delete;
  QELPanelManager& operator=(const QELPanelManager&) = delete;

  // The assistant page's address for `args` (its text members as query
  // keys, plus the referrer of the host session) in reply "assistantURL".
  // Always 0. Uses no manager state; any thread.
  static int GetAssistantURL(const JsonValue& args, JsonValue& reply);
  // The "assistantURL" setting for the arguments' "assistantVer" (the
  // built-in address when it is missing, also given in `builtIn`); empty when
  // it is set empty or there are no settings. Any thread.
  static std::string AssistantBaseSetting(const JsonValue& args, std::string* builtIn = nullptr);

  // Panel thread unless said otherwise. Codes: 0 success, 3 unknown panel or
  // bad arguments, 10 not ready or not created.
  int CreateAssistant(const JsonValue& args, JsonValue& reply);
  std::shared_ptr<QELPanelView> CreatePanel(const JsonValue& args);
  int Show(JsonValue& args, JsonValue& reply);
  // 0 visible, 500 otherwise.
  int IsVisible(const JsonValue& args, JsonValue& reply);
  // Any thread: 3 without such a panel, else the push's code (0, 7, 10).
  int SendMessageToUI(const std::string& name, const JsonValue& payload, const std::string& panelId);
  int SendMessageToUIFromArgs(const JsonValue& args);
  int Destroy(const JsonValue& args, JsonValue& reply);
  void DestroyAll();
  int SetPosition(const JsonValue& args);
  int GetPosition(const JsonValue& args, JsonValue& reply);
  // Any thread (the worker): answers the task's page request; dropped when the panel is gone.
  void ReplyToUI(const JsonValue& task, const JsonValue& result);
  // Any thread.
  void BroadcastUserConsent();
  void BroadcastAccessToken(const std::string& token);
  void BroadcastGroupInfo(const JsonValue& payload);
  bool HasPanel(const std::string& panelId);
  // The panel's view, shared, or null. Any thread.
  std::shared_ptr<QELPanelView> GetPanel(const std::string& panelId) { return Find(panelId); }
  bool AddExternalHandler(const std::string& panelId, const std::string& name, const CallbackRecord& handler);
  size_t PanelCount();
  bool IsAssistantShownAgain() const { return assistantShownAgain_; }
  void NotifyAssistantUnavailable(const std::string& panelId);

  AssistantState State() const { return assistantState_; }
  std::uint32_t PanelCounter() const { return panelCounter_; }

 private:
  std::shared_ptr<QELPanelView> Find(const std::string& panelId);
  void Broadcast(const std::string& name, const JsonValue& payload);

  std::map<std::string, std::shared_ptr<QELPanelView>> panels_;  // guarded by lock_
  // Recursive: a host message that re-enters while Show creates a panel
  // (its window and web view creation may dispatch messages) must not hang.
  std::recursive_mutex lock_;
  std::uint32_t panelCounter_ = 0;
  AssistantState assistantState_ = AssistantState::NoPanel;
  bool forceTeardown_ = false;
  bool assistantShownAgain_ = false;
};

}  // namespace Tessaron::QELDesktopSDK
