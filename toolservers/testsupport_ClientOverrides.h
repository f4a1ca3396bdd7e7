#pragma once
// Test-only: replaces the tool-server client services of the dependency
// container while the object lives, and restores the previous ones.

#include "toolservers/MCPClientUtil.h"
#include "toolservers/McpTokenProvider.h"

namespace qeltest::toolservers {

class ScopedClientUtilOverride {
 public:
  explicit ScopedClientUtilOverride(Tessaron::QELDesktopSDK::MCPClientUtil* replacement);
  ~ScopedClientUtilOverride();
  ScopedClientUtilOverride(const ScopedClientUtilOverride&) = delete;
  ScopedClientUtilOverride& operator=(const ScopedClientUtilOverride&) = delete;

 private:
  Tessaron::QELDesktopSDK::MCPClientUtil* previous_;
};

// The same for the token provider.
class ScopedTokenProviderOverride {
 public:
  explicit ScopedTokenProviderOverride(Tessaron::QELDesktopSDK::IMcpTokenProvider* replacement);
  ~ScopedTokenProviderOverride();
  ScopedTokenProviderOverride(const ScopedTokenProviderOverride&) = delete;
  ScopedTokenProviderOverride& operator=(const ScopedTokenProviderOverride&) = delete;

 private:
  Tessaron::QELDesktopSDK::IMcpTokenProvider* previous_;
};

}  // namespace qeltest::toolservers
