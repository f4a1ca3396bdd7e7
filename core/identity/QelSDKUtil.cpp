/*
 * Runs an external helper for identity calls and keeps the token it returns. CallMethod passes a
 * request and an answer through two files in a private folder, waits for the process and turns the
 * answer into JSON plus a return code. GetUserID tries the cache first, then the helper, and hands
 * a non-empty reply to CacheAccessToken, which stores it and sets a one-shot timer. That timer
 * forces a new GetUserID, so each token cached this way sets up the next refresh, and then invokes
 * the registered callback. Cache and callback state are shared under lock_, the replaceable
 * services under their own mutex.
 */
#include "core/identity/QelSDKUtil.h"

#include <cstdio>
#include <mutex>
#include <random>

#include "core/net/LibraryMessageSender.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/HostNotifier.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ProcessLauncher.h"
#include "core/runtime/Redact.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"
#include "core/runtime/TimerManager.h"
#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr const char16_t* kHelperFileName = u"QelSDKUtil.exe";
constexpr const char* kDefaultWaitMethods[] = {"GetUserID", "GetMCPClientToken"};
constexpr DWORD kDefaultHelperWaitMs = 30000;
// After a time-out the helper is killed; this bounds the wait for its end.
constexpr DWORD kKillWaitMs = 5000;

std::mutex& ServicesMutex() {
  static std::mutex& m = ModuleGlobal(new std::mutex());
  return m;
}
// Both users, SetServices and Services, hold ServicesMutex while they touch this object.
QelSDKUtilServices& InstalledServices() {
  static QelSDKUtilServices& s = ModuleGlobal(new QelSDKUtilServices(QelSDKUtil::DefaultServices()));
  return s;
}

// Owner-only access, for the call files and their folder.
struct OwnerOnly {
  // The descriptor is protected from inherited entries and grants full file access to the owner
  // alone. If the conversion fails, sd stays null, and callers must test it before use: a null
  // descriptor would mean default access. sa points into sd, so the object has to outlive the
  // create call that uses it.
  OwnerOnly() {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr))
      sa = {sizeof(sa), sd, FALSE};
  }
  ~OwnerOnly() {
    if (sd) LocalFree(sd);
  }
  // A copy would free the same descriptor twice.
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{};
};

// The call files hold the user's request and answer: this user's alone.
bool WritePrivateFile(const std::u16string& path, const std::string& data) {
  OwnerOnly owner;
  if (!owner.sd) return false;
  // CREATE_NEW makes an existing file an error rather than something to reuse, and share mode 0
  // keeps others from opening the file until it is closed here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &owner.sa, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as failure, and the partial file is deleted below. Empty data passes,
  // since 0 bytes written equals size 0; CallMethod relies on this to make the empty output file.
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
  CloseHandle(h);
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

// The shared temporary folder is open to every account: the call files go
// into a folder of this call's own that nobody else can enter, so no other
// account can plant an answer there or read the request.
bool MakePrivateFolder(const std::u16string& parent, std::u16string& folder) {
  OwnerOnly owner;
  // An empty parent is what the default tempFolder service returns on failure; going on would
  // build a relative path.
  if (!owner.sd || parent.empty()) return false;
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof(name), "qel_%08x%08x", static_cast<unsigned>(random()), static_cast<unsigned>(random()));
    // Plain concatenation, so the parent must already end in a separator. The result has none at
    // its end, and CallMethod adds one before the file names.
    folder = parent + Utf8ToWideString(name);
    if (CreateDirectoryW(folder.c_str(), &owner.sa)) return true;
    // Only a name collision is worth another random name. Another error, such as a missing parent,
    // would most likely repeat, so the loop stops at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  folder.clear();
  return false;
}

bool ReadCappedFile(const std::u16string& path, std::string& out, size_t cap) {
  out.clear();
  // Full sharing lets the open succeed while the helper still has the file open, which can happen
  // when CallMethod reads after a time-out and before the kill.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // The size is checked before reading, so an oversized file is refused without loading it. A file
  // of exactly cap bytes is accepted.
  bool ok = GetFileSizeEx(h, &size) && size.QuadPart >= 0 && static_cast<unsigned long long>(size.QuadPart) <= cap;
  char buf[65536];
  DWORD n = 0;
  while (ok && ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) {
    out.append(buf, n);
    if (out.size() > cap) ok = false;  // grew while being read
  }
  CloseHandle(h);
  if (!ok) out.clear();
  return ok;
}

