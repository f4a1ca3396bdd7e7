/*
 * Turns a core event into JSON and hands it to one replaceable sender pointer, so SetSender must
 * run before messages can leave. With no sender set, the result is 8.
 */
#include "core/analytics/AnalyticsTransport.h"

#include <atomic>

namespace Tessaron::QELDesktopSDK::AnalyticsTransport {

namespace {
std::atomic<SendFn> g_sender{nullptr};
}

int SendToCoreLibrary(const std::string& method, JsonValue& data) {
  SendFn fn = g_sender.load(std::memory_order_acquire);
  if (!fn) return 8;
  return fn(method, data);
}

void SetSender(SendFn fn) { g_sender.store(fn, std::memory_order_release); }

int SendCoreEvent(const QELString& sessionId, const Facet::Core& event, const JsonValue* more) {
  JsonValue json;
  event.ToJson(json, nullptr);
  if (json.IsFalse()) return 3;
  json["session_id"] = JsonValue(sessionId);
  // Null or empty extra data leaves the key out altogether.
  if (more && more->Size() > 0) json["_moreData"] = *more;
  return SendToCoreLibrary("TrackEvent", json);
}

}  // namespace Tessaron::QELDesktopSDK::AnalyticsTransport
