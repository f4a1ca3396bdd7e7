#pragma once

#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// Calls the host back through the functions it registered
// ("CallbackRegister"). The message handler owns the one the host binds and
// hands it to the task handler when that is made, so the worker's
// forwarded commands and replies go straight to the host. Any thread.
class IHostCallbackSender {
 public:
  virtual ~IHostCallbackSender() = default;
  // Stamps data["_callback"] with the callback's name, then sends: the
  // host's return code, or the kit's code when it could not be called.
  virtual int SendCallback(const std::string& method, JsonValue& data, JsonValue& out) = 0;
};

}  // namespace Tessaron::QELDesktopSDK
