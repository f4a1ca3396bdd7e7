/*
 * Receives the host's messages by name and turns each into a dialog, a panel call, a callback
 * registration or a task for the worker. The constructor sets up logging, timers and the handler
 * table; OnUnInitialize takes the session down again. The session id and product info are shared
 * between calls under lock_ and belong together: product info is kept only for the current
 * session. Messages to the host go out through the callback sender, which counts running calls by
 * generation so that a new registration can wait for calls made under the old one.
 */
#include "core/host/QelSDKUIMessageHandler.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string_view>
#include <utility>

#include "core/host/HostNotifications.h"
#include "core/host/AccessTokens.h"
#include "core/host/ConsentDialog.h"
#include "core/host/DataFiles.h"
#include "core/host/HostSettings.h"
#include "core/host/HostTimers.h"
#include "core/host/ProductInfoBuilder.h"
#include "core/host/ProductUIThread.h"
#include "core/host/SiblingMessages.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/WebDialogs.h"
#include "core/runtime/ConsentFileNames.h"
#include "core/runtime/Redact.h"

#ifndef QEL_SDK_VERSION
// A fallback for builds that do not define the version themselves.
#define QEL_SDK_VERSION "6.4.14.18"
#endif

namespace Tessaron::QELDesktopSDK {

namespace {

// Lets callers skip building a redacted text that would not be logged. False when there is no
// logger.
bool LevelOn(int level) {
  Logger* log = Logger::GetInstance(kGetOnly);
  return log && log->IsLevelEnabled(level);
}

// The callback calls running on this thread, innermost first. Each frame
// lives on the stack of its call; the pointer is trivially destructible, so
// the module is not pinned by a thread-exit destructor.
struct RunningCallback {
  // Tells which sender a frame belongs to, so Bind can recognise a call of its own further up this
  // thread's stack.
  const void* sender;
  std::uint64_t generation;
  RunningCallback* outer;
};
// Null while this thread runs no callback. With callback B started from inside callback A, it
// points to B's frame, whose outer is A's.
thread_local RunningCallback* t_runningCallbacks = nullptr;

}  // namespace

// ------------------------------------------------------- callback sender

bool QelSDKUIMessageHandler::QelSDKUICallbackMessageSender::CallProcessMessage(const std::string& method,
                                                                               const std::string& data,
                                                                               std::string& reply) {
  RunningCallback frame{this, 0, t_runningCallbacks};
  {
    qel::MutexLock lk(mutex_);
    // The generation is read and counted under one lock, before the host's function can run. A
    // Bind on another thread therefore either sees this call in active_ or has already moved to a
    // newer generation.
    frame.generation = generation_;
    ++active_[generation_];
  }
  t_runningCallbacks = &frame;
  // Undoes the bookkeeping on every way out, an exception included. An entry that drops to zero is
  // erased, because Bind takes the first key of active_ as the oldest generation still running.
  struct Leave {
    QelSDKUICallbackMessageSender* sender;
    RunningCallback& frame;
    ~Leave() {
      t_runningCallbacks = frame.outer;
      qel::MutexLock lk(sender->mutex_);
      if (--sender->active_[frame.generation] == 0) sender->active_.erase(frame.generation);
      sender->released_.notify_all();
    }
  } leave{this, frame};
  // Runs with mutex_ released by this class, so the host may register again from inside its
  // callback.
  return MessageSender::CallProcessMessage(method, data, reply);
}

// Swaps in the new name and functions, then waits for calls started under earlier generations.
// With generation_ at 3, previous becomes 3 and new calls count under 4; the wait ends when
// active_ is empty or its lowest key is 4 or more. Returns false when such calls may still be
// running, which means the old functions may still be in use.
bool QelSDKUIMessageHandler::QelSDKUICallbackMessageSender::Bind(const std::string& name, ProcessFn process,
                                                                 FreeFn free) {
  qel::MutexLock lk(mutex_);
  name_ = name;
  SetFunctions(process, free);
  const std::uint64_t previous = generation_++;
  // From inside a callback the host may be waiting for this very call (a
  // callback that marshals to the thread now re-registering): never wait.
  for (const RunningCallback* f = t_runningCallbacks; f; f = f->outer)
    if (f->sender == this) return active_.empty();
  // Calls of the new generation do not hold up the wait, so steady traffic on the new registration
  // cannot make it time out. The wait gives up mutex_ while it sleeps, which lets Leave count down
  // and wake it.
  const bool done = released_.wait_for(lk.Native(), std::chrono::milliseconds(unbindWaitMs_.load()), [&]() QEL_REQUIRES(mutex_) {
    return active_.empty() || active_.begin()->first > previous;
  });
  if (!done)
    QEL_LOG_WARN("QelSDKUIMessageHandler::OnCallbackRegister: callbacks still running after %lld ms",
                 static_cast<long long>(unbindWaitMs_.load()));
  return done;
}

// Returns a copy, since Bind may change name_ as soon as the lock is gone.
std::string QelSDKUIMessageHandler::QelSDKUICallbackMessageSender::Name() {
  qel::MutexLock lk(mutex_);
  return name_;
}

int QelSDKUIMessageHandler::QelSDKUICallbackMessageSender::SendCallback(const std::string& method, JsonValue& data,
                                                                        JsonValue& out) {
  // Writes the registered name into the caller's own data, so data is changed after this call.
  data["_callback"] = Name();
  return SendMessage(method, data, out);
}

// ----------------------------------------------------------------- handler

void QelSDKUIMessageHandler::LogTargetDeleter::operator()(LogTarget* target) const {
  // Uses the service remembered when the target was made. Another one may have been installed
  // since, and a target must go back to its maker.
  if (target && logFile) logFile->ReleaseLogFileTarget(target);
}

QelSDKUIMessageHandler* QelSDKUIMessageHandler::GetInstance(int mode) {
  return GetSingleton<QelSDKUIMessageHandler>(mode, "QelSDKUIMessageHandler", 100);
}

QelSDKUIMessageHandler::QelSDKUIMessageHandler()
    : logTarget_(GetHostLogFile().CreateLogFileTarget(), LogTargetDeleter{&GetHostLogFile()}),
      panel_(GetAssistantPanels().CreatePanel()),
      callbackSender_(std::make_shared<QelSDKUICallbackMessageSender>()) {
  // Done first, so notifications from lower layers have a route to the host before the rest of the
  // setup runs.
  InstallHostNotifier();
  // A task handler made before this handler (by a page, between sessions)
  // sends to this handler's host callback from now on.
  if (QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly)) tasks->SetHostCallbackSender(callbackSender_);
  // Timers fire from the task worker's idle ticks, not from a thread of their own.
  GetHostTimers().SetTimerManualMode();
  // Level 0 applies when the global scope holds no LogLevel setting.
  if (Logger* log = Logger::GetInstance(kGetOrCreate))
    log->SetLevel(GetHostSettings().GetInt("LogLevel", kScopeGlobal, 0));

