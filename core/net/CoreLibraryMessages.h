#pragma once

#include <memory>
#include <string>

#include "core/net/LibraryMessageSenderQELSDKWrapper.h"
#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// The shared senders, one per sibling library, made on first use and kept
// until the library unloads. Callers hold the returned reference for the
// duration of a send.
std::shared_ptr<LibraryMessageSenderQELSDKWrapper> GetCoreLibrarySender();
std::shared_ptr<LibraryMessageSenderQELSDKWrapper> GetUILibrarySender();
std::shared_ptr<LibraryMessageSenderQELSDKWrapper> GetLumarisLibrarySender();
// Drops the shared senders: each unloads its library after its Finalize
// (the library's unload; tests).
void ReleaseLibrarySenders();

// "target.method" or "method" (target "QelSDKCore"); targets "QelSDKCore",
// "QelSDKUI", "LumarisCore". `data` is the request and receives the reply.
// Returns the reply's "_returnCode", 2 for an unknown target.
int SendLibraryMessage(const std::string& targetAndMethod, JsonValue& data);

// "SetDADialogShown" {"DialogShown": true, "preferences"} to the core library.
int NotifyDADialogShown(const JsonValue& preferences);
// An event's JSON with no field but the list of its facets says nothing:
// it is not sent.
bool IsEmptyEventJson(const JsonValue& eventJson);
// "TrackEvent" with a core event's JSON, "session_id" and, when non-empty,
// "_moreData". An empty event gives 3 and sends nothing.
int TrackCoreEventJson(const std::string& sessionId, const JsonValue& eventJson, const JsonValue* more);
// "SendProductMessage" to the companion library with "dst_session_id".
int SendProductMessageToSession(const std::string& destinationSessionId, const JsonValue& data);

// The core library's requests of the host message handler.
int RequestSessionId(std::string& sessionId);                                  // "GetSessionId"
int RequestProductInfo(const std::string& sessionId, JsonValue& reply);        // "GetProductInfo"
int RequestGroupInformation(const std::string& sessionId, JsonValue& reply);   // "GetGroupInformation"
int RequestLumarisEnabledForAssistant();                                       // 0: enabled
// "EventListener" to "QelSDKCore" or "LumarisCore": the library calls back
// "QelSDKUI.<eventName>"; `remove` unsubscribes.
int SubscribeLibraryEvent(const std::string& target, const std::string& eventName, bool remove);

}  // namespace Tessaron::QELDesktopSDK
