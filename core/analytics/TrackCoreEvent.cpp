/*
 * Turns an event into JSON and hands it, with the session id and extra data, to the core library's
 * message layer.
 */
#include "core/analytics/TrackCoreEvent.h"

#include "core/net/CoreLibraryMessages.h"

namespace Tessaron::QELDesktopSDK {

int TrackCoreEvent(const QELString& sessionId, const Facet::Core& event, const JsonValue* more) {
  JsonValue json;
  event.ToJson(json, nullptr);
  return TrackCoreEventJson(sessionId.ToStdString(), json, more);
}

}  // namespace Tessaron::QELDesktopSDK