  // The records from here on hold a plain pointer to this handler, so they must not be called once
  // it is destroyed. The names are the message names senders use, so changing one breaks its
  // callers.
  RegisterHandler("DisplayDADialog", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnDisplayDADialog>(this));
  RegisterHandler("DisplayWebDialog", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnDisplayWebDialog>(this));
  RegisterHandler("CallbackRegister", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnCallbackRegister>(this));
  RegisterHandler("Panel", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnPanel>(this));
  RegisterHandler("OnOptInChange", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnOptInChange>(this));
  RegisterHandler("OnUserUpdated", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnUserUpdated>(this));
  RegisterHandler("OnUnInitialize", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnUnInitialize>(this));
  RegisterHandler("OnLumarisAvailable", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnLumarisAvailable>(this));
  RegisterHandler("OnGroupInfoUpdated", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnGroupInfoUpdated>(this));
  RegisterHandler("UpdateMCPServer", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnUpdateMCPServer>(this));
  RegisterHandler("ExecuteMessageFromUI", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnExecuteMessageFromUI>(this));
  RegisterHandler("InternalMessage", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnInternalMessage>(this));
  RegisterHandler("HandleProductMessage", CallbackRecord::Bind<&QelSDKUIMessageHandler::OnHandleProductMessage>(this));