std::string ExpiryTimeText(std::int64_t seconds) {
  std::string out;
  FormatTimestamp(out, TimeUnit::Seconds, seconds);
  return out;
}

std::u16string Wide(const std::string& s) { return Utf8ToWideString(s); }
std::string Narrow(const std::u16string& s) { return WideToUtf8String(s); }

}  // namespace

// Splits at the dots and drops empty parts, so "aa.bb.cc" gives three parts and parts[1], "bb", is
// decoded as the payload. With "aa." the second pass starts at the end of the string, finds
// nothing and leaves one part, which is too few. On failure exp is 0, which CacheAccessToken then
// treats as expired.
bool ReadJwtExpiry(const std::string& token, std::int64_t& exp) {
  exp = 0;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= token.size()) {
    size_t dot = token.find('.', start);
    std::string part = token.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!part.empty()) parts.push_back(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return false;
  const std::string payload = Base64UrlDecode(parts[1]);
  JsonValue json;
  if (!json.Parse(std::string_view(payload)) || !json.Get("exp").IsNumber()) return false;
  exp = json.Get("exp").AsInt64();
  return true;
}

QelSDKUtilServices QelSDKUtil::DefaultServices() {
  QelSDKUtilServices s;
  s.nowSeconds = [] { return GetTimeNow(TimeUnit::Seconds); };
  s.tempFolder = [] {
    std::u16string folder;
    return GetTempFolder(folder) ? folder : std::u16string();
  };
  // A missing data folder also gives 0, so the time still compares equal between calls as long as
  // nothing appears there.
  s.userFileTime = [] {
    std::u16string folder, file;
    if (!GetSdkDataFolder(folder)) return std::uint64_t{0};
    PathAppend(folder, file, u"ui.json");
    return GetFileModificationTime(file);
  };
  s.identityDisabled = [] { return ConfigurationManager::GetInstance()->IsIdDisabled(); };
  s.morvelEnv = [](std::string& value) {
    ConfigurationManager* config = ConfigurationManager::GetInstance();
    if (!config->Has("morvel_env", ConfigScope::Global)) return false;
    QELString text;
    config->GetString(text, "morvel_env", ConfigScope::Global, false, "");
    value = text.ToStdString();
    return true;
  };
  s.setTimer = [](const std::string& name, std::int64_t seconds, const CallbackRecord& callback) {
    return TimerManager::SetTimer(name, seconds, callback);
  };
  s.postTask = [](const std::string& task) { HostNotifier().PostTask(task); };
  // The sibling-library search, with the kit's common binary folder as the
  // extra place; the path is kept even when no file is there.
  s.findHelper = [] {
    LibraryMessageSender locator(PlatformModuleFileName(kHelperFileName), nullptr);
    std::u16string common, path;
    GetCommonSdkBinFolder(common);
    LibraryMessageSender::FindLibraryFolder(locator, path, true, WideToUtf8String(common).c_str());
    return path;
  };
  s.makePrivateFolder = &MakePrivateFolder;
  s.removeFolder = [](const std::u16string& p) { RemoveFolderForced(p); };
  s.writePrivateFile = &WritePrivateFile;
  s.readFile = &ReadCappedFile;
  s.fileExists = [](const std::u16string& p) { return FileExists(p); };
  s.deleteFile = [](const std::u16string& p) { DeleteFileForced(p); };
  return s;
}

