#pragma once

#include <mutex>
#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// The other side's message functions of the four-function interface.
using ProcessMessageFunction = char* (*)(const char* msg, const char* msgData);
using FreeMessageFunction = void (*)(char* reply);

// Sends a named message with JSON data through a bound ProcessMessage
// function; the reply's "_returnCode" is the result.
class MessageSender {
 public:
  MessageSender() = default;
  MessageSender(const MessageSender&) = delete;
  MessageSender& operator=(const MessageSender&) = delete;

  virtual int SendMessage(const std::string& method, const JsonValue& in, JsonValue& out);
  virtual bool CallProcessMessage(const std::string& method, const std::string& data, std::string& reply);
  virtual ~MessageSender() = default;

  // (null, null) unbinds. The pair is replaced as one, so a call never
  // frees a reply with another registration's FreeMessage.
  void SetFunctions(ProcessMessageFunction processMessage, FreeMessageFunction freeMessage);
  bool IsBound() const;

 private:
  mutable std::mutex functionsLock_;
  ProcessMessageFunction processMessage_ = nullptr;
  FreeMessageFunction freeMessage_ = nullptr;
};

}  // namespace Tessaron::QELDesktopSDK
