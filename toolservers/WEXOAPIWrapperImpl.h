#pragma once

#include <string>

#include "core/runtime/StdMutex.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// The installer service's client library "REDEDUZ.dll": found through the
// registry (or the fallback folder under the current one), refused while
// the installer updates itself or unless it carries the maker's signature,
// called through its five exports. Keeps a log file of its own.
//
// Lock rules: lock_ guards every member; each public operation holds it
// for its whole run, so an initialisation finishing late on another thread
// never interleaves with the next call. The library's exports are called
// under it. Nothing is thrown; failures are the status codes below.
class WEXOAPIWrapperImpl {
 public:
  // Status codes of the wrapper itself (the library's own pass through).
  static constexpr int kUnloadFailed = 1;
  static constexpr int kAlreadyInitialized = 2;
  static constexpr int kLoadFailed = 3;
  static constexpr int kExportMissing = 4;
  static constexpr int kMissingArguments = 5;
  static constexpr int kNotInitialized = 7;
  static constexpr int kSelfUpdateRunning = 8;
  static constexpr int kSignatureInvalid = 9;

  // The one instance of the process. Any thread.
  static WEXOAPIWrapperImpl& GetInstance();

  // Opens a session: 0, the library's code, or 2, 3, 4, 5, 8, 9. Any thread.
  int Initialize(const std::string& productLine, const std::string& release, const std::string& language);
  // The installed packages as JSON text ("" on failure): 0, the library's
  // code, or 4, 7. Any thread.
  int QueryLocalMCPServers(std::string& response);
  // Closes the session and unloads the library: 0, the library's code, or
  // 1, 4, 7. The session is forgotten whatever the library answers, so the
  // next Initialize opens a new one. Any thread.
  int Uninitialize();

  // Unloads and forgets what was found (library path, log path, session),
  // so the next Initialize looks again. For tests.
  void Reset();
  // The log file's path; "" until it was opened.
  std::u16string GetLogFilePath();

  static constexpr const char16_t* kRegistryKey = u"SOFTWARE\\Tessaron\\WEXO\\";
  static constexpr const char16_t* kRegistryValue = u"REDEDUZLocation";

 private:
  WEXOAPIWrapperImpl() = default;
  ~WEXOAPIWrapperImpl();

  bool Load(int& status);
  bool Unload();
  void* GetProcAddress(const char* name);
  void ReleaseMemory(char** pointer);
  void GetDllPath();
  bool ReadStringFromRegistry(std::u16string& value);
  bool IsSelfUpdateRunning();
  static bool IsProcessRunningByName(const std::u16string& name);
  static std::u16string GetProgramDataFolder();
  bool IsSignatureValid(const std::u16string& path);
  void LogInfo(const std::string& message);
  void LogError(const std::string& message);
  void OpenLogFile();
  void WriteLogLine(const std::string& text);

  StdMutex lock_;
  HMODULE module_ = nullptr;    // guarded by lock_
  std::u16string libraryPath_;  // guarded by lock_
  std::u16string logPath_;      // guarded by lock_
  std::string sessionId_;       // guarded by lock_
  bool registryLocated_ = false;  // guarded by lock_
};

}  // namespace Tessaron::QELDesktopSDK
