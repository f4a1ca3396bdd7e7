/*
 * Gets the user's access token through QelSDKUtil and connects its refresh to the host.
 * GetAccessToken fills in scopes and environment, registers the refresh callback once and then
 * asks for the token. The pre-fetch goes from a timer to a posted task, so the timer callback
 * itself does not wait for the helper.
 */
#include "core/identity/AccessTokenManager.h"

#include "core/identity/QelSDKUtil.h"
#include "core/runtime/HostNotifier.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ReturnCodes.h"

namespace Tessaron::QELDesktopSDK::AccessTokenManager {

namespace {
constexpr std::int64_t kTokenWaitMs = 10000;
}

void GetAccessToken(std::string& token, const JsonValue& args) {
  token.clear();
  QelSDKUtil* util = QelSDKUtil::GetInstance();
  if (!util) return;
  JsonValue req = args;
  req["nubra"] = true;
  const JsonValue& scope = args.Get("args").Get("scope");
  std::string scopeText = scope.IsString() ? scope.AsStdString() : std::string();
  req["scope"] = scopeText.empty() ? std::string(kDefaultScopes) : scopeText;
  std::string env;
  if (QelSDKUtil::GetMorvelEnv(env)) req["morvel_env"] = env;
  // This must come before GetUserID: a token cached while the flag is unset gets no refresh timer.
  if (!QelSDKUtil::IsRefreshCallbackSet()) {
    util->MarkRefreshCallbackSet();
    util->SetRefreshCallback(CallbackRecord::FromFunction(&OnAccessTokenRefreshed));
  }
  // Without force, a cached token that is still valid is returned and no helper process starts.
  int code = util->GetUserID(req, kTokenWaitMs, false);
  if (code == 0) token = req.Get("access_token").AsStdString();
}

void GetAccessTokenJson(std::string& token) { GetAccessToken(token, JsonValue()); }

void SchedulePreFetchAccessToken() {
  QEL_LOG_DEBUG("AccessTokenManager: Scheduling async access token pre-fetch");
  QelSDKUtil::ScheduleTimer("PreFetchAccessToken", -1, CallbackRecord::FromFunction(&OnTimerPreFetchAccessToken));
  QelSDKUtil::PostTask("noop");
}

int OnTimerPreFetchAccessToken(void*, void*) {
  QEL_LOG_DEBUG("AccessTokenManager: OnTimerPreFetchAccessToken");
  QelSDKUtil::PostTask("accesstoken");
  return kRcSuccess;
}

int OnAccessTokenRefreshed(void*, void*) {
  // The message carries a fixed flag, not the token.
  HostNotifier().DeliverHostMessage("OnUserUpdated", "{\"_access_token_already_refreshed\":true}");
  return kRcSuccess;
}

}  // namespace Tessaron::QELDesktopSDK::AccessTokenManager
