/*
 * Carries out the platform side of the tool-server code: it decides whether an executable may run,
 * starts and ends processes, and forwards messages and installer calls to their singletons. The
 * executable check goes from the bypass setting to the interpreter name and only then to the
 * file's signature. Settings are read at each call, so a change takes effect without a restart.
 */
#include "toolservers/MCPClientUtil.h"

#include <regex>

#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/runtime/CodeSignature.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "toolservers/WEXOAPIWrapperImpl.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Order matters for the result: the first name that fits wins, so "python3" is reported as
// "python".
const std::vector<std::string>& TrustedInterpreters() {
  static const std::vector<std::string> names = {"python", "python3", "python2", "node", "nodejs", "ruby",
                                                 "perl",   "bash",    "sh",      "zsh",  "java"};
  return names;
}

}  // namespace

// Compares in lower case, then requires that whatever follows the listed name is only a "w", a
// version and ".exe", each optional. "python3.12.exe" leaves "3.12.exe", which fits. "nodejs"
// leaves "js" after "node", which does not, so the search goes on to the entry "nodejs".
std::string MCPClientUtil::TrustedInterpreterName(const std::string& fileName) {
  // The whole name must be the interpreter's: "shutdown" or "shell" are not "sh".
  static const std::regex tail(R"(^(w?)([0-9]+(\.[0-9]+)*)?(\.exe)?$)");
  std::smatch m;
  std::string lower = ToLower(fileName);
  for (const std::string& name : TrustedInterpreters()) {
    if (lower.compare(0, name.size(), name) != 0) continue;
    std::string rest = lower.substr(name.size());
    if (!std::regex_match(rest, m, tail)) continue;
    // The pattern accepts the "w" after each name, so it is ruled out here: "javaw" passes,
    // "perlw" does not. The match refers into rest, so it must be read while rest is alive.
    if (m[1].length() > 0 && name != "python" && name != "java") continue;  // windowed variants
    return name;
  }
  return std::string();
}

int MCPClientUtil::SendMessageToProduct(const std::string& method, JsonValue& data, JsonValue& reply) {
  // Looks the handler up without creating one, so a message sent without it returns 8.
  QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOnly);
  if (!handler) return 8;
  return handler->SendCallbackMessage(method.c_str(), data, reply);
}

bool MCPClientUtil::VerifyExecutableCertificate(const std::string& command, const std::string& resolvedPath,
                                                MCPSignatureCheck sigcheck, const std::string& publisherName) {
  if (SettingInt("disableAuthForMcpExecute", ConfigScope::Runtime, 0) != 0) {
    QEL_LOG_WARN("MCPClientUtil::VerifyExecutableCertificate - Authorization bypass is on, skipping certificate "
                 "validation of '%s'",
                 command.c_str());
    return true;
  }
  std::u16string fileName;
  GetFileName(Utf8ToWideString(command), fileName);
  std::string name = WideToUtf8String(fileName);
  std::string interpreter = TrustedInterpreterName(name);
  if (!interpreter.empty()) {
    QEL_LOG_DEV("MCPClientUtil::VerifyExecutableCertificate - Trusted interpreter '%s' (from '%s') - skipping "
                "certificate validation",
                interpreter.c_str(), name.c_str());
    return true;
  }
  QEL_LOG_DEV("MCPClientUtil::VerifyExecutableCertificate - Custom executable '%s %s' - validating certificate",
              command.c_str(), resolvedPath.c_str());
  // Without a resolved path the command itself is checked. A file that does not exist keeps its
  // path as given, and the signature check then decides.
  std::u16string file = Utf8ToWideString(resolvedPath.empty() ? command : resolvedPath);
  if (FileExists(file)) {
    std::u16string canonical;
    CanonicalizePath(file, canonical);
    file = canonical;
  }
  // Only strictness 2, the default, hands the publisher name to the third-party check. With
  // another value the signature is still checked, but not against that name.
  std::int64_t strictness = SettingInt("MCPSignCheckThirdPartyStrictness", ConfigScope::Global, 2);
  switch (sigcheck) {
    case kMCPSigCheckMaker: return VerifyFileSignatureUtf8(file, false, nullptr);
    case kMCPSigCheckThirdParty:
      return VerifyFileSignatureUtf8(file, true, strictness == 2 ? publisherName.c_str() : "");
    // With no signature check chosen, a file that is not a known interpreter is refused, not let
    // through.
    default: return false;
  }
}

std::int64_t MCPClientUtil::LaunchProcessWrapper(const std::string& command, const std::vector<std::string>& args,
                                                 LaunchFlags flags) {
  std::int64_t pid = LaunchProcessUtf8(command, args, flags);
  // The command line is built only when it will be logged: a failure at any level except 0, a
  // success from the development level on.
  if (pid < 1 ? Logger::CachedLevel() != 0 : Logger::CachedLevel() >= kLogDev) {
    std::string line = command;
    for (const std::string& a : args) line += " " + a;
    // Arguments may carry credentials.
    line = RedactText(line);
    if (pid < 1)
      QEL_LOG_ERROR("MCPClientUtil::LaunchProcessWrapper - Launch failed, cmd: %s, lastError: %s", line.c_str(),
                    FormatErrorText(0xFFFFFFFF).c_str());
    else
      QEL_LOG_DEV("MCPClientUtil::LaunchProcessWrapper - pid: %lld, cmd: %s", static_cast<long long>(pid),
                  line.c_str());
  }
  return pid;
}

bool MCPClientUtil::KillProcess(std::int64_t pid, std::uint32_t timeoutMs) { return TerminateProcessById(pid, timeoutMs); }

// A zero wait makes this a poll that does not block.
bool MCPClientUtil::IsProcessRunning(std::int64_t pid) { return WaitForProcess(pid, nullptr, 0); }

int MCPClientUtil::InitializeWEXO(const std::string& productLine, const std::string& release) {
  return WEXOAPIWrapperImpl::GetInstance().Initialize(productLine, release, "");
}

int MCPClientUtil::QueryLocalMCPServers(std::string& response) {
  return WEXOAPIWrapperImpl::GetInstance().QueryLocalMCPServers(response);
}

int MCPClientUtil::UninitializeWEXO() { return WEXOAPIWrapperImpl::GetInstance().Uninitialize(); }

// Seconds to milliseconds: the default 20 gives 20000.
std::int64_t GetMCPHttpRequestTimeoutMs() { return SettingInt("MCPHTTPRequestTimeout", ConfigScope::Global, 20) * 1000; }

// Minutes to milliseconds: the default 5 gives 300000.
std::int64_t GetMCPIdleThresholdMs() { return SettingInt("MCPIdleThresholdMin", ConfigScope::Global, 5) * 60000; }

bool IsQuitRequested() {
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly);
  return tasks && tasks->IsQuitRequested();
}

}  // namespace Tessaron::QELDesktopSDK
