#pragma once

#include "core/analytics/Facet.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/QELString.h"

namespace Tessaron::QELDesktopSDK {

// "TrackEvent" to the kit's core library: the event's JSON with
// "session_id" and, when it holds something, "_moreData". Returns the core
// library's code.
int TrackCoreEvent(const QELString& sessionId, const Facet::Core& event, const JsonValue* more);

}  // namespace Tessaron::QELDesktopSDK