void QelSDKUtil::SetServices(const QelSDKUtilServices& services) {
  // Gaps are filled from fresh defaults, not from the set installed before. Passing an empty
  // struct therefore restores every default, and replacing one member undoes earlier replacements
  // of the others.
  QelSDKUtilServices d = DefaultServices();
  std::lock_guard<std::mutex> lock(ServicesMutex());
  QelSDKUtilServices& s = InstalledServices();
  s.nowSeconds = services.nowSeconds ? services.nowSeconds : d.nowSeconds;
  s.tempFolder = services.tempFolder ? services.tempFolder : d.tempFolder;
  s.userFileTime = services.userFileTime ? services.userFileTime : d.userFileTime;
  s.identityDisabled = services.identityDisabled ? services.identityDisabled : d.identityDisabled;
  s.morvelEnv = services.morvelEnv ? services.morvelEnv : d.morvelEnv;
  s.setTimer = services.setTimer ? services.setTimer : d.setTimer;
  s.postTask = services.postTask ? services.postTask : d.postTask;
  s.findHelper = services.findHelper ? services.findHelper : d.findHelper;
  s.makePrivateFolder = services.makePrivateFolder ? services.makePrivateFolder : d.makePrivateFolder;
  s.removeFolder = services.removeFolder ? services.removeFolder : d.removeFolder;
  s.writePrivateFile = services.writePrivateFile ? services.writePrivateFile : d.writePrivateFile;
  s.readFile = services.readFile ? services.readFile : d.readFile;
  s.fileExists = services.fileExists ? services.fileExists : d.fileExists;
  s.deleteFile = services.deleteFile ? services.deleteFile : d.deleteFile;
}

// Returns a copy, so the service functions run after the mutex is released and a slow one does not
// block SetServices.
QelSDKUtilServices QelSDKUtil::Services() {
  std::lock_guard<std::mutex> lock(ServicesMutex());
  return InstalledServices();
}

bool QelSDKUtil::GetMorvelEnv(std::string& value) { return Services().morvelEnv(value); }

bool QelSDKUtil::ScheduleTimer(const std::string& name, std::int64_t seconds, const CallbackRecord& callback) {
  return Services().setTimer(name, seconds, callback);
}

void QelSDKUtil::PostTask(const std::string& task) { Services().postTask(task); }

QelSDKUtil* QelSDKUtil::GetInstance(int mode) { return GetSingleton<QelSDKUtil>(mode, "QelSDKUtil", 25); }

// The path is looked up once per instance. A findHelper service installed later does not change an
// existing instance.
QelSDKUtil::QelSDKUtil() { helperPath_ = FindHelperExecutable(); }

QelSDKUtil::~QelSDKUtil() = default;

std::u16string QelSDKUtil::FindHelperExecutable() { return Services().findHelper(); }

DWORD QelSDKUtil::GetTimeoutForMethod(const std::string& method, std::int64_t timeoutMs) {
  for (const char* m : kDefaultWaitMethods) {
    if (method == m) {
      if (timeoutMs < 1) return kDefaultHelperWaitMs;
      // INFINITE is the largest DWORD, 4294967295, and would mean waiting without end, so larger
      // requests become 4294967294. Without this test the cast would wrap: 4294967296 would turn
      // into a wait of 0.
      return timeoutMs >= static_cast<std::int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(timeoutMs);
    }
  }
  return INFINITE;
}