  // The methods a peer session may ask for through HandleProductMessage. A new one must be added
  // here, or OnHandleProductMessage refuses it.
  productMethods_ = {"mcpServers", "mcpExecute", "mcpCancel"};
  QEL_LOG_INFO("SDK Version: %s", QEL_SDK_VERSION);
}

QelSDKUIMessageHandler::~QelSDKUIMessageHandler() = default;

// Redacts twice: first by JSON structure, then over the finished text, where the second pass also
// covers what is embedded in string values. Log lines that print request or product JSON go
// through here.
std::string QelSDKUIMessageHandler::LogSafeText(const JsonValue& value, bool pretty) {
  return RedactText(RedactJson(value).ToStdString(pretty));
}

// A null method is sent as the empty name.
int QelSDKUIMessageHandler::SendCallbackMessage(const char* method, JsonValue& data, JsonValue& reply) {
  return callbackSender_->SendCallback(method ? method : "", data, reply);
}

QelWebPanel* QelSDKUIMessageHandler::GetCurrentWebPanel() { return currentWebPanel_.load(); }
void QelSDKUIMessageHandler::SetCurrentWebPanel(QelWebPanel* panel) { currentWebPanel_.store(panel); }

// -------------------------------------------------------- session and product

void QelSDKUIMessageHandler::ClearProductInfoOfInstance() {
  if (QelSDKUIMessageHandler* handler = GetInstance(kGetOnly)) handler->ClearProductInfo();
}

// Asks the sibling library while no id is known, then answers from the cache. An empty answer is
// not remembered as final, so the next call asks again. lock_ stays held during the request.
std::string QelSDKUIMessageHandler::GetSessionId() {
  StdMutexLock lk(&lock_);
  if (hostSessionId_.empty()) {
    JsonValue data;
    GetSiblingMessages().SendSiblingMessage("", "GetSessionId", data);
    hostSessionId_ = data.Get("session_id").AsStdString();
  }
  return hostSessionId_;
}

// Keeps product info only when it names the current session; an empty or different session_id
// leaves the cache untouched. Both callers already hold lock_, and this method does not take it
// itself.
void QelSDKUIMessageHandler::CacheProductInfo(const JsonValue& params) {
  const std::string session = params.Get("session_id").AsStdString();
  if (session.empty() || session != hostSessionId_) {
    QEL_LOG_DEBUG("QelSDKUIMessageHandler::CacheProductInfo: session_id '%s' mismatch with mHostSessionId '%s' - skipping",
                  session.c_str(), hostSessionId_.c_str());
    return;
  }
  JsonValue product;
  if (GetProductInfoBuilder().BuildProductInfo(params, product)) {
    productInfo_ = std::move(product);
    if (LevelOn(kLogDebug))
      QEL_LOG_DEBUG("QelSDKUIMessageHandler::CacheProductInfo: cached product info %s",
                    LogSafeText(productInfo_).c_str());
  } else if (LevelOn(kLogDebug)) {
    QEL_LOG_DEBUG("QelSDKUIMessageHandler::CacheProductInfo: invalid product info - skipping %s",
                  LogSafeText(params).c_str());
  }
}

// Takes what the request already carries, to save later round trips to the sibling library.
void QelSDKUIMessageHandler::PreCacheFromParams(const JsonValue& params) {
  StdMutexLock lk(&lock_);
  const std::string session = params.Get("session_id").AsStdString();
  // The first session wins. If "A" is already set and a request brings "B", the id stays "A" and
  // CacheProductInfo then skips B's product info.
  if (!session.empty() && hostSessionId_.empty()) {
    hostSessionId_ = session;
    QEL_LOG_DEBUG("QelSDKUIMessageHandler::PreCacheFromParams: pre-set mHostSessionId to '%s'", session.c_str());
  }
  // Must follow the step above: on a first request the id has only just been set, and without it
  // the session check would turn the product info away.
  CacheProductInfo(params);
  const std::string token = params.Get("accesstoken").AsStdString();
  if (!token.empty()) {
    JsonValue cached;
    cached["access_token"] = token;
    GetAccessTokens().SetCachedAccessToken(cached);
  }
}

