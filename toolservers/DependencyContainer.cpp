/*
 * Hands out the client helper and the token provider, and lets a test replace either one. The
 * getters prefer a process-wide override pointer and fall back to the container's own member when
 * it is null; the scoped classes set that pointer and put it back.
 */
#include "toolservers/DependencyContainer.h"

#include <atomic>

#include "toolservers/testsupport_ClientOverrides.h"

namespace Tessaron::QELDesktopSDK {

namespace {
std::atomic<MCPClientUtil*> g_clientOverride{nullptr};
std::atomic<IMcpTokenProvider*> g_tokenOverride{nullptr};
}

DependencyContainer* DependencyContainer::GetInstance(int mode) {
  return GetSingleton<DependencyContainer>(mode, "DependencyContainer", 40);
}

MCPClientUtil& DependencyContainer::GetClientUtil() {
  // A single load serves both the check and the dereference, so an override that ends in between
  // cannot turn this into a null access.
  MCPClientUtil* replacement = g_clientOverride.load();
  return replacement ? *replacement : clientUtil_;
}

IMcpTokenProvider& DependencyContainer::GetTokenProvider() {
  IMcpTokenProvider* replacement = g_tokenOverride.load();
  return replacement ? *replacement : tokenProvider_;
}

}  // namespace Tessaron::QELDesktopSDK

namespace qeltest::toolservers {

// exchange also returns the earlier override, so nested scopes restore each other when they end in
// reverse order. The replacement is not owned and must outlive its use.
ScopedTokenProviderOverride::ScopedTokenProviderOverride(Tessaron::QELDesktopSDK::IMcpTokenProvider* replacement)
    : previous_(Tessaron::QELDesktopSDK::g_tokenOverride.exchange(replacement)) {}

ScopedTokenProviderOverride::~ScopedTokenProviderOverride() { Tessaron::QELDesktopSDK::g_tokenOverride.store(previous_); }

ScopedClientUtilOverride::ScopedClientUtilOverride(Tessaron::QELDesktopSDK::MCPClientUtil* replacement)
    : previous_(Tessaron::QELDesktopSDK::g_clientOverride.exchange(replacement)) {}

ScopedClientUtilOverride::~ScopedClientUtilOverride() { Tessaron::QELDesktopSDK::g_clientOverride.store(previous_); }

}  // namespace qeltest::toolservers