int QelSDKUtil::CallMethod(const std::string& method, const JsonValue& args, JsonValue& out, std::int64_t timeoutMs) {
  out = JsonValue();
  QEL_LOG_INFO("QelSDKUtil::CallMethod %s", method.c_str());
  // One copy serves the whole call, so the folder and files are removed by the same services that
  // made them, even if SetServices runs in between.
  QelSDKUtilServices svc = Services();
  const std::string helper = Narrow(helperPath_);
  auto fail = [&](const char* why) {
    QEL_LOG_ERROR("QelSDKUtil::CallMethod '%s' failed for %s %s", helper.c_str(), method.c_str(), why);
  };

  // Tested before anything is created, so this return has nothing to clean up. GetUserID and
  // GetMcpClientToken set the member when identity is disabled.
  if (args.Get("_id_disabled").AsBool()) {
    QEL_LOG_INFO("QelSDKUtil::CallMethod %s - Identity call is disabled, skipping process launch", method.c_str());
    return kRcNotReachable;
  }

  std::u16string folder;
  if (!svc.makePrivateFolder(svc.tempFolder(), folder)) {
    fail("the folder for the call files could not be made");
    return kRcNotSet;
  }
  const std::u16string base = folder + u"/qel_" + Wide(method) + u"_" + Wide(std::to_string(GetCurrentProcessId())) +
                              u"_" + Wide(std::to_string(GetCurrentThreadId()));
  std::u16string inPath = base + u".in";
  for (int n = 1; svc.fileExists(inPath); ++n) inPath = base + Wide(std::to_string(n)) + u".in";
  // Cuts the three characters of ".in", so both names share one stem: "qel_GetUserID_120_7.in"
  // goes with "qel_GetUserID_120_7.out", and a counter added above appears in both.
  const std::u16string outPath = inPath.substr(0, inPath.size() - 3) + u".out";

  int code = kRcNotSet;
  bool wroteIn = false, madeOut = false, haveOutput = false;
  std::string text;
  // Only the empty output file this call made counts as the helper's answer.
  auto readOutput = [&] {
    if (haveOutput) return;
    haveOutput = true;
    if (!svc.readFile(outPath, text, kMaxOutputBytes)) {
      if (svc.fileExists(outPath))
        QEL_LOG_ERROR("QelSDKUtil::CallMethod '%s' output of %s is unreadable or larger than %zu bytes",
                      helper.c_str(), method.c_str(), kMaxOutputBytes);
      text.clear();
    }
  };

  wroteIn = svc.writePrivateFile(inPath, args.ToStdString(true));
  // Made here before the launch so that it carries the owner-only access. If the input file
  // failed, this one is not tried. Every branch below still reaches the clean-up at the end.
  madeOut = wroteIn && svc.writePrivateFile(outPath, std::string());
  if (!wroteIn) {
    fail("the input file could not be written");
  } else if (!madeOut) {
    fail("the output file could not be made");
  } else {
    std::vector<std::u16string> cmd = {u"command=" + Wide(method), u"in=" + inPath, u"out=" + outPath};
    const std::string logId = args.Get("logId").AsStdString();
    if (!logId.empty()) cmd.push_back(u"logId=" + Wide(logId));
    std::int64_t pid = LaunchProcess(helperPath_, cmd, kLaunchInheritHandles);
    if (pid == 0) {
      fail(FormatErrorText(0xFFFFFFFF).c_str());
    } else {
      const DWORD wait = GetTimeoutForMethod(method, timeoutMs);
      DWORD exitCode = 0xFFFFFFFF;
      // A zero result means the process ended and exitCode is filled in; otherwise the wait ran
      // out. In that case code stays kRcNotSet unless the answer brings its own return code.
      if (!WaitForProcess(pid, &exitCode, wait)) {
        code = static_cast<int>(exitCode);
        if (code != kRcSuccess)
          QEL_LOG_ERROR("QelSDKUtil::CallMethod '%s' failed for %s with return code %d", helper.c_str(),
                        method.c_str(), code);
      } else {
        QEL_LOG_WARN("QelSDKUtil::CallMethod '%s' timed out after %lld ms", helper.c_str(),
                     static_cast<long long>(wait));
        readOutput();
        if (text.empty())
          QEL_LOG_ERROR("QelSDKUtil::CallMethod '%s' failed for %s with return code %d", helper.c_str(),
                        method.c_str(), code);
        // Its files are deleted below either way, so it has nothing left to do.
        TerminateProcessById(pid, kKillWaitMs);
      }
    }
    // Whatever the exit code, an answer the helper wrote wins.
    readOutput();
  }

  // A "_returnCode" in the answer overrides the exit code and is taken out, so callers see only
  // the payload. If the answer parses without one, the exit code stands; if it is empty or does
  // not parse, out is null and code is unchanged.
  if (!text.empty() && out.Parse(std::string_view(text))) {
    if (out.HasMember("_returnCode")) {
      code = out.Get("_returnCode").AsInt();
      out.RemoveMember("_returnCode");
    }
  } else {
    out = JsonValue();
  }
  // The folder is this call's alone, so whatever is in it goes.
  svc.deleteFile(inPath);
  svc.deleteFile(outPath);
  // The files go first and the folder last, since they lie inside it.
  svc.removeFolder(folder);
  return code;
}