// Answers from the cache when it is filled and belongs to sessionId. Otherwise out serves as both
// request and reply: it goes out with the session_id and comes back with the product's fields.
int QelSDKUIMessageHandler::GetProductInfo(const std::string& sessionId, JsonValue& out) {
  StdMutexLock lk(&lock_);
  if (productInfo_.Size() > 0 && sessionId == hostSessionId_) {
    out = productInfo_;
    if (LevelOn(kLogDebug))
      QEL_LOG_DEBUG("QelSDKUIMessageHandler::GetProductInfo: returning cached product info %s",
                    LogSafeText(productInfo_).c_str());
    return kRcSuccess;
  }
  out["session_id"] = sessionId;
  const int result = GetSiblingMessages().SendSiblingMessage("", "GetProductInfo", out);
  // The reply is cached under the same session rule, so info for a session other than the host's
  // is returned to the caller but not kept.
  if (result == kRcSuccess) CacheProductInfo(out);
  return result;
}

int QelSDKUIMessageHandler::GetGroupInformation(const std::string& sessionId, JsonValue& out) {
  out["session_id"] = sessionId;
  const int result = GetSiblingMessages().SendSiblingMessage("", "GetGroupInformation", out);
  if (result != kRcSuccess)
    QEL_LOG_ERROR("GetGroupInformation: Failed to get group information for session id %s. Error code: %d",
                  sessionId.c_str(), result);
  return result;
}

// Both are cleared under one lock, so no reader sees product info left over beside an empty
// session id. The next GetSessionId asks the sibling library again.
void QelSDKUIMessageHandler::ClearProductInfo() {
  StdMutexLock lk(&lock_);
  hostSessionId_.clear();
  productInfo_ = JsonValue();
}

// ----------------------------------------------------------------- events

void QelSDKUIMessageHandler::SplitMessageTarget(const std::string& name, std::string& prefix, std::string& bare) {
  // Splits at the first dot, and the prefix keeps the dot so that it can be put straight in front
  // of another name. "App.OnUserUpdated" gives "App." and "OnUserUpdated"; a name without a dot
  // gives an empty prefix.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    prefix.clear();
    bare = name;
  } else {
    prefix = name.substr(0, dot + 1);
    bare = name.substr(dot + 1);
  }
}

// Refuses an empty name, and OnLumarisAvailable unless the sibling library answers its query with
// success. Other names pass.
bool QelSDKUIMessageHandler::IsEventListenerAllowed(const std::string& name) {
  if (name.empty()) return false;
  if (name == "HandleProductMessage") return true;
  if (name == "OnLumarisAvailable") {
    JsonValue data;
    if (GetSiblingMessages().SendSiblingMessage("", "IsLumarisEnabledForAssistant", data) == kRcSuccess) return true;
    QEL_LOG_DEBUG("RegisterEventListener: Skipped event name '%s' because Lumaris is not enabled", name.c_str());
    return false;
  }
  return true;
}

// Adds or removes this library as listener for one event, or for the four standard ones when
// eventName is null. A failed event is logged and the loop goes on with the next.
void QelSDKUIMessageHandler::RegisterEventListener(bool doRegister, const char* eventName) {
  std::vector<std::string> events;
  if (eventName)
    events.emplace_back(eventName);
  else
    events = {"OnOptInChange", "OnUserUpdated", "OnUnInitialize", "OnGroupInfoUpdated"};
  for (const std::string& event : events) {
    std::string prefix, bare;
    SplitMessageTarget(event, prefix, bare);
    // Checked only when registering, so a listener can still be removed after its feature has been
    // turned off.
    if (doRegister && !IsEventListenerAllowed(bare)) continue;
    JsonValue data;
    data["eventName"] = bare;
    // The name the event comes back under: "OnUserUpdated" is delivered as
    // "QelSDKUI.OnUserUpdated". The part after the dot has to match a registered handler.
    data["callback"] = "QelSDKUI." + bare;
    if (!doRegister) data["remove"] = true;
    const int result = GetSiblingMessages().SendSiblingMessage(prefix, "EventListener", data);
    if (result != kRcSuccess)
      QEL_LOG_ERROR("RegisterEventListener: Failed to %s event '%s'. Error: %d", doRegister ? "register" : "unregister",
                    bare.c_str(), result);
  }
}

