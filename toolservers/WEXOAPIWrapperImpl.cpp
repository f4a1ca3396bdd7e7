#include "toolservers/WEXOAPIWrapperImpl.h"

#include <ctime>
#include <vector>

#include "core/host/LibraryMessageSender.h"
#include "core/runtime/CodeSignature.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

using InitializeFn = int (*)(const char*, const char*, const char*, char**);
using QueryFn = int (*)(const char*, char**);
using ReleaseFn = void (*)(const char*, char**);
using UninitializeFn = int (*)(const char*);

std::u16string Join(const std::u16string& a, const std::u16string& b) {
  std::u16string out;
  PathAppend(a, out, b);
  return out;
}

std::string Narrow(const std::u16string& w) { return WideToUtf8String(w); }

}  // namespace

WEXOAPIWrapperImpl& WEXOAPIWrapperImpl::GetInstance() {
  static WEXOAPIWrapperImpl instance;
  return instance;
}

// At process exit the library stays loaded: its own teardown may already
// have run.
WEXOAPIWrapperImpl::~WEXOAPIWrapperImpl() = default;

// ---- Log file ----

void WEXOAPIWrapperImpl::OpenLogFile() {
  std::vector<WCHAR> buffer(MAX_PATH + 1, 0);
  DWORD n = ExpandEnvironmentStringsW(u"%LOCALAPPDATA%", buffer.data(), static_cast<DWORD>(buffer.size()));
  std::u16string local = (n > 0 && n <= buffer.size()) ? std::u16string(buffer.data()) : std::u16string();
  logPath_ = local + u"\\Tessaron\\WEXO\\WEXO_APIWrapper.log";
  WriteLogLine(std::string(71, '='));
}

