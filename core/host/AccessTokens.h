#pragma once

#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// The user's access tokens, as the helper executable provides them.
// Any thread; GetAccessToken may block on the helper.
class IAccessTokens {
 public:
  virtual ~IAccessTokens() = default;
  // The token for the task's scopes; "" when there is none.
  virtual std::string GetAccessToken(const JsonValue& task) = 0;
  // Keeps a token the host handed over, so the helper is not asked for it.
  virtual void SetCachedAccessToken(const JsonValue& token) = 0;
  // Fetches a token ahead of its first use, on the worker's timer.
  virtual void SchedulePreFetchAccessToken() = 0;
};

IAccessTokens& GetAccessTokens();
// Not owned; null puts the library's own back. Returns the one installed before.
IAccessTokens* InstallAccessTokens(IAccessTokens* tokens);

}  // namespace Tessaron::QELDesktopSDK