// ---------------------------------------------------------------- consent

bool QelSDKUIMessageHandler::IsSafeUserFileName(const std::string& userId) {
  // The consent store's own rule: what it never writes is never read here.
  return !userId.empty() && IsSafeConsentUserId(userId);
}

// Works in two steps: ui.json gives the user id, and that id names the consent file to load. On
// every failure out is left as an empty value and the result is kRcNotReady.
int QelSDKUIMessageHandler::ReadUserConsent(JsonValue& out) {
  IDataFiles& files = GetDataFiles();
  out = JsonValue();
  const std::string folder = files.DataFolder();
  if (folder.empty()) return kRcNotReady;
  std::string text;
  // A missing ui.json is not an error; the id stays empty and "UnNamed" is used below.
  if (files.ReadTextFile(folder + "/ui.json", text)) out.Parse(std::string_view(text));
  std::string user = out.Get("user_id").AsStdString();
  if (user.empty()) user = "UnNamed";
  // out held ui.json as scratch space and must be emptied before the early returns, or the caller
  // would get its content as consent.
  out = JsonValue();
  // The id names a file of the consent folder; it must not reach outside it.
  if (!IsSafeUserFileName(user)) {
    QEL_LOG_ERROR("ReadUserConsent: user id is not a valid file name");
    return kRcNotReady;
  }
  text.clear();
  // A file that cannot be read and one that does not parse are treated alike, and the reset drops
  // whatever a failed parse left behind.
  if (!files.ReadTextFile(folder + "/UserConsent/" + user + ".json", text) || !out.Parse(std::string_view(text))) {
    out = JsonValue();
    return kRcNotReady;
  }
  return kRcSuccess;
}

// Removes top-level members that start with an underscore or have an empty name. Nested members
// stay.
void QelSDKUIMessageHandler::RemoveControlKeys(JsonValue& value) {
  for (const std::string& name : value.MemberNames())
    if (name.empty() || name[0] == '_') value.RemoveMember(name);
}

// ------------------------------------------------------------- web dialog

int QelSDKUIMessageHandler::GetIntParam(const JsonValue& params, const char* key) {
  return params.HasMember(key) ? params.Get(key).AsInt() : -1;
}

// Checks the request without changing anything. skip can become true only for a request that
// passed every check, so "_skip" does not excuse a missing url or size.
int QelSDKUIMessageHandler::ValidateWebDialogParams(const JsonValue& params, bool& skip) {
  skip = false;
  if (!params.HasMember("url")) {
    QEL_LOG_ERROR("DisplayWebDialog: URL missing!");
    return kRcInvalidArgs;
  }
  if (!params.HasMember("width") || !params.HasMember("height")) {
    QEL_LOG_ERROR("DisplayWebDialog: dialog width and height are required!");
    return kRcInvalidArgs;
  }
  // Also catches members that are there but hold 0 or a negative number.
  if (GetIntParam(params, "width") < 1 || GetIntParam(params, "height") < 1) {
    QEL_LOG_ERROR("DisplayWebDialog: dialog width or height is invalid!");
    return kRcInvalidArgs;
  }
  skip = params.HasMember("_skip") && params.Get("_skip").AsBool();
  return kRcSuccess;
}

// Builds the window's bit flags. With no dialogueConfig object, type "modal" gives 1+2+8 = 11 and
// any other type gives 1+2+4+8 = 15. With a config of just {"movable": false} the result is 1+2+4
// = 7.
std::uint64_t QelSDKUIMessageHandler::ComputeDialogWindowFlags(const JsonValue& params, const std::string& type) {
  constexpr std::uint64_t kTitleBar = 1, kClosable = 2, kResizable = 4, kMovable = 8;
  std::uint64_t flags = params.Get("hideTitleBar").AsBool() ? kClosable : (kTitleBar | kClosable);
  const JsonValue& config = params.Get("dialogueConfig");
  if (config.IsObject()) {
    // In the config a missing resizable or movable means yes, so only an explicit false turns it
    // off. Once a config object is there, type no longer matters.
    if (!config.HasMember("resizable") || config.Get("resizable").AsBool()) flags |= kResizable;
    if (!config.HasMember("movable") || config.Get("movable").AsBool()) flags |= kMovable;
    // The config can take the title bar away but cannot bring it back when the outer hideTitleBar
    // has already removed it.
    if (config.Get("hideTitleBar").AsBool()) flags &= ~kTitleBar;
    if (config.HasMember("closable") && !config.Get("closable").AsBool()) flags &= ~kClosable;
  } else if (type == "modal") {
    flags |= kMovable;
  } else {
    flags |= kResizable | kMovable;
  }
  return flags;
}

