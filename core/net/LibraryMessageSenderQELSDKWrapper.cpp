/*
 * Stamps the interface version onto outgoing object requests and looks up four analytics exports
 * once a module is there. Null, arrays and empty objects pass to the base Send unchanged.
 */
#include "core/net/LibraryMessageSenderQELSDKWrapper.h"

namespace Tessaron::QELDesktopSDK {

int LibraryMessageSenderQELSDKWrapper::Send(const std::string& method, const JsonValue& in, JsonValue& out) {
  if (in.IsObject() && in.Size() > 0) {
    JsonValue request = in;
    request["_sdk_api_version"] = kSdkApiVersion;
    return LibraryMessageSender::Send(method, request, out);
  }
  return LibraryMessageSender::Send(method, in, out);
}

void LibraryMessageSenderQELSDKWrapper::OnLibraryLoaded(HMODULE module) {
  // trackApi_ doubles as the mark that the lookup is done; while it is null, a later load looks up
  // all four again.
  if (!module || trackApi_) return;
  trackApi_ = reinterpret_cast<TrackFunction>(GetProcAddress(module, "TrackAPI_QelSDKCore"));
  trackMicroEvent_ = reinterpret_cast<TrackFunction>(GetProcAddress(module, "TrackMicroEvent_QelSDKCore"));
  trackEventDuration_ = reinterpret_cast<TrackFunction>(GetProcAddress(module, "TrackEventDuration_QelSDKCore"));
  addMetricValue_ = reinterpret_cast<TrackFunction>(GetProcAddress(module, "AddMetricValue_QelSDKCore"));
}

}  // namespace Tessaron::QELDesktopSDK
