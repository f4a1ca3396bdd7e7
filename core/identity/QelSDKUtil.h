#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/runtime/CallbackRecord.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// What the helper calls take from the rest of the library: clock, folders,
// files, settings, timers and the task worker. Every member has a default
// bound to the library's own service; tests replace them.
struct QelSDKUtilServices {
  std::function<std::int64_t()> nowSeconds;
  // The temporary folder, ending in a separator.
  std::function<std::u16string()> tempFolder;
  // Last-write time of "ui.json" in the data folder, 0 when missing.
  std::function<std::uint64_t()> userFileTime;
  std::function<bool()> identityDisabled;
  // The global setting "morvel_env"; false when it is not set.
  std::function<bool(std::string&)> morvelEnv;
  // TimerManager::SetTimer: whole seconds, negative for a one-shot.
  std::function<bool(const std::string&, std::int64_t, const CallbackRecord&)> setTimer;
  std::function<void(const std::string&)> postTask;
  // Full path of the helper executable (the sibling-library folder search).
  std::function<std::u16string()> findHelper;
  // Makes a new folder under `parent` that only this user can enter, under
  // a fresh unpredictable name; false when none could be made.
  std::function<bool(const std::u16string& parent, std::u16string& folder)> makePrivateFolder;
  std::function<void(const std::u16string&)> removeFolder;
  // Creates the file readable by this user only and writes all of it; false
  // when the file already exists or cannot be written whole.
  std::function<bool(const std::u16string&, const std::string&)> writePrivateFile;
  // Reads at most `cap` bytes; false when missing or larger than `cap`.
  std::function<bool(const std::u16string&, std::string&, size_t cap)> readFile;
  std::function<bool(const std::u16string&)> fileExists;
  std::function<void(const std::u16string&)> deleteFile;
};

// Runs the kit's helper executable, one method per process with a JSON
// input and output file, and caches the user's access token until shortly
// before it expires, refreshing it by a one-shot timer.
class QelSDKUtil : public Singleton {
 public:
  static QelSDKUtil* GetInstance(int mode = kGetOrCreate);

  // Replaces the services used by instances made afterwards (and by this
  // one's later calls when it exists); members left empty keep the default.
  static void SetServices(const QelSDKUtilServices& services);
  static QelSDKUtilServices DefaultServices();

  QelSDKUtil();
  ~QelSDKUtil() override;
  void Shutdown() override { StopRefreshTimer(); }

  // Wait for a method: the given ms (30000 when below 1) for the identity
  // calls, INFINITE for the others.
  static DWORD GetTimeoutForMethod(const std::string& method, std::int64_t timeoutMs);

  int CallMethod(const std::string& method, const JsonValue& args, JsonValue& out, std::int64_t timeoutMs);
  int GetUserID(JsonValue& args, std::int64_t timeoutMs, bool force);
  int GetMcpClientToken(JsonValue& args, std::int64_t timeoutMs);
  int DisplayDADialogInHelper(const std::string& locale, bool an);

  int SetCachedAccessToken(const JsonValue& reply);
  void ClearCachedAccessToken();
  int CacheAccessToken(const JsonValue& reply);
  bool GetUserIDInt(JsonValue& out);

  void SetRefreshCallback(const CallbackRecord& record);
  void MarkRefreshCallbackSet();
  static bool IsRefreshCallbackSet();

  void RunTimerForAutoRefreshAccessToken(std::int64_t seconds);
  static int AutoRefreshAccessToken_Timer(void* timer, void* object);
  void CallRefreshAccessTokenCallbackFuntion(JsonValue& reply);
  void StopRefreshTimer();

  const std::u16string& GetHelperPath() const { return helperPath_; }

  // The services as the token functions use them.
  static bool GetMorvelEnv(std::string& value);
  static bool ScheduleTimer(const std::string& name, std::int64_t seconds, const CallbackRecord& callback);
  static void PostTask(const std::string& task);

  // The most the library reads of a helper's output file.
  static constexpr size_t kMaxOutputBytes = 4 << 20;

 private:
  std::u16string FindHelperExecutable();
  static QelSDKUtilServices Services();

  std::u16string helperPath_;
  JsonValue tokenCache_;
  StdMutex lock_;
  bool refreshCallbackSet_ = false;
  CallbackRecord refreshCallback_;
  std::uint64_t userFileTime_ = 0;
};

// Reads "exp" (seconds since the epoch) from a JSON Web Token's payload;
// false when the token has no payload, it is not base64url JSON or has no
// numeric "exp".
bool ReadJwtExpiry(const std::string& token, std::int64_t& exp);

}  // namespace Tessaron::QELDesktopSDK