void QelSDKUIMessageHandler::CopyProductMeta(InOutArg* arg) {
  // Hands the caller's own data back with the reply, and adds no member when there is none.
  const JsonValue& meta = arg->inParams.Get("product_meta");
  if (meta.Size() > 0) arg->outParams["product_meta"] = meta;
}

// Shows the dialog on whichever thread calls it. It validates again because OnDisplayWebDialog can
// come here directly, without its own check.
int QelSDKUIMessageHandler::DisplayWebDialogOnUIThread(InOutArg* arg) {
  const JsonValue& in = arg->inParams;
  if (LevelOn(kLogInfo)) QEL_LOG_INFO("DisplayWebDialog: inOutArg.inParams=%s", LogSafeText(in, true).c_str());
  bool skip = false;
  if (int rc = ValidateWebDialogParams(in, skip); rc != kRcSuccess) return rc;
  if (skip) {
    QEL_LOG_DEBUG("Skipping web dialog shown");
    CopyProductMeta(arg);
    return kRcSuccess;
  }
  IWebDialogs& dialogs = GetWebDialogs();
  WebDialogRequest request;
  request.width = GetIntParam(in, "width");
  request.height = GetIntParam(in, "height");
  dialogs.SetDialogAnalyticsContext(in);
  request.type = in.Get("type").AsStdString();
  // The default is set before the flags are computed, since they depend on the type.
  if (request.type.empty()) request.type = "nonModal";
  request.windowFlags = ComputeDialogWindowFlags(in, request.type);
  request.url = in.Get("url").AsStdString();
  request.hasParentWindow = in.HasMember("parentWindow");
  if (request.hasParentWindow) request.parentWindow = in.Get("parentWindow").AsInt64();
  request.title = in.Get("title").AsStdString();
  request.posX = GetIntParam(in, "posX");
  request.posY = GetIntParam(in, "posY");
  // Handed over before the dialog is shown, like the analytics context above; both are passed
  // beside the request, not in it.
  dialogs.SetDialogueConfig(in);
  const int result = dialogs.DisplayWebDialog(request);
  // Copied whatever the result, so a failed dialog still returns the caller's product_meta.
  CopyProductMeta(arg);
  return result;
}

// Chooses the thread for the dialog. On the product's UI thread it shows the dialog at once; from
// another thread it hands the request over and blocks until the result is there; with no known UI
// thread it uses the caller's.
int QelSDKUIMessageHandler::OnDisplayWebDialog(InOutArg* arg) {
  PreCacheFromParams(arg->inParams);
  IProductUIThread& uiThreads = GetProductUIThread();
  std::uint32_t uiThread = 0;
  const bool found = uiThreads.FindProductUIThread(uiThread);
  if (found && uiThreads.IsCurrentThread(uiThread)) return DisplayWebDialogOnUIThread(arg);
  bool skip = false;
  // Checked before the handover, so a bad or skipped request is answered here without waiting for
  // the UI thread.
  if (int rc = ValidateWebDialogParams(arg->inParams, skip); rc != kRcSuccess) return rc;
  if (skip) {
    CopyProductMeta(arg);
    return kRcSuccess;
  }
  if (!found) {
    QEL_LOG_INFO("DisplayWebDialog: no product UI thread id; showing on caller thread");
    return DisplayWebDialogOnUIThread(arg);
  }
  // Passing arg by pointer works because the caller is blocked, so arg outlives the work on the
  // other thread.
  return uiThreads.RunOnUIThread(arg, CallbackRecord::Bind<&QelSDKUIMessageHandler::DisplayWebDialogOnUIThread>(this));
}

// --------------------------------------------------------------- messages

