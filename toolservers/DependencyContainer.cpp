#include "toolservers/DependencyContainer.h"

#include <atomic>

#include "toolservers/testing_toolservers.h"

namespace Tessaron::QELDesktopSDK {

namespace {
std::atomic<MCPClientUtil*> g_clientOverride{nullptr};
std::atomic<IMcpTokenProvider*> g_tokenOverride{nullptr};
}

DependencyContainer* DependencyContainer::GetInstance(int mode) {
  return GetSingleton<DependencyContainer>(mode, "DependencyContainer", 40);
}

MCPClientUtil& DependencyContainer::GetClientUtil() {
  MCPClientUtil* replacement = g_clientOverride.load();
  return replacement ? *replacement : clientUtil_;
}

IMcpTokenProvider& DependencyContainer::GetTokenProvider() {
  IMcpTokenProvider* replacement = g_tokenOverride.load();
  return replacement ? *replacement : tokenProvider_;
}

namespace testing_toolservers {

ScopedTokenProviderOverride::ScopedTokenProviderOverride(IMcpTokenProvider* replacement)
    : previous_(g_tokenOverride.exchange(replacement)) {}

ScopedTokenProviderOverride::~ScopedTokenProviderOverride() { g_tokenOverride.store(previous_); }

ScopedClientUtilOverride::ScopedClientUtilOverride(MCPClientUtil* replacement)
    : previous_(g_clientOverride.exchange(replacement)) {}

ScopedClientUtilOverride::~ScopedClientUtilOverride() { g_clientOverride.store(previous_); }

}  // namespace testing_toolservers

}  // namespace Tessaron::QELDesktopSDK