void WEXOAPIWrapperImpl::WriteLogLine(const std::string& text) {
  if (logPath_.empty()) OpenLogFile();
  std::string stamp;
  __time64_t now = GetTimeNow(TimeUnit::Seconds);
  struct tm local {};
  if (_localtime64_s(&local, &now) == 0) {
    char buffer[32];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    stamp.assign(buffer, n);
  }
  std::string line = "[" + stamp + "] " + text + "\n";
  HANDLE h = CreateFileW(logPath_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  FileWrite(h, line.data(), static_cast<std::int64_t>(line.size()));
  CloseHandle(h);
}

void WEXOAPIWrapperImpl::LogInfo(const std::string& message) { WriteLogLine("[INFO] WEXOAPIWrapperImpl::" + message); }

void WEXOAPIWrapperImpl::LogError(const std::string& message) {
  WriteLogLine("[ERROR] WEXOAPIWrapperImpl::" + message);
}

std::u16string WEXOAPIWrapperImpl::GetLogFilePath() {
  StdMutexLock lock(&lock_);
  return logPath_;
}

// ---- Operations ----

int WEXOAPIWrapperImpl::Initialize(const std::string& productLine, const std::string& release,
                                   const std::string& language) {
  StdMutexLock lock(&lock_);
  if (!sessionId_.empty()) return kAlreadyInitialized;
  OpenLogFile();
  if (productLine.empty() || release.empty()) {
    LogError("Initialize: Either \"plc\" or \"release\" argument absent!");
    return kMissingArguments;
  }
  LogInfo("Initialize: plc = \"" + productLine + "\", release = \"" + release + "\", language = \"" + language + "\"");
  int status = kLoadFailed;
  if (!Load(status)) {
    LogError("Initialize: Failed to load SDK! ");
    return status;
  }
  LogInfo("Initialize: WEXO SDK loaded successfully");
  const char* exportName = registryLocated_ ? "Initialize" : "InitializeNonWEXOSession";
  LogInfo(exportName);
  auto init = reinterpret_cast<InitializeFn>(GetProcAddress(exportName));
  if (!init) {
    LogError("Initialize: Failed to obtain InitializeFunc handle!");
    return kExportMissing;
  }
  char* sessionText = nullptr;
  int code = init(productLine.c_str(), release.c_str(), language.c_str(), &sessionText);
  if (code == 0) {
    std::string session = sessionText ? sessionText : "";
    LogInfo("Initialize: session id = " + session);
    sessionId_ = session;
  }
  if (sessionText) ReleaseMemory(&sessionText);
  return code;
}

int WEXOAPIWrapperImpl::QueryLocalMCPServers(std::string& response) {
  StdMutexLock lock(&lock_);
  response.clear();
  if (sessionId_.empty()) return kNotInitialized;
  auto query = reinterpret_cast<QueryFn>(GetProcAddress("QueryLocalMCPServers"));
  if (!query) {
    LogError("QueryLocalMCPServers: Failed to obtain QueryLocalMCPServersFunc handle!");
    return kExportMissing;
  }
  char* text = nullptr;
  int code = query(sessionId_.c_str(), &text);
  if (code != 0) {
    LogError("QueryLocalMCPServers: API returned error code " + std::to_string(code));
  } else if (text) {
    LogInfo("QueryLocalMCPServers: API returned WEXO_API_STATUS_SUCCESS");
    response = text;
  }
  if (text) ReleaseMemory(&text);
  return code;
}

int WEXOAPIWrapperImpl::Uninitialize() {
  StdMutexLock lock(&lock_);
  if (sessionId_.empty()) {
    LogError("Uninitialize: Not initialized!");
    return kNotInitialized;
  }
  int code = kExportMissing;
  auto uninit = reinterpret_cast<UninitializeFn>(GetProcAddress("Uninitialize"));
  if (!uninit) {
    LogError("Uninitialize: Failed to obtain UninitializeFunc handle!");
  } else {
    code = uninit(sessionId_.c_str());
    if (code != 0) LogError("Uninitialize: API returned error code " + std::to_string(code));
  }
  // Forgotten whatever the library answered: a session kept here would
  // refuse every later Initialize while the library is no longer loaded.
  sessionId_.clear();
  if (!Unload()) {
    LogError("Uninitialize: Unload failed!");
    code = kUnloadFailed;
  } else {
    LogInfo("Initialize: WEXO SDK unloaded successfully");
  }
  module_ = nullptr;
  return code;
}

void WEXOAPIWrapperImpl::Reset() {
  StdMutexLock lock(&lock_);
  Unload();
  module_ = nullptr;
  libraryPath_.clear();
  logPath_.clear();
  sessionId_.clear();
  registryLocated_ = false;
}

void WEXOAPIWrapperImpl::ReleaseMemory(char** pointer) {
  auto release = reinterpret_cast<ReleaseFn>(GetProcAddress("ReleaseMemory"));
  if (!release) {
    LogError("ReleaseMemory: Failed to obtain ReleaseMemoryFunc handle!");
    return;
  }
  release(sessionId_.c_str(), pointer);
}

// ---- Loading ----

bool WEXOAPIWrapperImpl::Load(int& status) {
  status = kLoadFailed;
  if (module_) return true;
  if (IsSelfUpdateRunning()) {
    WriteLogLine("[INFO] Load: Self-update is running");
    status = kSelfUpdateRunning;
    return false;
  }
  if (libraryPath_.empty()) GetDllPath();
  if (libraryPath_.empty()) {
    WriteLogLine("[ERROR] Load: dll path empty!");
    return false;
  }
  WriteLogLine("[INFO] Load: WEXO SDK path = " + Narrow(libraryPath_));
  if (!IsSignatureValid(libraryPath_)) {
    status = kSignatureInvalid;
    WriteLogLine("[ERROR] IsSignatureValid: Signature invalid at path = " + Narrow(libraryPath_));
    return false;
  }
  module_ = LoadLibraryW(libraryPath_.c_str());
  if (!module_) WriteLogLine("[ERROR] Load: LoadLibraryW failed to load " + Narrow(libraryPath_));
  return module_ != nullptr;
}

bool WEXOAPIWrapperImpl::Unload() {
  if (!module_) return true;
  return FreeLibrary(module_) != FALSE;
}

void* WEXOAPIWrapperImpl::GetProcAddress(const char* name) {
  if (!module_ || !name || !*name) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(module_, name));
}

