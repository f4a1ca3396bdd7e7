#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/JsonValue.h"
#include "core/runtime/ProcessLauncher.h"
#include "toolservers/MCPServer.h"

namespace Tessaron::QELDesktopSDK {

// The tool-server code's way to the platform: messages to the product, the
// executable signature policy, processes and the installer service. No
// state of its own. Called from the UI worker; the installer calls also
// from the installer start-up thread (the wrapper locks itself). Tests
// replace it through ScopedClientUtilOverride
// (toolservers/testsupport_ClientOverrides.h). Nothing here throws.
class MCPClientUtil {
 public:
  virtual ~MCPClientUtil() = default;

  // The host callback's code; 8 when the library has no message handler.
  // Any thread.
  virtual int SendMessageToProduct(const std::string& method, JsonValue& data, JsonValue& reply);
  // The launch policy of a tool-server executable: true when it may run.
  // `resolvedPath` is the file the launch starts ("" to check `command`).
  virtual bool VerifyExecutableCertificate(const std::string& command, const std::string& resolvedPath,
                                           MCPSignatureCheck sigcheck, const std::string& publisherName);
  // Process id, < 1 on failure.
  virtual std::int64_t LaunchProcessWrapper(const std::string& command, const std::vector<std::string>& args,
                                            LaunchFlags flags);
  virtual bool KillProcess(std::int64_t pid, std::uint32_t timeoutMs);
  // True while it runs (also when it cannot be opened for lack of rights).
  virtual bool IsProcessRunning(std::int64_t pid);
  // The installer-service wrapper's codes, unchanged.
  virtual int InitializeWEXO(const std::string& productLine, const std::string& release);
  virtual int QueryLocalMCPServers(std::string& response);
  virtual int UninitializeWEXO();

  // The trusted interpreter whose name `fileName` is (a listed name, its
  // windowed variant, a version suffix and the executable extension
  // allowed: "python3.12.exe", "javaw"); "" when it is none.
  static std::string TrustedInterpreterName(const std::string& fileName);
};

// Settings, read at every call (global scope): "MCPHTTPRequestTimeout"
// seconds (20) and "MCPIdleThresholdMin" minutes (5), in milliseconds.
std::int64_t GetMCPHttpRequestTimeoutMs();
std::int64_t GetMCPIdleThresholdMs();

// Whether the UI worker is quitting; false when there is no task handler.
bool IsQuitRequested();

}  // namespace Tessaron::QELDesktopSDK
