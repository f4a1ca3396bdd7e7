#include "core/host/QelSDKUIMessageHandler.h"

namespace Tessaron::QELDesktopSDK {

QelSDKUIMessageHandler* QelSDKUIMessageHandler::GetInstance(int mode) {
  return GetSingleton<QelSDKUIMessageHandler>(mode, "QelSDKUIMessageHandler", 100);
}

QelSDKUIMessageHandler::QelSDKUIMessageHandler() = default;
QelSDKUIMessageHandler::~QelSDKUIMessageHandler() = default;

}  // namespace Tessaron::QELDesktopSDK
