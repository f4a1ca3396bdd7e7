#pragma once
// Test-only: replaces the tool-server client services of the dependency
// container while the object lives, and restores the previous ones.

#include "toolservers/MCPClientUtil.h"
#include "toolservers/McpTokenProvider.h"

namespace Tessaron::QELDesktopSDK::testing_toolservers {

class ScopedClientUtilOverride {
 public:
  explicit ScopedClientUtilOverride(MCPClientUtil* replacement);
  ~ScopedClientUtilOverride();
  ScopedClientUtilOverride(const ScopedClientUtilOverride&) = delete;
  ScopedClientUtilOverride& operator=(const ScopedClientUtilOverride&) = delete;

 private:
  MCPClientUtil* previous_;
};

// The same for the token provider.
class ScopedTokenProviderOverride {
 public:
  explicit ScopedTokenProviderOverride(IMcpTokenProvider* replacement);
  ~ScopedTokenProviderOverride();
  ScopedTokenProviderOverride(const ScopedTokenProviderOverride&) = delete;
  ScopedTokenProviderOverride& operator=(const ScopedTokenProviderOverride&) = delete;

 private:
  IMcpTokenProvider* previous_;
};

}  // namespace Tessaron::QELDesktopSDK::testing_toolservers