void WEXOAPIWrapperImpl::GetDllPath() {
  if (!libraryPath_.empty()) return;
  std::u16string value;
  if (ReadStringFromRegistry(value)) {
    if (value.empty()) return;
    registryLocated_ = true;
    std::vector<WCHAR> expanded(MAX_PATH, 0);
    DWORD n = ExpandEnvironmentStringsW(value.c_str(), expanded.data(), MAX_PATH);
    if (n == 0 || n > MAX_PATH) {
      LogError("GetDllPath: Failed to expand dll path!");
      return;
    }
    std::u16string path(expanded.data());
    if (!FileExists(path)) {
      LogError("GetDllPath: expanded Dll Path does not exist!");
      return;
    }
    libraryPath_ = path;
    return;
  }
  LogInfo("GetDllPath: Failed to read registry, trying fallback to current directory!");
  std::u16string candidate =
      Join(Join(Join(GetCurrentFolder(), u"WEXO"), u"Setup"), PlatformModuleFileName(u"REDEDUZ.dll"));
  if (FileExists(candidate)) {
    libraryPath_ = candidate;
    LogInfo("GetDllPath: Using fallback DLL path: " + Narrow(candidate) + " . Treating it as a non-WEXO session");
    registryLocated_ = false;
  } else {
    LogError("GetDllPath: Fallback DLL path does not exist: " + Narrow(candidate));
  }
}

bool WEXOAPIWrapperImpl::ReadStringFromRegistry(std::u16string& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    LogError("ReadStringFromRegistry: RegOpenKeyEx failed!");
    return false;
  }
  std::vector<BYTE> buffer(256);
  DWORD type = 0, size = static_cast<DWORD>(buffer.size());
  LSTATUS status = RegQueryValueExW(key, kRegistryValue, nullptr, &type, buffer.data(), &size);
  while (status == ERROR_MORE_DATA) {
    buffer.resize(buffer.size() + 256);
    size = static_cast<DWORD>(buffer.size());
    status = RegQueryValueExW(key, kRegistryValue, nullptr, &type, buffer.data(), &size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    LogError("ReadStringFromRegistry: RegQueryValueEx failed!");
    return false;
  }
  size_t chars = std::min<size_t>(size, buffer.size()) / sizeof(char16_t);
  value.assign(reinterpret_cast<const char16_t*>(buffer.data()), chars);
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return true;
}

std::u16string WEXOAPIWrapperImpl::GetProgramDataFolder() {
  LPWSTR path = nullptr;
  std::u16string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path) out = path;
  CoTaskMemFree(path);
  return out;
}

bool WEXOAPIWrapperImpl::IsSelfUpdateRunning() {
  std::u16string folder = GetProgramDataFolder();
  if (folder.empty()) return false;
  std::u16string lockFile = Join(Join(folder, u"Tessaron\\WEXO"), u"QoWEXOInstaller.run.lock");
  if (!FileExists(lockFile)) return false;
  std::string content;
  if (!ReadTextFileUtf8(lockFile, content)) return false;
  return IsProcessRunningByName(Utf8ToWideString(content));
}

bool WEXOAPIWrapperImpl::IsProcessRunningByName(const std::u16string& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE || !snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
    found = name == std::u16string(entry.szExeFile);
  CloseHandle(snapshot);
  return found;
}

// The common check of the kit's own files: every signature verifies and its
// signer is the maker exactly (not any certificate whose subject merely
// contains the maker's name).
bool WEXOAPIWrapperImpl::IsSignatureValid(const std::u16string& path) {
  if (VerifyFileSignatureUtf8(path, false, nullptr)) return true;
  WriteLogLine("[ERROR] VerifyCertificate failed!");
  return false;
}

}  // namespace Tessaron::QELDesktopSDK
