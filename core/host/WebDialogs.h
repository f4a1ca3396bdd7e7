#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

class QelWebPanel;

// A web dialog as the host asked for it, ready for the request flow.
struct WebDialogRequest {
  std::string url;
  bool hasParentWindow = false;
  std::int64_t parentWindow = 0;
  std::string title;
  std::string type;
  int width = 0;
  int height = 0;
  int posX = -1;
  int posY = -1;
  std::uint64_t windowFlags = 0;
};

// Web dialogs: the request flow and the shared dialog record. Each call of
// the library's default answers -1 with an ERROR line.
class IWebDialogs {
 public:
  virtual ~IWebDialogs() = default;
  // On the product's UI thread.
  virtual int DisplayWebDialog(const WebDialogRequest& request) = 0;
  virtual void SetDialogAnalyticsContext(const JsonValue& params) = 0;
  virtual void SetDialogueConfig(const JsonValue& params) = 0;
  virtual int ReplyToWebPanel(QelWebPanel* panel, const JsonValue& task, const JsonValue& out) = 0;
  // The answer to a page request of the web dialog `dialogId` (dropped when
  // it has closed). Any thread.
  virtual int ReplyToWebDialog(std::uint64_t dialogId, const JsonValue& task, const JsonValue& out) = 0;
};

IWebDialogs& GetWebDialogs();
// The panels' own, from their static initialiser (not owned).
void RegisterWebDialogs(IWebDialogs* dialogs);
// Not owned; null puts the registered or default one back. Returns the one
// installed before.
IWebDialogs* InstallWebDialogs(IWebDialogs* dialogs);

}  // namespace Tessaron::QELDesktopSDK
