#pragma once

// Test-only: a host message through the library's export, as a host sends it.

#include <string>
#include <string_view>

#include "core/host/Exports.h"
#include "core/runtime/JsonValue.h"

namespace qeltest {

// The parsed reply; empty when the export answered nothing.
inline Tessaron::QELDesktopSDK::JsonValue Send(const std::string& msg, const std::string& data) {
  char* r = ProcessMessage_QelSDKUI(msg.c_str(), data.c_str());
  Tessaron::QELDesktopSDK::JsonValue v;
  if (r) v.Parse(std::string_view(r));
  FreeMessage_QelSDKUI(r);
  return v;
}

// The reply's "_returnCode"; -999 when it has none.
inline int ReplyCode(const Tessaron::QELDesktopSDK::JsonValue& reply) {
  return reply.HasMember("_returnCode") ? reply.Get("_returnCode").AsInt() : -999;
}

}  // namespace qeltest