int QelSDKUtil::GetUserID(JsonValue& args, std::int64_t timeoutMs, bool force) {
  // The copy is needed because args is also the output: CallMethod clears its out parameter before
  // it reads the request.
  JsonValue req = args;
  req["_timeout"] = static_cast<std::int64_t>(GetTimeoutForMethod("GetUserID", timeoutMs));
  // On a hit the cached reply replaces args, the same place where the helper's answer would go.
  if (!force && GetUserIDInt(args)) return kRcSuccess;
  req["access_token"] = true;
  if (Services().identityDisabled()) req["_id_disabled"] = true;
  int code = CallMethod("GetUserID", req, args, timeoutMs);
  // An empty reply leaves the cached token alone, whereas a non-empty one without "access_token"
  // clears it in CacheAccessToken.
  if (args.Size() > 0) CacheAccessToken(args);
  return code;
}

// Neither reads nor fills the token cache, so each call goes to CallMethod.
int QelSDKUtil::GetMcpClientToken(JsonValue& args, std::int64_t timeoutMs) {
  QEL_LOG_INFO("QelSDKUtil::GetMcpClientTokenInt - bGetAccessToken: %d, bForce: %d", 1, 0);
  JsonValue req = args;
  req["_timeout"] = static_cast<std::int64_t>(timeoutMs);
  if (Services().identityDisabled()) req["_id_disabled"] = true;
  return CallMethod("GetMCPClientToken", req, args, timeoutMs);
}

int QelSDKUtil::DisplayDADialogInHelper(const std::string& locale, bool an) {
  JsonValue req;
  req["locale"] = locale;
  req["an"] = an;
  JsonValue discarded;
  // The 0 has no effect: this method is not in kDefaultWaitMethods, so the wait is INFINITE and
  // lasts as long as the helper runs.
  return CallMethod("DisplayDADialog", req, discarded, 0);
}

bool QelSDKUtil::GetUserIDInt(JsonValue& out) {
  QelSDKUtilServices svc = Services();
  StdMutexLock lock(&lock_);
  if (tokenCache_.IsNull()) return false;
  const std::int64_t now = svc.nowSeconds();
  const std::int64_t expire = tokenCache_.Get("expireTime").AsInt64();
  // The token is refused when "ui.json" has changed since it was cached, or in its last five
  // seconds. With an expiry of 1000, a call at 994 still gets it and a call at 995 does not.
  if (svc.userFileTime() != userFileTime_ || expire - 5 <= now) return false;
  out = tokenCache_;
  QEL_LOG_DEBUG("QelSDKUtil::GetUserIDInt: Access token %s valid for %s", kRedacted,
                FormatDuration((expire - now) * 1000).c_str());
  return true;
}

int QelSDKUtil::CacheAccessToken(const JsonValue& reply) {
  QelSDKUtilServices svc = Services();
  StdMutexLock lock(&lock_);
  // The old entry goes before the new one is judged, so a reply with no token or an expired one
  // leaves the cache empty and returns 0.
  tokenCache_ = JsonValue();
  const std::string token = reply.Get("access_token").AsStdString();
  if (token.empty()) return 0;
  std::int64_t exp = 0;
  ReadJwtExpiry(token, exp);  // a token without a readable expiry counts as expired
  const std::int64_t now = svc.nowSeconds();
  if (exp <= now) {
    QEL_LOG_INFO("QelSDKUtil::CacheAccessToken: Access token already expired");
    return 0;
  }
  tokenCache_ = reply;
  tokenCache_["expireTime"] = exp;
  // Remembers the file time that goes with this token; GetUserIDInt compares against it.
  userFileTime_ = svc.userFileTime();
  QEL_LOG_INFO("QelSDKUtil::CacheAccessToken: exipry: after: %s, at time:%s, %s",
               FormatDuration((exp - now) * 1000).c_str(), ExpiryTimeText(exp).c_str(),
               RedactJson(tokenCache_).ToStdString().c_str());
  // Aims at the moment GetUserIDInt starts refusing the token. One with 3600 seconds left is
  // refreshed after 3595; one with 3 seconds left gives -2, which the timer function raises to 1.
  RunTimerForAutoRefreshAccessToken(exp - now - 5);
  return 1;
}

