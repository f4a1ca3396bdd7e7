/*
 * Passes token requests on to the identity code behind a replaceable slot, so callers use one
 * accessor whether the default or an installed implementation answers.
 */
#include "core/host/AccessTokens.h"

#include "core/host/ServiceSlot.h"
#include "core/identity/AccessTokenManager.h"
#include "core/identity/QelSDKUtil.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class HelperAccessTokens : public IAccessTokens {
 public:
  std::string GetAccessToken(const JsonValue& task) override {
    // Starts empty, so a call that leaves it untouched yields "".
    std::string token;
    AccessTokenManager::GetAccessToken(token, task);
    return token;
  }
  void SetCachedAccessToken(const JsonValue& token) override {
    // Without a util instance the token is dropped silently.
    if (QelSDKUtil* util = QelSDKUtil::GetInstance(kGetOrCreate)) util->SetCachedAccessToken(token);
  }
  void SchedulePreFetchAccessToken() override { AccessTokenManager::SchedulePreFetchAccessToken(); }
};

constinit ServiceSlot<IAccessTokens, HelperAccessTokens> g_slot;  // its own made on first use

}  // namespace

IAccessTokens& GetAccessTokens() { return g_slot.Get(); }
IAccessTokens* InstallAccessTokens(IAccessTokens* tokens) { return g_slot.Install(tokens); }

}  // namespace Tessaron::QELDesktopSDK