int QelSDKUIMessageHandler::OnDisplayDADialog(InOutArg* arg) {
  // Scheduled before the dialog opens, so the token can be fetched while the user is reading it.
  GetAccessTokens().SchedulePreFetchAccessToken();
  return GetProductUIThread().CallAfterHostUIThreadProbe([arg] {
    const JsonValue& in = arg->inParams;
    return GetConsentDialog().DisplayConsentDialog(in.Get("isActiveNotification").AsBool(),
                                                   in.Get("mainWindow").AsInt64(), in.Get("locale").AsStdString());
  });
}

// Reads an address written as text, in the form the standard library's streams use for pointers.
// Empty or unreadable text gives null.
void* QelSDKUIMessageHandler::ParsePointer(const std::string& text) {
  std::istringstream in(text);
  void* p = nullptr;
  if (!(in >> p)) return nullptr;
  return p;
}

// Takes the host's callback name and its two function addresses. A missing, empty or non-string
// name removes the registration by binding null functions.
int QelSDKUIMessageHandler::OnCallbackRegister(InOutArg* arg) {
  const JsonValue& in = arg->inParams;
  const std::string name = in.Get("callback").IsString() ? in.Get("callback").AsStdString() : std::string();
  if (name.empty()) {
    callbackSender_->Bind(name, nullptr, nullptr);
    return kRcSuccess;
  }
  auto process = reinterpret_cast<QelSDKUICallbackMessageSender::ProcessFn>(
      ParsePointer(in.Get("ProcessMessage").IsString() ? in.Get("ProcessMessage").AsStdString() : std::string()));
  auto free = reinterpret_cast<QelSDKUICallbackMessageSender::FreeFn>(
      ParsePointer(in.Get("FreeMessage").IsString() ? in.Get("FreeMessage").AsStdString() : std::string()));
  // May block for up to the unbind wait while older callbacks finish, except when called from
  // inside a callback of this sender.
  callbackSender_->Bind(name, process, free);
  return kRcSuccess;
}

int QelSDKUIMessageHandler::OnPanel(InOutArg* arg) {
  // The "_action" member picks the panel's handler, and the panel's result goes back to the sender
  // unchanged.
  return panel_->CallHandler(arg->inParams.Get("_action").AsStdString(), *arg);
}

// The kit's events are answered 0 whether or not a panel was there to hear them.
int QelSDKUIMessageHandler::OnOptInChange(InOutArg*) {
  panel_->BroadcastUserConsent();
  return kRcSuccess;
}

int QelSDKUIMessageHandler::OnGroupInfoUpdated(InOutArg* arg) {
  panel_->BroadcastGroupInfo(arg->inParams);
  return kRcSuccess;
}

int QelSDKUIMessageHandler::OnUserUpdated(InOutArg* arg) {
  // kGetOnly: with no task handler there is nobody to tell, and the update is dropped. The two
  // handlers below use kGetOrCreate, so their task starts a task handler if need be.
  if (QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly)) tasks->AddTask("OnUserUpdated", arg->inParams);
  return kRcSuccess;
}

int QelSDKUIMessageHandler::OnLumarisAvailable(InOutArg* arg) {
  if (QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate))
    tasks->AddTask("OnLumarisAvailable", arg->inParams);
  return kRcSuccess;
}

int QelSDKUIMessageHandler::OnUpdateMCPServer(InOutArg* arg) {
  if (QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate))
    tasks->AddTask("UpdateMCPServer", arg->inParams);
  return kRcSuccess;
}

int QelSDKUIMessageHandler::OnInternalMessage(InOutArg* arg) {
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  // Here AddTask's own result is the answer, where the event handlers above report success
  // regardless.
  return tasks ? tasks->AddTask("SetMcpAuthBypass", arg->inParams) : kRcNotSet;
}

int QelSDKUIMessageHandler::OnHandleProductMessage(InOutArg* arg) {
  // Tested first, so a method outside the set is refused with kRcNotReachable before the request
  // is changed or a task handler made.
  if (!productMethods_.count(arg->inParams.Get("method").AsStdString())) return kRcNotReachable;
  // A peer session may not choose how its request is routed or waited for.
  RemoveControlKeys(arg->inParams);
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  return tasks ? tasks->AddTask("HandleProductMessage", arg->inParams) : kRcNotSet;
}

