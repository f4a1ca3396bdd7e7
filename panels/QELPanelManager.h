#pragma once

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

class QELPanelManager {
 public:
  // The assistant page's address for `args` (its text members as query
  // keys, plus the referrer of the host session) in reply "assistantURL".
  // Always 0. Uses no manager state; any thread.
  static int GetAssistantURL(const JsonValue& args, JsonValue& reply);
};

}  // namespace Tessaron::QELDesktopSDK