int QelSDKUtil::SetCachedAccessToken(const JsonValue& reply) {
  JsonValue current;
  // A valid cached token wins over the offered one, and 1 is returned as if it had been stored.
  if (GetUserIDInt(current)) {
    QEL_LOG_DEBUG("QelSDKUtil::SetCachedAccessToken: cache already has a valid token - skipping %s",
                  RedactJson(reply).ToStdString().c_str());
    return 1;
  }
  QEL_LOG_DEBUG("QelSDKUtil::SetCachedAccessToken: caching access token %s", RedactJson(reply).ToStdString().c_str());
  return CacheAccessToken(reply);
}

void QelSDKUtil::ClearCachedAccessToken() {
  QEL_LOG_DEBUG("QelSDKUtil::ClearCachedAccessToken");
  StdMutexLock lock(&lock_);
  tokenCache_ = JsonValue();
}

void QelSDKUtil::SetRefreshCallback(const CallbackRecord& record) {
  StdMutexLock lock(&lock_);
  refreshCallback_ = record;
}

void QelSDKUtil::MarkRefreshCallbackSet() {
  StdMutexLock lock(&lock_);
  refreshCallbackSet_ = true;
}

bool QelSDKUtil::IsRefreshCallbackSet() {
  // Asks for an existing instance only, so the question does not create one; with none, the answer
  // is false.
  QelSDKUtil* self = GetInstance(kGetOnly);
  if (!self) return false;
  StdMutexLock lock(&self->lock_);
  return self->refreshCallbackSet_;
}

void QelSDKUtil::RunTimerForAutoRefreshAccessToken(std::int64_t seconds) {
  {
    StdMutexLock lock(&lock_);
    if (!refreshCallbackSet_) return;
  }
  // A refresh that is due now or already past fires at the next tick: a
  // period of 0 would be a timer that never fires.
  const std::int64_t s = seconds < 1 ? 1 : seconds;
  // The timer holds a bare pointer to this object, which is why Shutdown stops it. The minus sign
  // makes it one-shot.
  Services().setTimer("RefreshAccessToken", -s, CallbackRecord::FromFunction(&AutoRefreshAccessToken_Timer, this));
  QEL_LOG_DEBUG("QelSDKUtil::RunTimerForAutoRefreshAccessToken: next refresh after: %s", FormatDuration(s * 1000).c_str());
}

int QelSDKUtil::AutoRefreshAccessToken_Timer(void*, void* object) {
  auto* self = static_cast<QelSDKUtil*>(object);
  if (!self) return kRcSuccess;
  QEL_LOG_DEBUG("QelSDKUtil::AutoRefreshAccessToken_Timer called - Refresh access token start");
  JsonValue req;
  req["nubra"] = true;
  // Force skips the cache, which could still hold the old token, and 0 selects the default wait of
  // 30000 ms. The reply replaces req and goes to the callback whatever the return code was.
  self->GetUserID(req, 0, true);
  self->CallRefreshAccessTokenCallbackFuntion(req);
  QEL_LOG_DEBUG("QelSDKUtil::AutoRefreshAccessToken_Timer called - Refresh access token end");
  return kRcSuccess;
}

void QelSDKUtil::CallRefreshAccessTokenCallbackFuntion(JsonValue& reply) {
  QEL_LOG_DEBUG("QelSDKUtil::CallRefreshAccessTokenCallbackFuntion: calling callback function with %s",
                RedactJson(reply).ToStdString().c_str());
  CallbackRecord callback;
  {
    StdMutexLock lock(&lock_);
    // Copied under the lock and invoked after it is released, so a callback may call back into
    // this object. It gets a pointer to the caller's reply, valid only during the call.
    callback = refreshCallback_;
  }
  if (callback.IsSet()) callback.Invoke(&reply);
}

// Uses the same name as the refresh timer, with a period of 0 so that it does not fire.
void QelSDKUtil::StopRefreshTimer() { Services().setTimer("RefreshAccessToken", 0, CallbackRecord()); }

}  // namespace Tessaron::QELDesktopSDK
