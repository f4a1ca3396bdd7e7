#pragma once

// Lock rules: stdioLock guards stdioProcess (every read and write of its
// pipes, and replacing or dropping it), stdioAwaited, stdioSetAside and, for
// a stdio server, info.sessionInitialized. It is held only for one pipe
// call or one bookkeeping step, never while waiting for output or for a
// child to end, so a cancellation written from the page's thread never
// waits for the worker's answer. httpLock guards, for an HTTP server,
// info.sessionId, info.sessionInitialized and httpInitRefused: a cancel
// delivery on the page's thread reads them while the worker may open a
// session; it is never held during an exchange. Everything else is used by
// the UI worker.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/JsonValue.h"
#include "core/runtime/PipedProcess.h"
#include "core/runtime/ProcessJob.h"
#include "core/runtime/StdMutex.h"
#include "toolservers/McpTokenProvider.h"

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

class IHttpClient;
struct HttpResponse;

// How one request is delivered; ordinary requests pass none.
struct MCPSendOptions {
  bool cancelDelivery = false;        // a cancellation sent while another request may run
  IHttpClient* httpClient = nullptr;  // instead of the shared client
  std::int64_t timeoutMs = 0;         // HTTP time-out of this delivery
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

  // ---- Launch, shutdown and requests (UI worker unless noted) ----

  // False when the server is updating or inactive, its transport is
  // Invalid, or the process does not start (status Unavailable, lastError).
  virtual bool Launch();
  // Stop, then Launch only when the stop succeeded.
  virtual bool Restart();
  // Close message (stdio: end of input), then a forced kill; the whole
  // process group ends. False when the library did not start the server or
  // it could not be ended.
  virtual bool Shutdown();
  // Forced stop; false when the library did not start the server.
  virtual bool Stop();
  virtual bool ReservedQuery() { return true; }
  virtual bool IsProcessRunning();
  // IsProcessRunning, for Http and Stdio servers only.
  virtual bool IsAlive();
  // One JSON-RPC request: 0 answered (the answer in `response`), 1000 a
  // transport failure or time-out, 8 for Custom and Invalid servers; over
  // HTTP also 1003 (no token) and 2 (an answer that cannot be read). A
  // request may also come from the page's thread (a cancellation, with
  // options naming its own HTTP client).
  virtual int SendRequest(const JsonValue& request, JsonValue& response, const MCPSendOptions* options);
  // Waits up to 1000 ms for the process to end.
  virtual bool WaitForExit();

  void RefreshServerStatus();
  // Running, started here, not Custom, and no request for the idle threshold.
  bool IsIdle();
  // The same at `nowMs` (ms since the epoch), for an injected clock.
  bool IsIdleAt(std::int64_t nowMs);
  // The stdio read time-out; 0 (the default) uses "MCPHTTPRequestTimeout".
  void SetReadTimeoutMs(std::int64_t ms) { readTimeoutMs = ms; }

  // Token requests for this server: resource = its url, default scope.
  static void FillTokenRequest(McpTokenRequest& request, const std::string& resource, const char* scope);
  McpTokenRequest MakeTokenRequest() const;

  // The session opening of both transports.
  static JsonValue MakeInitializeMessage();
  static JsonValue MakeInitializedNotification();

 protected:
  bool LaunchHttp();
  bool LaunchStdio();
  bool TryGracefulShutdown();
  bool SendCloseMessage();
  bool WaitForProcessExit();
  bool ForceKillProcess();
  void UpdateStatusAfterShutdown();

  // Stdio exchange. Any thread; see the lock rules above.
  int SendRequestStdio(const JsonValue& request, JsonValue& response);
  // Null response: the request is only written.
  int StdioWriteAndRead(const JsonValue& request, JsonValue* response);
  // Null response: drains what is waiting. With one, waits for the answer
  // whose "id" equals `id`; other messages are set aside or answered.
  int StdioReadResponse(JsonValue* response, std::int64_t timeoutMs, const JsonValue* id = nullptr);
  void SendStdioInitializeRequest();
  bool ShutdownStdio();

  // HTTP exchange (UI worker; a cancel delivery from the page's thread with
  // its own client). 0 answered, 1003 no token, 2 an answer that cannot be
  // read, 1000 a transport, HTTP or session failure (error in `response`).
  int SendRequestHttp(const JsonValue& request, JsonValue& response, const MCPSendOptions* options);
  // The options' client and time-out, else the shared client with
  // `timeoutMs`; reset, with the always-headers and the session id.
  IHttpClient& MakeHttpClient(std::int64_t timeoutMs, const MCPSendOptions* options);
  // Bit 0: an access token was added; bit 1: an identity token too. No
  // token ever goes to a server that is not on this machine.
  int AddAuthHeaders(IHttpClient& client);
  // Opens a session on `client` and prepares that same client again.
  void SendInitalizeRequest(IHttpClient& client, const MCPSendOptions* options);
  // False when the server did not acknowledge the close message.
  bool SendHttpCloseMessage();

 private:
  // Whether tokens are asked for and sent: no bypass and a local server.
  bool HttpAuthWanted(bool bypass) const;
  std::string HttpSessionId() const;
  // The one retry after an authorisation failure or a lost session; false
  // when it is not tried or fails (`last` then holds its exchange).
  bool SendRequestHttpWithRetry(const std::string& body, const JsonValue& request, JsonValue& response,
                                const MCPSendOptions* options, bool bypass, bool sentSession, HttpResponse& last,
                                int& lastCurl);
  bool PostAndParse(const std::string& body, const JsonValue& request, JsonValue& response,
                    const MCPSendOptions* options, bool bypass, HttpResponse& last, int& lastCurl);
  JsonValue MakeHttpErrorResponse(int curlCode, const HttpResponse& last) const;

  std::int64_t ReadTimeout() const;
  // Under stdioLock: one line of output, or false (none, or no child);
  // `pending` is what has arrived of a line not yet complete.
  bool ReadStdioLine(std::string& line, std::string& stderrText, bool& childGone, size_t& pending);
  bool WriteStdioLine(const std::string& text);
  // A request the server sent us: "ping" gets an empty result, any other
  // method "method not found".
  void AnswerServerRequest(const JsonValue& message);
  // Drops the stdio child (stopping it outside the lock) and the session.
  void DropStdioProcess();

 protected:
  MCPServerInfo info;
  const MCPTransportType transport;
  bool complianceChecked = false;
  bool compliant = false;
  std::string verifiedCommand;
  std::vector<std::string> entryArgs;  // the entry's arguments, placeholders kept
  std::unique_ptr<PipedProcess> stdioProcess;  // a stdio server's child; empty when none; guarded by stdioLock

  mutable StdMutex stdioLock;
  std::multiset<std::string> stdioAwaited;         // ids of answers being waited for; guarded by stdioLock
  std::map<std::string, JsonValue> stdioSetAside;  // their answers, read by another reader; guarded by stdioLock
  mutable StdMutex httpLock;
  bool httpInitRefused = false;  // initialize answered 404: never asked again; guarded by httpLock
  ProcessJob processJob;         // the launched process and what it starts
  std::int64_t readTimeoutMs = 0;
};

}  // namespace Tessaron::QELDesktopSDK
