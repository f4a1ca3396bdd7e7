#pragma once

#include "core/net/CurlHttpClient.h"
#include "core/net/IHttpClient.h"
#include "core/runtime/Singleton.h"
#include "toolservers/InstallerStartup.h"
#include "toolservers/MCPClientUtil.h"
#include "toolservers/McpTokenProvider.h"

namespace Tessaron::QELDesktopSDK {

// Process-wide holder of the tool-server services ("DependencyContainer",
// order 40). Its members have no lock of their own and are used from the
// UI worker; the installer start-up locks itself.
class DependencyContainer : public Singleton {
 public:
  static DependencyContainer* GetInstance(int mode = kGetOrCreate);

  DependencyContainer() = default;
  // Joins an installer initialisation that is still running.
  ~DependencyContainer() override = default;

  // The client services, or the test override while one is installed.
  MCPClientUtil& GetClientUtil();
  // The one HTTP client shared by ordinary tool-server requests.
  IHttpClient& GetHttpClient() { return httpClient_; }
  // The one token provider (locks itself; any thread), or the test
  // override while one is installed.
  IMcpTokenProvider& GetTokenProvider();
  InstallerStartup& GetInstallerStartup() { return installerStartup_; }

 private:
  MCPClientUtil clientUtil_;
  CurlHttpClient httpClient_;
  McpTokenProvider tokenProvider_;
  // Last member, so it is joined first, while the others still exist.
  InstallerStartup installerStartup_;
};

}  // namespace Tessaron::QELDesktopSDK
