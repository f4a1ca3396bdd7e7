#pragma once

#include "core/net/LibraryMessageSender.h"

namespace Tessaron::QELDesktopSDK {

// The kit's interface version, added to every non-empty request object.
inline constexpr const char* kSdkApiVersion = "6.4.14.18";

// A sibling sender that adds "_sdk_api_version" to every non-empty request
// object and binds the core library's analytics exports after a load.
class LibraryMessageSenderQELSDKWrapper : public LibraryMessageSender {
 public:
  using TrackFunction = int (*)(const char*);

  using LibraryMessageSender::LibraryMessageSender;

  int Send(const std::string& method, const JsonValue& in, JsonValue& out) override;
  void OnLibraryLoaded(HMODULE module) override;

  TrackFunction TrackApiFunction() const { return trackApi_; }

 private:
  TrackFunction trackApi_ = nullptr;
  TrackFunction trackMicroEvent_ = nullptr;
  TrackFunction trackEventDuration_ = nullptr;
  TrackFunction addMetricValue_ = nullptr;
};

}  // namespace Tessaron::QELDesktopSDK
