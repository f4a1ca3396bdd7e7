#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/JsonValue.h"
#include "core/runtime/PipedProcess.h"

namespace Tessaron::QELDesktopSDK {

// How a server is reached; fixed when its record is made.
enum MCPTransportType : std::int32_t {
  kMCPTransportInvalid = 0,
  kMCPTransportHttp = 1,
  kMCPTransportStdio = 2,
  kMCPTransportCustom = 3,  // run by the product; requests go to the host
};

enum MCPServerStatus : std::int32_t {
  kMCPStatusNotStarted = 0,
  kMCPStatusRunning = 1,
  kMCPStatusStopped = 2,
  kMCPStatusUnavailable = 3,
  kMCPStatusUpdating = 4,
  kMCPStatusInactive = 5,  // never set by the library; never launched
};

// Which signer an executable must carry.
enum MCPSignatureCheck : std::int32_t {
  kMCPSigCheckNone = 0,
  kMCPSigCheckMaker = 1,
  kMCPSigCheckThirdParty = 2,
};

// "undergoing update", "inactive", or "" for the other states.
const char* MCPServerStatusText(MCPServerStatus status);

// The field record of one server.
struct MCPServerInfo {
  std::string name;
  std::string command;      // as the entry gives it
  std::string url;          // rewritten at launch
  std::string installPath;  // folder of an installed package
  std::vector<std::string> args;
  std::int64_t pid = -1;
  std::int64_t launchTime = 0;  // ms since the epoch; 0 when none
  std::string lastError;
  MCPServerStatus status = kMCPStatusNotStarted;
  bool launchedBySDK = false;
  MCPSignatureCheck sigcheck = kMCPSigCheckNone;
  std::string publisherName;
  std::string sessionId;  // "Mcp-Session-Id"; "" when none
  bool sessionInitialized = false;
  std::int64_t lastRequestTime = 0;  // ms since the epoch
  std::int64_t lastSuccessTime = 0;  // ms since the epoch; 0 = never
  bool needIdToken = false;
};

// One registered tool server: its fields, the process the library started
// for it, and its cached launch compliance result. Owned by the registry.
// No lock of its own: used from the UI worker (and, for a cancel delivery,
// from the page's thread; see the manager).
class MCPServer {
 public:
  // Reads the entry (ReadEntry); a new record is NotStarted unless the
  // entry marks it Updating.
  MCPServer(MCPTransportType transport, const std::string& name, const JsonValue& entry);
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;
  // Stops a stdio child (through its process object); an HTTP server's
  // process is left running.
  virtual ~MCPServer();

  // Takes the entry's keys into the fields; an absent key leaves its field
  // as it was, except "need_id_token". Never fails.
  void ReadEntry(MCPTransportType transport, const std::string& name, const JsonValue& entry);

  MCPServerStatus GetStatus() const { return info.status; }
  void SetStatus(MCPServerStatus status) { info.status = status; }
  bool IsLaunchedBySDK() const { return info.launchedBySDK; }
  bool IsHttp() const { return transport == kMCPTransportHttp; }
  bool IsCustom() const { return transport == kMCPTransportCustom; }
  bool HasCommand() const { return !info.command.empty(); }
  MCPTransportType GetTransport() const { return transport; }
  const MCPServerInfo& GetInfo() const { return info; }
  MCPServerInfo& GetInfo() { return info; }

  // An HTTP server whose address is not on this machine (any host other
  // than localhost, 127.0.0.1 or [::1]): it is never sent tokens.
  bool IsRemote() const;

  // The remembered compliance result; forgotten when the entry changes.
  void ResetComplianceCache();
  bool HasComplianceResult() const { return complianceChecked; }
  bool GetComplianceResult() const { return compliant; }
  void SetComplianceResult(bool ok);
  // The file the compliance check verified; a launch starts exactly this
  // file. "" until a check passed (or for a server without a command).
  const std::string& GetVerifiedCommandPath() const { return verifiedCommand; }
  void SetVerifiedCommandPath(const std::string& path) { verifiedCommand = path; }

  // installPath joined with command when that file exists, else command.
  static std::string ResolveCommandPath(const std::string& command, const std::string& installPath);
  // The one file a launch of `command` starts, in the launch's order: as
  // given (a bare name through the system's executable search, a relative
  // path against the current folder), then joined to installPath. Full
  // path; "" when no such file exists.
  static std::string ResolveExecutable(const std::string& command, const std::string& installPath);

 protected:
  MCPServerInfo info;
  const MCPTransportType transport;
  bool complianceChecked = false;
  bool compliant = false;
  std::string verifiedCommand;
  std::unique_ptr<PipedProcess> stdioProcess;  // a stdio server's child; empty when none
};

}  // namespace Tessaron::QELDesktopSDK
