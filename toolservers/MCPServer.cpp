#include "toolservers/MCPServer.h"

#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"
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

bool RegisterModeContains(const JsonValue& entry, int mode) {
  const JsonValue& modes = entry.Get("registerMode");
  for (size_t i = 0; i < modes.Size(); ++i)
    if (modes.At(static_cast<int>(i)).AsInt() == mode) return true;
  return false;
}

constexpr int kRegisterModeWEXO = 2;
constexpr int kRegisterModeProduct = 3;

}  // namespace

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

void MCPServer::ReadEntry(MCPTransportType transportType, const std::string& name, const JsonValue& entry) {
  const bool http = transportType == kMCPTransportHttp;
  if (entry.HasMember("command")) info.command = entry.Get("command").AsStdString();
  if (entry.HasMember("url") && http) info.url = entry.Get("url").AsStdString();
  info.needIdToken = http && entry.Get("need_id_token").AsBool();
  if (entry.Get("args").IsArray()) {
    const JsonValue& args = entry.Get("args");
    info.args.clear();
    for (size_t i = 0; i < args.Size(); ++i) info.args.push_back(args.At(static_cast<int>(i)).AsStdString());
  }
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
  if (entry.HasMember("sigcheck"))
    info.sigcheck = entry.Get("sigcheck").AsStdString() == "vorn" ? kMCPSigCheckMaker : kMCPSigCheckThirdParty;
  else if (RegisterModeContains(entry, kRegisterModeProduct))
    info.sigcheck = kMCPSigCheckMaker;
  if (entry.HasMember("publisherName")) info.publisherName = entry.Get("publisherName").AsStdString();
}

bool MCPServer::IsRemote() const { return transport == kMCPTransportHttp && !NetworkUtil::IsLoopbackUrl(info.url); }

void MCPServer::ResetComplianceCache() {
  complianceChecked = false;
  compliant = false;
  verifiedCommand.clear();
}

void MCPServer::SetComplianceResult(bool ok) {
  compliant = ok;
  complianceChecked = true;
  if (!ok) verifiedCommand.clear();
}

// ---- Command resolution ----

std::string MCPServer::ResolveCommandPath(const std::string& command, const std::string& installPath) {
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

bool IsFile(const std::u16string& path) { return FileExists(path) && !IsDirectory(path); }

std::u16string FullPath(const std::u16string& path) {
  std::u16string canonical;
  CanonicalizePath(path, canonical);
  return canonical;
}

// What a launch finds for a name without a folder; "" when nothing.
std::u16string SearchExecutable(const std::u16string& name) {
  for (const char16_t* extension : {static_cast<const char16_t*>(nullptr), u".exe"}) {
    if (extension && !GetFileExtension(name).empty()) break;
    DWORD needed = SearchPathW(nullptr, name.c_str(), extension, 0, nullptr, nullptr);
    if (needed == 0) continue;
    std::u16string found(needed, u'\0');
    DWORD n = SearchPathW(nullptr, name.c_str(), extension, needed, found.data(), nullptr);
    if (n == 0 || n >= needed) continue;
    found.resize(n);
    if (IsFile(found)) return found;
  }
  return std::u16string();
}

}  // namespace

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

}  // namespace Tessaron::QELDesktopSDK
