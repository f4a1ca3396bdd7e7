/*
 * Sends named JSON messages to three sibling libraries and wraps the common requests in plain
 * functions. Each library has one slot holding a shared sender, which is made and given its
 * folders on first use. SendLibraryMessage picks the slot from the text before the first dot, and
 * the helpers build a request and go through it or straight to a sender. ReleaseLibrarySenders
 * empties the slots; a send after that creates a new sender.
 */
#include "core/net/CoreLibraryMessages.h"

#include <mutex>

#include "core/runtime/LibraryMessageHandler.h"
#include "core/runtime/SdkFolders.h"

namespace Tessaron::QELDesktopSDK {

namespace {

using SenderPtr = std::shared_ptr<LibraryMessageSenderQELSDKWrapper>;

// Everything needed to build one library's sender, together with the sender itself. `lock` guards
// `sender` only; the other fields do not change after start-up.
struct SenderSlot {
  const char16_t* windowsFileName;
  const char* suffix;
  bool coreFolders;  // the kit's common binary and data folders, else the companion's
  std::mutex lock;
  SenderPtr sender;
};

SenderSlot g_core{u"QelSDKCore.dll", "_QelSDKCore", true, {}, {}};
SenderSlot g_ui{u"QelSDKUI.dll", "_QelSDKUI", true, {}, {}};
SenderSlot g_lumaris{u"LumarisCore.dll", "_LumarisCore", false, {}, {}};

// Returns a counted reference, so a sender in use outlives a release that happens during the send.
SenderPtr GetSender(SenderSlot& slot) {
  // Always under the slot's lock: a read without it races with the release.
  std::lock_guard<std::mutex> lock(slot.lock);
  if (!slot.sender) {
    auto s = std::make_shared<LibraryMessageSenderQELSDKWrapper>(PlatformModuleFileName(slot.windowsFileName),
                                                                  slot.suffix);
    std::u16string folder;
    if (slot.coreFolders) {
      // A folder that cannot be found is simply not set, and the sender is still created.
      if (GetCommonSdkBinFolder(folder)) s->SetAlternateFolder(folder);
      if (GetSdkDataFolder(folder)) s->SetDataFolder(folder);
    } else if (GetCommonLumarisBinFolder(folder)) {
      s->SetAlternateFolder(folder);
    }
    // Stored only once its folders are set, so no caller gets a half-prepared sender.
    slot.sender = std::move(s);
  }
  return slot.sender;
}

void Release(SenderSlot& slot) {
  SenderPtr s;
  {
    std::lock_guard<std::mutex> lock(slot.lock);
    // Leaves the slot empty. `s` is declared outside the inner block, so the reference is dropped
    // after the lock has been released.
    s.swap(slot.sender);
  }
  // The library is finalised and unloaded here (or by the last holder),
  // outside the slot's lock.
}

}  // namespace

SenderPtr GetCoreLibrarySender() { return GetSender(g_core); }
SenderPtr GetUILibrarySender() { return GetSender(g_ui); }
SenderPtr GetLumarisLibrarySender() { return GetSender(g_lumaris); }

void ReleaseLibrarySenders() {
  Release(g_core);
  Release(g_ui);
  Release(g_lumaris);
}

int SendLibraryMessage(const std::string& targetAndMethod, JsonValue& data) {
  std::string target = "QelSDKCore";
  std::string method = targetAndMethod;
  // Splits at the first dot only: "LumarisCore.EventListener" gives target "LumarisCore" and
  // method "EventListener", while "GetSessionId" has no dot and goes to the core library whole.
  size_t dot = targetAndMethod.find('.');
  if (dot != std::string::npos) {
    target = targetAndMethod.substr(0, dot);
    method = targetAndMethod.substr(dot + 1);
  }
  SenderPtr sender;
  if (target == "QelSDKCore")
    sender = GetCoreLibrarySender();
  else if (target == "QelSDKUI")
    sender = GetUILibrarySender();
  else if (target == "LumarisCore")
    sender = GetLumarisLibrarySender();
  else
    return kRcNoHandler;
  // The same value is request and reply, so the caller's request is replaced by the answer. For an
  // unknown target it stays untouched.
  return sender->Send(method, data, data);
}

int NotifyDADialogShown(const JsonValue& preferences) {
  JsonValue data;
  data["DialogShown"] = true;
  if (!preferences.IsNull()) data["preferences"] = preferences;
  return GetCoreLibrarySender()->Send("SetDADialogShown", data, data);
}

// Anything that is not an object counts as empty, and so does {}. One member besides "facets" is
// enough to make the event worth sending.
bool IsEmptyEventJson(const JsonValue& eventJson) {
  if (!eventJson.IsObject()) return true;
  for (const std::string& key : eventJson.MemberNames())
    if (key != "facets") return false;
  return true;
}

int TrackCoreEventJson(const std::string& sessionId, const JsonValue& eventJson, const JsonValue* more) {
  if (IsEmptyEventJson(eventJson)) return kRcInvalidArgs;
  // Works on a copy, so the caller's event does not gain the session fields.
  JsonValue json = eventJson;
  json["session_id"] = sessionId;
  if (more && more->Size() > 0) json["_moreData"] = *more;
  JsonValue reply;
  return GetCoreLibrarySender()->Send("TrackEvent", json, reply);
}

int SendProductMessageToSession(const std::string& destinationSessionId, const JsonValue& data) {
  JsonValue msg = data;
  msg["dst_session_id"] = destinationSessionId;
  JsonValue reply;
  return GetLumarisLibrarySender()->Send("SendProductMessage", msg, reply);
}

int RequestSessionId(std::string& sessionId) {
  JsonValue data;
  int code = SendLibraryMessage("GetSessionId", data);
  // A missing or non-text id clears the caller's string, so no earlier value survives a failed
  // request.
  sessionId = data.Get("session_id").IsString() ? data.Get("session_id").AsStdString() : std::string();
  return code;
}

int RequestProductInfo(const std::string& sessionId, JsonValue& reply) {
  // `reply` carries the request as well; clearing it first keeps old contents from being sent
  // along.
  reply = JsonValue();
  reply["session_id"] = sessionId;
  return SendLibraryMessage("GetProductInfo", reply);
}

int RequestGroupInformation(const std::string& sessionId, JsonValue& reply) {
  reply = JsonValue();
  reply["session_id"] = sessionId;
  return SendLibraryMessage("GetGroupInformation", reply);
}

int RequestLumarisEnabledForAssistant() {
  JsonValue data;
  return SendLibraryMessage("IsLumarisEnabledForAssistant", data);
}

int SubscribeLibraryEvent(const std::string& target, const std::string& eventName, bool remove) {
  JsonValue data;
  data["eventName"] = eventName;
  // The callback is named after the event: "X" is delivered to "QelSDKUI.X".
  data["callback"] = "QelSDKUI." + eventName;
  if (remove) data["remove"] = true;
  return SendLibraryMessage(target + ".EventListener", data);
}

}  // namespace Tessaron::QELDesktopSDK
