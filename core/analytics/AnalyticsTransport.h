#pragma once

#include <string>

#include "core/analytics/Facet.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/QELString.h"

namespace Tessaron::QELDesktopSDK::AnalyticsTransport {

// Sends one message to the kit's core library; data is the request and
// receives the reply. Returns the reply's "_returnCode".
using SendFn = int (*)(const std::string& method, JsonValue& data);
int SendToCoreLibrary(const std::string& method, JsonValue& data);
void SetSender(SendFn fn);

// "TrackEvent" with the event's JSON, "session_id" and "_moreData".
int SendCoreEvent(const QELString& sessionId, const Facet::Core& event, const JsonValue* more);

}  // namespace Tessaron::QELDesktopSDK::AnalyticsTransport
