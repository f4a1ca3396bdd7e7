#pragma once

#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// Messages to the kit's sibling libraries and, through the companion
// library, to other product sessions. Any thread; blocks for the reply.
class ISiblingMessages {
 public:
  virtual ~ISiblingMessages() = default;
  // Prefix "" is the kit's core library, "LumarisCore." the companion
  // library. `data` is the request and receives the reply; the kit's code.
  virtual int SendSiblingMessage(const std::string& prefix, const std::string& name, JsonValue& data) = 0;
  virtual int SendProductMessageToSession(const std::string& sessionId, const JsonValue& message) = 0;
};

ISiblingMessages& GetSiblingMessages();
// Not owned; null puts the library's own back. Returns the one installed before.
ISiblingMessages* InstallSiblingMessages(ISiblingMessages* messages);

}  // namespace Tessaron::QELDesktopSDK
