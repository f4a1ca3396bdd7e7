#pragma once
// Test-only: replaces the tool-server client services of the dependency
// container while the object lives, and restores the previous ones.

#include "toolservers/MCPClientUtil.h"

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

}  // namespace Tessaron::QELDesktopSDK::testing_toolservers
