#pragma once

#include "core/host/LibraryMessageHandler.h"
#include "core/runtime/Singleton.h"

namespace Tessaron::QELDesktopSDK {

// The handler behind the exported functions ("QelSDKUIMessageHandler",
// order 100).
class QelSDKUIMessageHandler : public LibraryMessageHandler, public Singleton {
 public:
  static QelSDKUIMessageHandler* GetInstance(int mode = kGetOrCreate);

  QelSDKUIMessageHandler();
  ~QelSDKUIMessageHandler() override;
};

}  // namespace Tessaron::QELDesktopSDK
