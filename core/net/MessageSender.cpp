/*
 * Turns a JSON request into text, passes it through the bound function pair and reads the result
 * code from the reply. SendMessage does the JSON work and CallProcessMessage the raw call. The
 * pair may be replaced from another thread at any time.
 */
#include "core/net/MessageSender.h"

#include "core/runtime/LibraryMessageHandler.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"

namespace Tessaron::QELDesktopSDK {

void MessageSender::SetFunctions(ProcessMessageFunction processMessage, FreeMessageFunction freeMessage) {
  std::lock_guard<std::mutex> lock(functionsLock_);
  processMessage_ = processMessage;
  freeMessage_ = freeMessage;
}

bool MessageSender::IsBound() const {
  std::lock_guard<std::mutex> lock(functionsLock_);
  return processMessage_ != nullptr;
}

int MessageSender::SendMessage(const std::string& method, const JsonValue& in, JsonValue& out) {
  std::string text = in.ToStdString(true);
  std::string reply;
  if (!CallProcessMessage(method, text, reply)) return kRcNotReachable;
  // A reply that is not JSON leaves a null object; one without a numeric
  // "_returnCode" counts as unanswered.
  if (!out.Parse(std::string_view(reply))) out = JsonValue();
  if (out.IsObject() && out.Get("_returnCode").IsNumber()) return out.Get("_returnCode").AsInt();
  return kRcNoHandler;
}

bool MessageSender::CallProcessMessage(const std::string& method, const std::string& data, std::string& reply) {
  reply.clear();
  ProcessMessageFunction processMessage;
  FreeMessageFunction freeMessage;
  {
    // The pair is copied under the lock and called outside it, so a slow call does not block
    // SetFunctions. A call already under way may therefore still use the old pair after unbinding.
    std::lock_guard<std::mutex> lock(functionsLock_);
    processMessage = processMessage_;
    freeMessage = freeMessage_;
  }
  if (!processMessage) return false;
  QEL_LOG_DEV("CallProcessMessage: %s, data: %s", method.c_str(), RedactJsonText(data).c_str());
  char* r = nullptr;
  try {
    r = processMessage(method.c_str(), data.c_str());
  } catch (...) {
    // The other side's failure stays there: it counts as no reply.
    QEL_LOG_ERROR("CallProcessMessage: %s failed on the other side", method.c_str());
    r = nullptr;
  }
  // The text is copied before freeMessage releases the buffer. freeMessage also runs with null, so
  // it must accept that.
  if (r) reply = r;
  QEL_LOG_DEV("CallProcessMessage: %s, result: %s", method.c_str(), RedactJsonText(reply).c_str());
  if (freeMessage) freeMessage(r);
  return true;
}

}  // namespace Tessaron::QELDesktopSDK
