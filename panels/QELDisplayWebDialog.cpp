/*
 * Turns a web dialog request into a filled QELDialogData record and shows it. QELDisplayWebDialog
 * works out the address and the owner window, stores both with the size, flags and type, calls
 * DisplayWebDialogUsingQelWebPanel and then destroys the record. The type decides between a modal
 * panel and a modeless dialog.
 */
#include "panels/QELDisplayWebDialog.h"

#include "core/host/QelUIThreadManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "panels/QELDialogData.h"
#include "panels/QELPanelManager.h"
#include "panels/QelWebPanel.h"

namespace Tessaron::QELDesktopSDK {

JsonValue BuildAssistantArgs(const std::string& contentUrl, const JsonValue& dialogueConfig) {
  JsonValue args;
  args["content"] = contentUrl;
  if (!dialogueConfig.IsObject()) return args;
  for (const std::string& name : dialogueConfig.MemberNames()) {
    // A \"content\" member in the configuration is skipped so that it cannot replace the requested
    // address, and an empty name is tested before its first character is read.
    if (name.empty() || name[0] == '_' || name == "content") continue;
    args[name] = dialogueConfig.Get(name);
  }
  // The default applies only when the member is absent, so a configuration with its own
  // \"notitle\" keeps that value.
  if (!dialogueConfig.HasMember("notitle")) args["notitle"] = std::string("true");
  return args;
}

HWND ChooseDialogParent(HWND given, HWND cachedMain) {
  HWND parent = given;
  // A stale handle is treated like a missing one, so the cached window still gets its turn.
  if (parent && !IsWindow(parent)) {
    QEL_LOG_WARN("QELDisplayWebDialog: Parent window handle is not a window; ignoring it");
    parent = nullptr;
  }
  if (!parent) {
    parent = cachedMain && IsWindow(cachedMain) ? cachedMain : nullptr;
    if (!parent) {
      QEL_LOG_WARN("QELDisplayWebDialog: Parent window not provided; continuing without parent");
      return nullptr;
    }
    QEL_LOG_INFO("QELDisplayWebDialog: Parent window not provided, using cached parent window handle");
  }
  // The splash check covers the given and the cached window alike, and a match ends with no owner
  // instead of trying the other one.
  if (QelUIThreadManager::IsSplashWindow(parent)) {
    QEL_LOG_INFO("QELDisplayWebDialog: parent matches splash window class list; clearing modal parent");
    return nullptr;
  }
  return parent;
}

int QELDisplayWebDialog(const WebDialogRequest& request) {
  if (request.url.empty()) {
    QEL_LOG_ERROR("QELDisplayWebDialog: contentUrl is empty");
    return 3;
  }
  QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate);
  if (!data) return 7;
  // Taking the configuration empties it in the record, so it serves one dialog. The early return
  // for an empty address comes before this and leaves it in place.
  const JsonValue args = BuildAssistantArgs(request.url, data->TakeDialogueConfig());
  JsonValue reply;
  std::string loadUrl;
  // An empty assistant base shows the content itself; the panel's own
  // fallback to the built-in address is not for dialogs.
  if (!QELPanelManager::AssistantBaseSetting(args).empty() && QELPanelManager::GetAssistantURL(args, reply) == 0 &&
      reply.Get("assistantURL").IsString())
    loadUrl = reply.Get("assistantURL").AsStdString();
  // Reached with an empty loadUrl when there is no base setting, when GetAssistantURL fails or
  // when its reply holds no usable string.
  if (loadUrl.empty()) {
    loadUrl = request.url;
    QEL_LOG_INFO("QELDisplayWebDialog: no assistant URL, showing content URL directly");
  } else {
    QEL_LOG_INFO("QELDisplayWebDialog: fullUrl=%s", RedactUrlCredentials(loadUrl).c_str());
  }
  HWND cached = nullptr;
  if (QelUIThreadManager* threads = QelUIThreadManager::GetInstance(kGetOrCreate)) {
    threads->FindProductUIThread();
    cached = threads->GetParentWindow();
  }
  // Without a product window the search may settle on an open web dialog;
  // owning a new dialog by it would end the new one with it.
  if (QelWebPanelModelessRegistry* open = QelWebPanelModelessRegistry::GetInstance(kGetOnly))
    if (open->OwnsWindow(cached)) cached = nullptr;
  HWND given = request.hasParentWindow ? reinterpret_cast<HWND>(static_cast<std::intptr_t>(request.parentWindow)) : nullptr;
  HWND parent = ChooseDialogParent(given, cached);
  data->SetPanelMode(kWebsitePanel);
  data->SetWindowFlags(request.windowFlags);
  data->SetTitle(request.title);
  data->SetLoadUrl(loadUrl);
  data->SetParentWindow(parent);
  data->SetDialogType(request.type);
  data->SetSize(request.width, request.height);
  data->SetPosition(request.posX, request.posY);
  const int result = DisplayWebDialogUsingQelWebPanel();
  // The record goes away as soon as the show call returns, so a modeless dialog must have read
  // what it needs from it by then.
  QELDialogData::GetInstance(kDestroy);
  return result;
}

int DisplayWebDialogUsingQelWebPanel() {
  QEL_LOG_INFO("Display Web Dialog using QelWebPanel");
  QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate);
  int result = 7;
  if (data && data->IsModal()) {
    // The panel is a local object, so it ends when Show returns.
    QelWebPanel panel;
    result = panel.Show();
  } else {
    result = ShowModelessWebDialog();
  }
  QEL_LOG_INFO("Display Web Dialog done %d", result);
  return result;
}

}  // namespace Tessaron::QELDesktopSDK
