/*
 * Starts, watches and ends one tool server, and exchanges JSON-RPC messages with a child over its
 * standard input and output. ReadEntry fills info from the configuration, Launch branches by
 * transport and puts the new process into processJob, and SendRequest uses the session that
 * follows. Shutdown asks the server to close and turns to a forced kill when that fails; a
 * successful end resets the record for the next launch. stdioLock guards the child, the awaited
 * ids and the answers set aside, and it is released before any slow wait on the child.
 */
#include "toolservers/MCPServer.h"

#include <algorithm>

#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ProcessLauncher.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"
#include "toolservers/DependencyContainer.h"
#include "toolservers/MCPClientUtil.h"
#include "toolservers/NetworkUtil.h"

namespace Tessaron::QELDesktopSDK {

const char* MCPServerStatusText(MCPServerStatus status) {
  switch (status) {
    case kMCPStatusUpdating: return "undergoing update";
    case kMCPStatusInactive: return "inactive";
    default: return "";
  }
}

// ---- Record: construction, entry, compliance cache ----

namespace {

// False for an empty list. An entry can carry several modes, so each one is compared.
bool RegisterModeContains(const JsonValue& entry, int mode) {
  const JsonValue& modes = entry.Get("registerMode");
  for (size_t i = 0; i < modes.Size(); ++i)
    if (modes.At(static_cast<int>(i)).AsInt() == mode) return true;
  return false;
}

constexpr int kRegisterModeWEXO = 2;
constexpr int kRegisterModeProduct = 3;

}  // namespace

// Reads the entry first and then resets the runtime fields, so a new record starts without a
// process whatever the entry holds. A pid of -1 stands for no process throughout this code.
MCPServer::MCPServer(MCPTransportType transportType, const std::string& name, const JsonValue& entry)
    : transport(transportType) {
  info.name = name;
  ReadEntry(transportType, name, entry);
  info.pid = -1;
  info.launchTime = 0;
  info.lastError.clear();
  info.launchedBySDK = false;
  if (!entry.HasMember("status")) info.status = kMCPStatusNotStarted;
}

MCPServer::~MCPServer() = default;

// Works as a merge: a member the entry lacks keeps its earlier value, so the same record can be
// read again from a partial entry. needIdToken is the exception, being recomputed each time and
// false for transports other than HTTP.
void MCPServer::ReadEntry(MCPTransportType transportType, const std::string& name, const JsonValue& entry) {
  const bool http = transportType == kMCPTransportHttp;
  if (entry.HasMember("command")) info.command = entry.Get("command").AsStdString();
  if (entry.HasMember("url") && http) info.url = entry.Get("url").AsStdString();
  info.needIdToken = http && entry.Get("need_id_token").AsBool();
  if (entry.Get("args").IsArray()) {
    const JsonValue& args = entry.Get("args");
    info.args.clear();
    for (size_t i = 0; i < args.Size(); ++i) info.args.push_back(args.At(static_cast<int>(i)).AsStdString());
    // Kept apart from info.args, because LaunchHttp replaces the port placeholder in info.args and
    // needs the unfilled text again for a relaunch.
    entryArgs = info.args;
  }
  // The entry's status counts only for this register mode. A 1 blocks launching; another value
  // lifts that block but leaves a running or stopped server's status alone.
  if (RegisterModeContains(entry, kRegisterModeWEXO) && entry.HasMember("status")) {
    if (entry.Get("status").AsInt() == 1) {
      QEL_LOG_WARN("MCPServer::MCPServer: %s MCP server is updating", name.c_str());
      info.status = kMCPStatusUpdating;
    } else if (info.status == kMCPStatusUpdating) {
      // The package finished updating: without this the server could never
      // be launched again while it stays registered.
      info.status = kMCPStatusNotStarted;
    }
  }
  if (entry.HasMember("installPath")) info.installPath = entry.Get("installPath").AsStdString();
  // An explicit sigcheck wins over the register mode. With neither, the earlier choice stays.
  if (entry.HasMember("sigcheck"))
    info.sigcheck = entry.Get("sigcheck").AsStdString() == "vorn" ? kMCPSigCheckMaker : kMCPSigCheckThirdParty;
  else if (RegisterModeContains(entry, kRegisterModeProduct))
    info.sigcheck = kMCPSigCheckMaker;
  if (entry.HasMember("publisherName")) info.publisherName = entry.Get("publisherName").AsStdString();
}

bool MCPServer::IsRemote() const { return transport == kMCPTransportHttp && !NetworkUtil::IsLoopbackUrl(info.url); }

// Forgets both the verdict and the path it was given for, so the next launch starts from
// info.command again.
void MCPServer::ResetComplianceCache() {
  complianceChecked = false;
  compliant = false;
  verifiedCommand.clear();
}

// complianceChecked tells a failed check from one that has not been made. A failure also drops the
// verified path, so a later launch cannot start from it.
void MCPServer::SetComplianceResult(bool ok) {
  compliant = ok;
  complianceChecked = true;
  if (!ok) verifiedCommand.clear();
}

// ---- Command resolution ----

std::string MCPServer::ResolveCommandPath(const std::string& command, const std::string& installPath) {
  // The install folder is preferred only when the file is really there: "run.exe" becomes the
  // joined path if that exists and otherwise stays "run.exe" for the system to find.
  if (installPath.empty()) return command;
  std::u16string joined;
  PathAppend(Utf8ToWideString(installPath), joined, Utf8ToWideString(command));
  if (!FileExists(joined)) return command;
  std::string alternative = WideToUtf8String(joined);
  QEL_LOG_DEV("MCPServer::ResolveCommandPath - found original command (%s) and alternative launch command (%s)",
              command.c_str(), alternative.c_str());
  return alternative;
}

namespace {

// A folder with the right name must not pass as an executable.
bool IsFile(const std::u16string& path) { return FileExists(path) && !IsDirectory(path); }

std::u16string FullPath(const std::u16string& path) {
  std::u16string canonical;
  CanonicalizePath(path, canonical);
  return canonical;
}

// What a launch finds for a name without a folder; "" when nothing.
std::u16string SearchExecutable(const std::u16string& name) {
  // Two passes: the name as written, then with ".exe" added, which is skipped when the name
  // already has an extension. "node" can thus end as "node.exe".
  for (const char16_t* extension : {static_cast<const char16_t*>(nullptr), u".exe"}) {
    if (extension && !GetFileExtension(name).empty()) break;
    // Called with no buffer, SearchPathW returns the size needed including the final null.
    DWORD needed = SearchPathW(nullptr, name.c_str(), extension, 0, nullptr, nullptr);
    if (needed == 0) continue;
    std::u16string found(needed, u'\0');
    DWORD n = SearchPathW(nullptr, name.c_str(), extension, needed, found.data(), nullptr);
    // On success the count excludes the null and is below needed. A count of needed or more means
    // the result grew between the two calls, so this pass is given up.
    if (n == 0 || n >= needed) continue;
    found.resize(n);
    if (IsFile(found)) return found;
  }
  return std::u16string();
}

}  // namespace

// Finds the actual file behind a command, or "" when there is none. An absolute path stands or
// falls by itself. A bare name such as "srv" goes through the system search, and "bin/srv" is
// tried in the current folder; both then fall back to the install folder.
std::string MCPServer::ResolveExecutable(const std::string& command, const std::string& installPath) {
  if (command.empty()) return std::string();
  std::u16string wide = Utf8ToWideString(command);
  if (!IsRelativePath(wide)) return IsFile(wide) ? WideToUtf8String(FullPath(wide)) : std::string();
  std::u16string folder;
  GetParentFolder(wide, folder);
  if (folder.empty()) {
    std::u16string found = SearchExecutable(wide);
    if (!found.empty()) return WideToUtf8String(FullPath(found));
  } else {
    std::u16string inCurrent;
    PathAppend(GetCurrentFolder(), inCurrent, wide);
    if (IsFile(inCurrent)) return WideToUtf8String(FullPath(inCurrent));
  }
  if (!installPath.empty()) {
    std::u16string joined;
    PathAppend(Utf8ToWideString(installPath), joined, wide);
    if (IsFile(joined)) return WideToUtf8String(FullPath(joined));
  }
  return std::string();
}

// ---- Launch and liveness ----

namespace {

constexpr const char* kPortPlaceholder = "$RUNTIME_PORT";
constexpr std::uint32_t kKillWaitMs = 2000;
constexpr std::int64_t kExitWaitMs = 1000;

std::int64_t NowMs() { return GetTimeNow(TimeUnit::Milliseconds); }

// What follows the authority of an address ("/mcp" of
// "http://localhost:3001/mcp"); "" when there is nothing or no "scheme://".
std::string UrlPath(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  const size_t path = url.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? std::string() : url.substr(path);
}

// The loopback address with the port, keeping the path of `url`.
std::string LoopbackUrl(int port, const std::string& url) {
  return "http://127.0.0.1:" + std::to_string(port) + UrlPath(url);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // Goes on behind the inserted text, so a replacement that contains the searched text cannot
  // loop. The searched text must not be empty.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Condition for WaitUntil, which gets the server as its first argument; 1 means the process has
// ended.
int HasExited(void* server, void*) { return static_cast<MCPServer*>(server)->IsAlive() ? 0 : 1; }

}  // namespace

// The updating and inactive states are refused before the transport is looked at, so no process is
// touched. A custom server is only marked as running: it gets no pid and is not counted as
// launched here, so the liveness and idle checks leave it alone.
bool MCPServer::Launch() {
  if (info.status == kMCPStatusUpdating || info.status == kMCPStatusInactive) {
    QEL_LOG_WARN("MCPServer::Launch: Skipping launch as server is %s", MCPServerStatusText(info.status));
    return false;
  }
  switch (transport) {
    case kMCPTransportHttp: return LaunchHttp();
    case kMCPTransportStdio: return LaunchStdio();
    case kMCPTransportCustom:
      QEL_LOG_DEV("MCPServer::Launch - Custom server %s: No SDK launch needed, product manages lifecycle",
                  info.name.c_str());
      info.status = kMCPStatusRunning;
      return true;
    default: return false;
  }
}

// Settles the arguments and the address first, because the process needs its port on the command
// line and later requests need the same one in info.url. Only then is the old group ended and the
// new process started.
bool MCPServer::LaunchHttp() {
  QEL_LOG_DEV("MCPServer::LaunchHttp - Launching HTTP server: %s with command: %s", info.name.c_str(),
              info.command.c_str());
  int port = 0;
  bool placeholder = false;
  // From the entry's arguments each time: a relaunch picks a port again
  // instead of reusing one that may be taken by now.
  info.args = entryArgs;
  for (auto& arg : info.args) {
    const size_t at = arg.find(kPortPlaceholder);
    if (at == std::string::npos) continue;
    // The port is picked at the first placeholder and shared by the later ones. With port 5123,
    // "--port=$RUNTIME_PORT" becomes "--port=5123".
    if (!placeholder) {
      placeholder = true;
      port = NetworkUtil::FindFreePort();
      QEL_LOG_DEV("MCPServer::LaunchHttp - Found $RUNTIME_PORT, using free port: %d", port);
    }
    arg.replace(at, std::char_traits<char>::length(kPortPlaceholder), std::to_string(port));
  }
  if (placeholder) {
    info.url = LoopbackUrl(port, info.url);
  } else {
    ReplaceAll(info.url, "http://localhost", "http://127.0.0.1");
    port = NetworkUtil::GetPortFromUrl(info.url);
    // The range is tested before the cast, since 70000 would turn into 4464 and the wrong port
    // would be probed. A port above 65535 gets a free one in the next branch.
    if (port > 0 && port <= 65535 && NetworkUtil::IsPortFree(static_cast<std::uint16_t>(port))) {
      QEL_LOG_DEV("MCPServer::LaunchHttp - URL port %d is free, using it", port);
    } else if (port > 0) {
      const int other = NetworkUtil::FindFreePort();
      QEL_LOG_WARN("MCPServer::LaunchHttp - URL port %d is busy, using free port %d instead", port, other);
      info.url = LoopbackUrl(other, info.url);
    } else {
      port = NetworkUtil::FindFreePort();
      QEL_LOG_DEV("MCPServer::LaunchHttp - No port in URL, using free port: %d", port);
      info.url = LoopbackUrl(port, info.url);
    }
  }
  QEL_LOG_DEV("MCPServer::LaunchHttp - Final URL: %s", info.url.c_str());

  // A fresh process group: a new job, and the old session is gone.
  processJob.TerminateAll();
  const LaunchFlags flags = kLaunchInheritHandles | kLaunchNewProcessGroup;
  const std::string first = verifiedCommand.empty() ? info.command : verifiedCommand;
  const std::string alternative = ResolveCommandPath(info.command, info.installPath);
  MCPClientUtil& util = DependencyContainer::GetInstance()->GetClientUtil();
  std::int64_t pid = util.LaunchProcessWrapper(first, info.args, flags);
  // A verified command is started alone, with no second try, so nothing but the checked file runs.
  // Without one, the install-folder path is tried, but only if it differs from what has just
  // failed.
  if (pid < 1 && verifiedCommand.empty() && alternative != first)
    pid = util.LaunchProcessWrapper(alternative, info.args, flags);
  if (pid < 1) {
    info.lastError = "Failed to launch HTTP server process";
    info.status = kMCPStatusUnavailable;
    QEL_LOG_ERROR("MCPServer::LaunchHttp - Failed to launch process for server: %s", info.name.c_str());
    return false;
  }
  // Not fatal: the server runs on, and ending it then relies on the kill by pid.
  if (!processJob.Adopt(pid))
    QEL_LOG_DEV("MCPServer::LaunchHttp - Process %lld of server %s is not in a job; only it can be ended",
                static_cast<long long>(pid), info.name.c_str());
  info.pid = pid;
  info.launchTime = NowMs();
  info.status = kMCPStatusRunning;
  info.launchedBySDK = true;
  info.lastError.clear();
  {
    // A new process knows nothing of the old session, so the session fields are cleared together
    // under the lock.
    StdMutexLock lock(&httpLock);
    info.sessionId.clear();
    info.sessionInitialized = false;
    httpInitRefused = false;
  }
  QEL_LOG_DEV("MCPServer::LaunchHttp - Process launched successfully with PID: %lld", static_cast<long long>(pid));
  return true;
}

// Reuses a child that is still running and reports success without changing anything. Otherwise
// the old child and its group are cleared away before the new one starts, and the record is filled
// only after the start has succeeded.
bool MCPServer::LaunchStdio() {
  {
    StdMutexLock lock(&stdioLock);
    if (stdioProcess && stdioProcess->IsRunning()) {
      QEL_LOG_DEV("MCPServer::LaunchStdio - Process already running (PID: %lld) for server: %s",
                  static_cast<long long>(stdioProcess->GetPid()), info.name.c_str());
      return true;
    }
  }
  DropStdioProcess();
  processJob.TerminateAll();

  PipedProcess::StartOptions options;
  options.asActiveUser = true;
  options.newProcessGroup = true;
  auto child = std::make_unique<PipedProcess>();
  const std::string first = verifiedCommand.empty() ? info.command : verifiedCommand;
  const std::string alternative = ResolveCommandPath(info.command, info.installPath);
  // Remembers which of the two paths worked, for the log line at the end.
  std::string started = first;
  bool ok = child->Start(first, info.args, options);
  if (!ok && verifiedCommand.empty() && alternative != first) {
    started = alternative;
    ok = child->Start(alternative, info.args, options);
  }
  if (!ok) {
    info.lastError = "Failed to launch Stdio server process";
    info.status = kMCPStatusUnavailable;
    // Without a process of its own the server is skipped by Stop and by the refresh of its status.
    info.launchedBySDK = false;
    QEL_LOG_ERROR("MCPServer::LaunchStdio - Failed to launch server: %s", info.name.c_str());
    return false;
  }
  const std::int64_t pid = child->GetPid();
  if (!processJob.Adopt(pid))
    QEL_LOG_DEV("MCPServer::LaunchStdio - Process %lld of server %s is not in a job; only it can be ended",
                static_cast<long long>(pid), info.name.c_str());
  {
    // The child and the cleared flag change under one lock, so a request cannot see the new child
    // with the old session still marked as initialised.
    StdMutexLock lock(&stdioLock);
    stdioProcess = std::move(child);
    info.sessionInitialized = false;
  }
  info.sessionId.clear();
  info.pid = pid;
  info.launchTime = NowMs();
  info.status = kMCPStatusRunning;
  info.launchedBySDK = true;
  info.lastError.clear();
  QEL_LOG_DEBUG("MCPServer::LaunchStdio - Process launched with PID: %lld for server: %s with command: %s",
                static_cast<long long>(pid), info.name.c_str(), started.c_str());
  return true;
}

// The options apply to HTTP only. A custom server is reached by another route, so landing here is
// an error and gives 8.
int MCPServer::SendRequest(const JsonValue& request, JsonValue& response, const MCPSendOptions* options) {
  switch (transport) {
    case kMCPTransportStdio: return SendRequestStdio(request, response);
    case kMCPTransportHttp: return SendRequestHttp(request, response, options);
    case kMCPTransportCustom:
      QEL_LOG_ERROR(
          "MCPServer::SendRequest - Custom server %s should not reach SendRequest, use RouteRequestToCustomServer "
          "instead",
          info.name.c_str());
      return 8;
    default: return 8;
  }
}

// The pid is tested before the system is asked, because after a shutdown it is -1 while
// launchedBySDK stays set.
bool MCPServer::IsProcessRunning() {
  return info.launchedBySDK && info.pid >= 1 &&
         DependencyContainer::GetInstance()->GetClientUtil().IsProcessRunning(info.pid);
}

// False for a custom server even when its status says running, because its process is not tracked
// here.
bool MCPServer::IsAlive() {
  return (transport == kMCPTransportHttp || transport == kMCPTransportStdio) && IsProcessRunning();
}

// Polls every 100 ms for at most 1000 ms.
bool MCPServer::WaitForExit() { return WaitUntil(CallbackRecord::FromFunction(&HasExited), this, kExitWaitMs, 100); }

// Corrects only a status of running, so an updating or unavailable server keeps its state. The pid
// is left in place.
void MCPServer::RefreshServerStatus() {
  if (info.launchedBySDK && info.status == kMCPStatusRunning && !IsProcessRunning()) {
    QEL_LOG_WARN("MCPServer::RefreshServerStatus - Process for server %s has died, updating status to Stopped",
                 info.name.c_str());
    info.status = kMCPStatusStopped;
  }
}

bool MCPServer::IsIdle() { return IsIdleAt(NowMs()); }

bool MCPServer::IsIdleAt(std::int64_t nowMs) {
  if (info.status != kMCPStatusRunning || !info.launchedBySDK || IsCustom()) return false;
  // A server that never answered goes idle too, counted from its last
  // request (or its launch when it had none).
  const std::int64_t since = std::max(info.lastRequestTime, info.launchTime);
  const std::int64_t threshold = GetMCPIdleThresholdMs();
  // Counts 500 ms early, so a check that runs slightly before the full time does not miss its
  // turn. With the default of 300000, a server last used at 1060000 is idle from 1359500 on.
  return nowMs - since >= threshold - 500;
}

// ---- Shutdown ----

bool MCPServer::Shutdown() {
  // The stopped state is tested before launchedBySDK, so asking twice succeeds both times.
  if (info.status == kMCPStatusStopped) {
    QEL_LOG_DEBUG("MCPServer::Shutdown: MCP server: %s is already stopped", info.name.c_str());
    processJob.TerminateAll();  // what a wrapper left behind
    return true;
  }
  if (!info.launchedBySDK) {
    QEL_LOG_DEBUG("MCPServer::Shutdown: MCP server: %s was not launched by SDK, skipping shutdown", info.name.c_str());
    return false;
  }
  // The process ended by itself. Its children and pipes can still be there, so they are cleared
  // before the record is reset.
  if (!IsProcessRunning()) {
    QEL_LOG_DEV("MCPServer::Shutdown: Process for server %s is already dead, updating status", info.name.c_str());
    processJob.TerminateAll();
    DropStdioProcess();
    UpdateStatusAfterShutdown();
    return true;
  }
  if (info.status == kMCPStatusUpdating || info.status == kMCPStatusInactive)
    QEL_LOG_DEBUG("MCPServer::Shutdown: MCP server: %s previously launched by SDK is %s", info.name.c_str(),
                  MCPServerStatusText(info.status));
  QEL_LOG_DEV("MCPServer::Shutdown: Attempting to shutdown MCP server: %s", info.name.c_str());
  // The cooperative way comes first, giving the server time to finish its work. If the close
  // cannot be sent or the process outlasts the wait, the forced kill takes over with the pid still
  // in info.
  if (TryGracefulShutdown()) {
    QEL_LOG_DEV("MCPServer::Shutdown: MCP server: %s shutdown gracefully", info.name.c_str());
    return true;
  }
  QEL_LOG_DEV("MCPServer::Shutdown: MCP server: %s graceful shutdown failed, attempting force kill", info.name.c_str());
  if (ForceKillProcess()) {
    QEL_LOG_DEV("MCPServer::Shutdown: MCP server: %s was shutdown successfully via force kill", info.name.c_str());
    return true;
  }
  QEL_LOG_ERROR("MCPServer::Shutdown: MCP server: %s could not be shutdown", info.name.c_str());
  return false;
}

bool MCPServer::TryGracefulShutdown() {
  QEL_LOG_DEV("MCPServer::TryGracefulShutdown - Attempting graceful shutdown of server %s", info.name.c_str());
  if (!SendCloseMessage()) {
    QEL_LOG_DEV("MCPServer::TryGracefulShutdown - Failed to send close message to server %s", info.name.c_str());
    return false;
  }
  if (WaitForProcessExit()) {
    QEL_LOG_DEV("MCPServer::TryGracefulShutdown - Server %s shut down gracefully", info.name.c_str());
    return true;
  }
  QEL_LOG_DEV("MCPServer::TryGracefulShutdown - Server %s did not shut down gracefully", info.name.c_str());
  return false;
}

// Only delivers the request to close; whether the process really ends is settled by
// WaitForProcessExit.
bool MCPServer::SendCloseMessage() {
  switch (transport) {
    case kMCPTransportStdio: return ShutdownStdio();
    case kMCPTransportHttp: return SendHttpCloseMessage();
    default:
      QEL_LOG_WARN("MCPServer::SendCloseMessage - Unknown transport type for server %s", info.name.c_str());
      return false;
  }
}

bool MCPServer::WaitForProcessExit() {
  QEL_LOG_DEV("MCPServer::WaitForProcessExit - Waiting for cooperative exit of server %s", info.name.c_str());
  if (WaitForExit()) {
    QEL_LOG_DEV("MCPServer::WaitForProcessExit - Server %s exited cooperatively", info.name.c_str());
    // The main process is gone, but the job may hold processes it started.
    processJob.TerminateAll();  // its children do not outlive it
    UpdateStatusAfterShutdown();
    return true;
  }
  QEL_LOG_DEV("MCPServer::WaitForProcessExit - Server %s did not exit within timeout", info.name.c_str());
  return false;
}

// Goes straight to the kill, without asking the server to close. A server that was not launched
// here is left alone and gives false.
bool MCPServer::Stop() {
  if (!info.launchedBySDK) {
    QEL_LOG_DEBUG("MCPServer::Stop: MCP server: %s was not launched by SDK, skipping force kill", info.name.c_str());
    return false;
  }
  if (info.status == kMCPStatusUpdating || info.status == kMCPStatusInactive)
    QEL_LOG_DEBUG("MCPServer::Stop: MCP server: %s previously launched by SDK is %s", info.name.c_str(),
                  MCPServerStatusText(info.status));
  QEL_LOG_DEV("MCPServer::Stop: Force killing server %s", info.name.c_str());
  return ForceKillProcess();
}

bool MCPServer::ForceKillProcess() {
  // Nothing to kill by pid counts as success, which lets Restart go on to Launch for a server that
  // is already stopped. The job is still ended for leftovers.
  if (info.pid <= 0) {
    QEL_LOG_DEBUG("MCPServer::ForceKillProcess - No process to kill for server %s", info.name.c_str());
    processJob.TerminateAll();
    return true;
  }
  QEL_LOG_DEV("MCPServer::ForceKillProcess - Force killing process %lld for server %s",
              static_cast<long long>(info.pid), info.name.c_str());
  // The whole group first, so nothing it started survives it.
  const bool groupEnded = processJob.TerminateAll();
  MCPClientUtil& util = DependencyContainer::GetInstance()->GetClientUtil();
  // A process the group kill already reached refuses a second kill while it
  // is still ending: it counts as killed once it has ended.
  const bool ended = util.KillProcess(info.pid, kKillWaitMs) ||
                     WaitUntil(CallbackRecord::FromFunction(&HasExited), this, kKillWaitMs, 20);
  // Both must hold: a dead main process with a surviving group is a failure. The pid and the child
  // are then kept, so a later call can try again.
  if (!ended || !groupEnded) {
    info.lastError = "Failed to force kill server process";
    info.status = kMCPStatusUnavailable;
    QEL_LOG_ERROR("MCPServer::ForceKillProcess - Failed to kill process %lld for server %s",
                  static_cast<long long>(info.pid), info.name.c_str());
    return false;
  }
  // Dropped after the kill, so waiting for the child in there does not depend on its cooperation.
  DropStdioProcess();
  UpdateStatusAfterShutdown();
  QEL_LOG_DEV("MCPServer::ForceKillProcess - Successfully killed process for server %s", info.name.c_str());
  return true;
}

// Returns the record to the state before a launch. launchedBySDK stays set, so Stop, and with it
// Restart, still works on a stopped server.
void MCPServer::UpdateStatusAfterShutdown() {
  info.status = kMCPStatusStopped;
  info.launchTime = 0;
  info.pid = -1;
  info.lastError.clear();
  // The next process starts a new session.
  {
    StdMutexLock lock(&httpLock);
    info.sessionId.clear();
    // SendRequestStdio reads this flag under stdioLock and LaunchHttp writes it under httpLock, so
    // the reset takes the lock of the transport in use.
    if (transport == kMCPTransportHttp) info.sessionInitialized = false;
  }
  if (transport != kMCPTransportHttp) {
    StdMutexLock lock(&stdioLock);
    info.sessionInitialized = false;
  }
  QEL_LOG_DEV("MCPServer::UpdateStatusAfterShutdown - Server %s status updated to Stopped", info.name.c_str());
}

// Launch runs only after a successful Stop, so two processes of one server are not started side by
// side.
bool MCPServer::Restart() { return Stop() && Launch(); }

// ---- Tokens ----

void MCPServer::FillTokenRequest(McpTokenRequest& request, const std::string& resource, const char* scope) {
  FillMcpTokenRequest(request, resource, scope);
}

McpTokenRequest MCPServer::MakeTokenRequest() const {
  McpTokenRequest request;
  // Uses the address as it stands now, including a port that LaunchHttp put into it.
  FillTokenRequest(request, info.url, nullptr);
  return request;
}

// ---- Protocol client over standard input and output ----

JsonValue MCPServer::MakeInitializeMessage() {
  JsonValue message;
  message["jsonrpc"] = "2.0";
  message["id"] = 1;
  message["method"] = "initialize";
  JsonValue& params = message["params"];
  params["protocolVersion"] = "2025-06-18";
  // Set explicitly so that the message carries an empty object: the client announces no optional
  // capabilities.
  params["capabilities"].SetEmptyObject();
  params["clientInfo"]["name"] = "QEL Desktop SDK";
  params["clientInfo"]["title"] = "QEL Desktop SDK MCP Client";
  params["clientInfo"]["version"] = QEL_SDK_VERSION;
  return message;
}

// Has no id, which makes it a notification: StdioWriteAndRead sends it without waiting for an
// answer.
JsonValue MCPServer::MakeInitializedNotification() {
  JsonValue message;
  message["jsonrpc"] = "2.0";
  message["method"] = "notifications/initialized";
  return message;
}

std::int64_t MCPServer::ReadTimeout() const {
  // A positive value on the server wins over the global setting, which is 20000 ms by default.
  return readTimeoutMs > 0 ? readTimeoutMs : GetMCPHttpRequestTimeoutMs();
}

void MCPServer::DropStdioProcess() {
  std::unique_ptr<PipedProcess> old;
  {
    // The child is moved out under the lock, so other threads at once find none and give up.
    // Answers set aside came from this child and must not meet requests to the next one.
    StdMutexLock lock(&stdioLock);
    old = std::move(stdioProcess);
    info.sessionInitialized = false;
    stdioSetAside.clear();
  }
  // Stopping waits for the child: outside the lock.
  old.reset();
}

// Makes one attempt that hardly blocks, so the lock is free between polls for writers and other
// readers. The caller loops. pending tells it how many output bytes are waiting, which shows a
// long line still arriving.
bool MCPServer::ReadStdioLine(std::string& line, std::string& stderrText, bool& childGone, size_t& pending) {
  StdMutexLock lock(&stdioLock);
  pending = 0;
  childGone = !stdioProcess;
  if (childGone) return false;
  bool got = stdioProcess->ReadLine(line, stderrText, 0);
  // Asked after the failed read: the child may have written its last line between that read and
  // its end, so one more read with a short wait picks it up. Its error text is collected apart and
  // appended.
  if (!got && !stdioProcess->IsRunning()) {
    childGone = true;
    // What an ended child wrote last is all in the pipe already.
    std::string more;
    got = stdioProcess->ReadLine(line, more, 50);
    stderrText += more;
  }
  pending = stdioProcess->PendingOutputBytes();
  return got;
}

bool MCPServer::WriteStdioLine(const std::string& text) {
  StdMutexLock lock(&stdioLock);
  return stdioProcess && stdioProcess->WriteLine(text);
}

// Called without stdioLock, which the write takes itself. A ping gets an empty result and other
// methods an error, so the server is not left waiting for this client.
void MCPServer::AnswerServerRequest(const JsonValue& message) {
  JsonValue reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = message.Get("id");
  const std::string method = message.Get("method").AsStdString();
  if (method == "ping") {
    reply["result"].SetEmptyObject();
  } else {
    reply["error"]["code"] = -32601;
    reply["error"]["message"] = "Method not found";
  }
  QEL_LOG_DEV("MCPServer::StdioReadResponse - Answering server request %s of server %s", method.c_str(),
              info.name.c_str());
  if (!WriteStdioLine(reply.ToStdString()))
    QEL_LOG_DEV("MCPServer::StdioReadResponse - Could not answer server %s", info.name.c_str());
}

// Sets up the session on the first request instead of at launch. If the handshake fails the flag
// stays false, so this request returns 1000 and the next one tries the handshake again.
int MCPServer::SendRequestStdio(const JsonValue& request, JsonValue& response) {
  bool hasChild = false, initialized = false;
  {
    StdMutexLock lock(&stdioLock);
    hasChild = stdioProcess != nullptr;
    initialized = info.sessionInitialized;
  }
  if (!hasChild) {
    QEL_LOG_ERROR("MCPServer::SendRequestStdio - No stdio process for server %s", info.name.c_str());
    return 1000;
  }
  if (!initialized) {
    SendStdioInitializeRequest();
    StdMutexLock lock(&stdioLock);
    if (!info.sessionInitialized) return 1000;
  }
  return StdioWriteAndRead(request, &response);
}

// Sends one message and, for a request, waits for its answer. The lock is taken per step and not
// held across the exchange, so several threads can have requests under way at once.
int MCPServer::StdioWriteAndRead(const JsonValue& request, JsonValue* response) {
  {
    StdMutexLock lock(&stdioLock);
    if (!stdioProcess) {
      QEL_LOG_DEV("MCPServer::StdioWriteAndRead - No stdio process for server %s", info.name.c_str());
      return 1000;
    }
  }
  // A notification has no answer: it is only written, and nothing is read
  // (another thread may be waiting for its own answer meanwhile).
  const bool expectsAnswer = response && request.HasMember("id");
  // Clears out old lines before writing. Answers are matched by id, so a late answer to an earlier
  // request with the same id could otherwise be taken for this one.
  if (expectsAnswer) StdioReadResponse(nullptr, 0);
  const std::string text = request.ToStdString();
  if (!WriteStdioLine(text)) {
    QEL_LOG_ERROR("MCPServer::StdioWriteAndRead - Failed to write to server %s with request: %s", info.name.c_str(),
                  RedactJsonText(text).c_str());
    return 1000;
  }
  QEL_LOG_DEV("MCPServer::StdioWriteAndRead - Sent: %s", RedactJsonText(text).c_str());
  if (!expectsAnswer) return 0;
  return StdioReadResponse(response, ReadTimeout(), &request.Get("id"));
}

// Reads lines until the awaited answer arrives, the time runs out or the child ends. A null
// response means draining: it takes what is there and stops at the first empty read. Several
// threads may run this at once, each handing the others the answers it reads for them.
int MCPServer::StdioReadResponse(JsonValue* response, std::int64_t timeoutMs, const JsonValue* id) {
  const bool draining = response == nullptr;
  if (draining) QEL_LOG_DEV("MCPServer::StdioReadResponse - Draining stale data from server %s", info.name.c_str());
  const std::string wanted = id ? id->ToStdString() : std::string();
  int code = 1000;
  Deadline countdown;
  countdown.SetCountdown(timeoutMs);
  // Tested before the id is registered, so this early return has nothing to clean up.
  if (IsQuitRequested()) {
    QEL_LOG_DEV("MCPServer::StdioReadResponse - Aborted (quit requested) for server %s", info.name.c_str());
    return code;
  }
  if (!draining) {
    StdMutexLock lock(&stdioLock);
    // Announces the id to other readers, which keep an answer only if somebody is registered for
    // it.
    stdioAwaited.insert(wanted);
  }
  std::uint64_t quietSince = GetTickCountMs();
  size_t lastPending = 0;
  for (;;) {
    if (!draining) {
      // Another reader may have read this answer already.
      StdMutexLock lock(&stdioLock);
      // Looked up before the time is tested, so an answer that another thread has already stored
      // is still accepted after the deadline.
      auto it = stdioSetAside.find(wanted);
      if (it != stdioSetAside.end()) {
        *response = std::move(it->second);
        stdioSetAside.erase(it);
        code = 0;
        break;
      }
    }
    const std::int64_t remaining = countdown.ElapsedMs();
    if (!draining && remaining < 1) {
      QEL_LOG_ERROR("MCPServer::StdioReadResponse - Timeout reading from server %s", info.name.c_str());
      break;
    }
    std::string line, stderrText;
    bool childGone = false;
    size_t pending = 0;
    const bool got = ReadStdioLine(line, stderrText, childGone, pending);
    if (!stderrText.empty())
      QEL_LOG_DEV("MCPServer [%s] stderr: %s", info.name.c_str(), RedactText(Trim(stderrText)).c_str());
    if (!got) {
      if (draining) {
        code = 0;
        break;
      }
      // The child's last lines have been read by now, so no answer can follow and waiting out the
      // time would be pointless.
      if (childGone) {
        QEL_LOG_ERROR("MCPServer::StdioReadResponse - Server %s ended before it answered", info.name.c_str());
        break;
      }
      // Output is polled: at full speed right after a request and while a
      // line is arriving, then less often, so a quiet server costs little.
      if (pending != lastPending) {
        lastPending = pending;
        quietSince = GetTickCountMs();
      }
      const std::uint64_t quiet = GetTickCountMs() - quietSince;
      // After 20 quiet ms the pause is 5 ms; from 40 ms on it stays at 10. It is also cut to the
      // remaining time, which is at least 1 here, so the deadline is not overslept.
      const std::uint64_t pause =
          quiet < 2 ? 0 : std::min<std::uint64_t>({quiet / 4, 10, static_cast<std::uint64_t>(remaining)});
      SleepMs(static_cast<std::uint32_t>(pause));
      continue;
    }
    quietSince = GetTickCountMs();
    JsonValue message;
    // A server may print plain text to its output; such a line is logged with secrets masked and
    // does not end the wait.
    if (!message.Parse(line) || !message.IsObject()) {
      QEL_LOG_DEV("MCPServer::StdioReadResponse - Skipping line: %s", RedactText(line).c_str());
    } else if (message.HasMember("method")) {
      if (message.HasMember("id")) AnswerServerRequest(message);
      else
        QEL_LOG_DEV("MCPServer::StdioReadResponse - Setting aside notification from server %s: %s", info.name.c_str(),
                    RedactJsonText(line).c_str());
    } else {
      const std::string answered = message.Get("id").ToStdString();
      if (!draining && answered == wanted) {
        QEL_LOG_DEV("MCPServer::StdioReadResponse - Received: %s", RedactJsonText(line).c_str());
        *response = std::move(message);
        code = 0;
        break;
      }
      StdMutexLock lock(&stdioLock);
      // If one thread waits for 7 and another for 8, the second may read the answer to 7. It
      // stores it here, and the first finds it on its next turn. An answer nobody awaits is
      // dropped.
      if (stdioAwaited.count(answered) > 0) {
        stdioSetAside[answered] = std::move(message);
      } else {
        QEL_LOG_DEV("MCPServer::StdioReadResponse - Skipping stale answer from server %s: %s", info.name.c_str(),
                    RedactJsonText(line).c_str());
      }
    }
    if (IsQuitRequested()) {
      QEL_LOG_DEV("MCPServer::StdioReadResponse - Aborted (quit requested) for server %s", info.name.c_str());
      break;
    }
  }
  if (!draining) {
    StdMutexLock lock(&stdioLock);
    auto it = stdioAwaited.find(wanted);
    // Erasing through the iterator removes a single registration. The stored answer goes only when
    // no registration for the id is left.
    if (it != stdioAwaited.end()) stdioAwaited.erase(it);
    // An answer set aside for nobody any more is stale.
    if (stdioAwaited.count(wanted) == 0) stdioSetAside.erase(wanted);
  }
  return code;
}

// Performs the handshake in its fixed order: initialize, its answer, then the notification, and
// only then the flag. An error answer or a failed exchange returns early and leaves the flag
// false, which is how SendRequestStdio learns of it.
void MCPServer::SendStdioInitializeRequest() {
  JsonValue answer;
  if (StdioWriteAndRead(MakeInitializeMessage(), &answer) != 0) return;
  if (answer.HasMember("error")) {
    QEL_LOG_ERROR("MCPServer::SendStdioInitializeRequest - Server returned error: %s",
                  answer.Get("error").Get("message").AsStdString().c_str());
    return;
  }
  StdioWriteAndRead(MakeInitializedNotification(), nullptr);
  {
    StdMutexLock lock(&stdioLock);
    info.sessionInitialized = true;
  }
  QEL_LOG_DEV("MCPServer::SendStdioInitializeRequest - Initialization complete for server %s", info.name.c_str());
}

bool MCPServer::ShutdownStdio() {
  {
    StdMutexLock lock(&stdioLock);
    if (!stdioProcess) {
      QEL_LOG_DEV("MCPServer::ShutdownStdio - No stdio process for server %s", info.name.c_str());
      return false;
    }
  }
  QEL_LOG_DEV("MCPServer::ShutdownStdio - Closing stdin for server %s", info.name.c_str());
  // Dropping the child is the close message of this transport. info.pid stays set, so the wait for
  // the exit and, if needed, the forced kill can still find the process.
  DropStdioProcess();
  return true;
}

}  // namespace Tessaron::QELDesktopSDK

