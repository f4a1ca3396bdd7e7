#pragma once

#include <string>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK::AccessTokenManager {

inline constexpr const char* kDefaultScopes =
    "user:read data:read user:write openid data:write data:create data:search";

// The user's access token with the scopes of args "args"."scope" (the
// default list when absent); empty when the helper gave none.
void GetAccessToken(std::string& token, const JsonValue& args);
void GetAccessTokenJson(std::string& token);
// Fetches the token in the background one second from now.
void SchedulePreFetchAccessToken();
int OnTimerPreFetchAccessToken(void* timer, void* object);
// The refresh callback: tells the host handler the user was updated.
int OnAccessTokenRefreshed(void* reply, void* object);

}  // namespace Tessaron::QELDesktopSDK::AccessTokenManager