// Runs a message from the UI in one of three ways. Without "_reply" it is queued and the answer
// comes later through the host callback. With "_reply" it is queued under a key and waited for, or
// run in place when this already is the worker thread.
int QelSDKUIMessageHandler::OnExecuteMessageFromUI(InOutArg* arg) {
  JsonValue& in = arg->inParams;
  const bool sync = in.HasMember("_reply");
  const std::string method = in.Get("method").AsStdString();
  // Copied, as is the method above, because in is moved into the task further down while both are
  // still needed for the wait and the reply.
  const JsonValue id = in.Get("id");
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOrCreate);
  if (!tasks) return kRcNotSet;
  // The route of the reply is decided here, so a value sent by the caller is dropped.
  in.RemoveMember("_replyToUI");
  std::string key;
  JsonValue result;
  int code = kRcSuccess;
  if (sync && tasks->IsWorkerThread()) {
    // Asked from a host callback on the worker: queueing would wait on itself.
    in["_syncReply"] = true;
    code = tasks->RunSyncNow(method, in, result);
  } else if (sync) {
    // The key ties the queued task to the wait below. It stays empty for the in-place run and for
    // the asynchronous case, and the tests that follow depend on that.
    key = tasks->NewSyncKey(id);
    in["_syncReply"] = true;
  } else {
    in["_replyToCallback"] = true;
  }
  // True for both queued cases; the in-place run has already finished and must not be queued
  // again. After this line in has been moved from.
  if (!key.empty() || !sync) tasks->AddTask(method.c_str(), std::move(in), TaskRoute{key});
  if (!sync) return kRcSuccess;

  if (!key.empty()) {
    std::int64_t timeout = syncWaitTimeoutMs_.load();
    // A negative value means no override, so the setting applies in seconds: the default of 30
    // becomes 30000 ms. The cast comes before the multiplication because a large setting, such as
    // 3000000, would overflow an int.
    if (timeout < 0)
      timeout = static_cast<std::int64_t>(GetHostSettings().GetInt("CommunicationTimeOut", kScopeGlobal, 30)) * 1000;
    code = tasks->WaitForSyncResult(key, method, result, timeout);
  }
  // Success and failure share one reply shape with the caller's id and method, so the UI can match
  // the answer to its request.
  arg->outParams =
      QelUITaskHandler::CallerReply(id, method, code == kRcSuccess, code, std::move(result), "Failed: " + method);
  return code;
}

// Ends the session when the message names the current one or says it is the last. Otherwise it
// answers success and changes nothing, since another session is still in use.
int QelSDKUIMessageHandler::OnUnInitialize(InOutArg* arg) {
  const JsonValue& in = arg->inParams;
  if (!in.Get("last_session").AsBool()) {
    // Held just for the comparison and released before the teardown, which makes calls to the
    // sibling library and the panel.
    StdMutexLock lk(&lock_);
    if (in.Get("session_id").AsStdString() != hostSessionId_) return kRcSuccess;
  }
  QEL_LOG_INFO("QelSDKUIMessageHandler::OnUnInitialize: Uninitialize started");
  // kGetOnly, so that shutting down does not create a task handler merely to stop it.
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly);
  // Stopping comes in two steps around the rest: the worker is told to stop first, then the
  // listeners and the panel go, and ShutdownWorker finishes it last.
  if (tasks) tasks->StopWorker();
  // Null removes the four standard events, so the sibling library stops sending them before the
  // panel that hears them is destroyed.
  RegisterEventListener(false, nullptr);
  panel_->Destroy();
  if (tasks) tasks->ShutdownWorker();
  {
    StdMutexLock lk(&lock_);
    // Cleared last, so the id and product info stay available during the teardown. The next
    // session then starts empty and can set its own id through PreCacheFromParams.
    hostSessionId_.clear();
    productInfo_ = JsonValue();
  }
  QEL_LOG_INFO("QelSDKUIMessageHandler::OnUnInitialize: Uninitialize completed");
  return kRcSuccess;
}

}  // namespace Tessaron::QELDesktopSDK
