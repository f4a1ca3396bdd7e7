/*
 * Runs named UI commands for the assistant host, either on the calling thread or from a first-in,
 * first-out queue served by a background worker. A command goes to a handler bound in the
 * constructor or, if none has its name, to the host through the callback sender. On the worker
 * path, marker keys in the task record then choose who gets the result: the panel, a web panel or
 * dialog, a thread blocked on a sync key, or the host. One mutex guards the queue, the worker
 * records and the sync results. Stopping is flagged per worker as well as globally, so a stopping
 * worker can finish its task while a successor serves the next session.
 */
#include "core/host/QelUITaskHandler.h"

#include <chrono>
#include <exception>

#include "core/host/AccessTokens.h"
#include "core/host/AssistantPanels.h"
#include "core/host/HostSettings.h"
#include "core/host/HostTimers.h"
#include "core/host/SiblingMessages.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/ToolServerBroker.h"
#include "core/host/WebDialogs.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StdThread.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000LL;

thread_local bool t_onWorker = false;  // trivially destructible: pins nothing

// Asked before JSON is redacted and formatted for a log line. Without a logger, every level counts
// as off.
bool LevelOn(int level) {
  Logger* log = Logger::GetInstance(kGetOnly);
  return log && log->IsLevelEnabled(level);
}

// Whole task records may carry tokens: they are logged redacted, and only
// formatted when the line is written.
std::string Redacted(const JsonValue& v) { return QelSDKUIMessageHandler::LogSafeText(v); }

// Null while there is no message handler, so callers test the result before using it.
QelSDKUIMessageHandler* Host() { return QelSDKUIMessageHandler::GetInstance(kGetOnly); }

IAssistantPanel* Panel() {
  QelSDKUIMessageHandler* host = Host();
  return host ? host->GetPanel() : nullptr;
}

int PanelUnavailable(const char* command) {
  QEL_LOG_ERROR("QelUITaskHandler: %s: the assistant panel is not available", command);
  return kRcNotSet;
}

int ToolServersUnavailable(const char* command) {
  QEL_LOG_ERROR("QelUITaskHandler: %s: the tool-server manager is not available", command);
  return kRcNotSet;
}

// The broker is handed the nested args object, so panel_id, which sits beside it in the task, has
// to be copied in. A task of {"args":{"a":1},"panel_id":7} gives {"a":1,"panel_id":7}; a panel_id
// already inside args is overwritten.
JsonValue McpArgs(const JsonValue& task) {
  JsonValue args = task.Get("args");
  if (task.HasMember("panel_id")) args["panel_id"] = task.Get("panel_id");
  return args;
}

// The registry's factory: the handler is made with the host callback of the
// message handler there is then (a later one hands over its own).
Singleton* MakeTaskHandler(SingletonEntry* entry, int mode) {
  // Any mode but kGetOrCreate hands back what the entry holds, null included, and an existing
  // instance is not replaced.
  if (mode != kGetOrCreate || entry->instance != nullptr) return entry->instance;
  QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly);
  // A null sender is accepted here, because HostCallback() looks for one again at first use.
  return new QelUITaskHandler(host ? host->SharedCallbackSender() : nullptr);
}

}  // namespace

QelUITaskHandler* QelUITaskHandler::GetInstance(int mode) {
  return GetSingleton<QelUITaskHandler, &MakeTaskHandler>(mode, "QelUITaskHandler", 11);
}

// The names registered here are what HandleMessageFromUI and HandleProductMessage look commands up
// by. No thread starts yet; the first AddTask does that.
QelUITaskHandler::QelUITaskHandler(std::shared_ptr<IHostCallbackSender> hostCallback)
    : hostCallback_(std::move(hostCallback)) {
  RegisterHandler("sessionid", CallbackRecord::Bind<&QelUITaskHandler::OnSessionId>(this));
  RegisterHandler("accesstoken", CallbackRecord::Bind<&QelUITaskHandler::OnAccessToken>(this));
  RegisterHandler("productinfo", CallbackRecord::Bind<&QelUITaskHandler::OnProductInfo>(this));
  RegisterHandler("userconsent", CallbackRecord::Bind<&QelUITaskHandler::OnUserConsent>(this));
  RegisterHandler("groupinfo", CallbackRecord::Bind<&QelUITaskHandler::OnGroupInfo>(this));
  RegisterHandler("mcpServers", CallbackRecord::Bind<&QelUITaskHandler::OnMcpServers>(this));
  RegisterHandler("mcpExecute", CallbackRecord::Bind<&QelUITaskHandler::OnMcpExecute>(this));
  RegisterHandler("mcpCancel", CallbackRecord::Bind<&QelUITaskHandler::OnMcpCancel>(this));
  RegisterHandler("mcpToken", CallbackRecord::Bind<&QelUITaskHandler::OnMcpToken>(this));
  RegisterHandler("OnLumarisAvailable", CallbackRecord::Bind<&QelUITaskHandler::OnLumarisAvailable>(this));
  RegisterHandler("OnUserUpdated", CallbackRecord::Bind<&QelUITaskHandler::OnUserUpdated>(this));
  RegisterHandler("UpdateMCPServer", CallbackRecord::Bind<&QelUITaskHandler::OnUpdateMCPServer>(this));
  RegisterHandler("PostMessageToMainThread", CallbackRecord::Bind<&QelUITaskHandler::OnPostMessageToMainThread>(this));
  RegisterHandler("SetMcpAuthBypass", CallbackRecord::Bind<&QelUITaskHandler::OnSetMcpAuthBypass>(this));
  RegisterHandler("HandleProductMessage", CallbackRecord::Bind<&QelUITaskHandler::HandleProductMessage>(this));
  RegisterHandler("noop", CallbackRecord::Bind<&QelUITaskHandler::OnNoop>(this));
}

// ShutdownWorker empties the queue and gives the current worker a limited time. JoinWorkers then
// waits without limit for whatever is left, retired workers included, because their threads still
// use this object.
QelUITaskHandler::~QelUITaskHandler() {
  ShutdownWorker();
  JoinWorkers();
}

// An empty function goes back to the system time. The clock is called with mutex_ held, so it has
// to return quickly.
void QelUITaskHandler::SetClock(std::function<std::int64_t()> nowNs) {
  qel::MutexLock lk(mutex_);
  clock_ = std::move(nowNs);
}

// A send already under way keeps its own reference to the previous sender. Setting null makes
// HostCallback() ask the message handler again.
void QelUITaskHandler::SetHostCallbackSender(std::shared_ptr<IHostCallbackSender> hostCallback) {
  qel::MutexLock lk(mutex_);
  hostCallback_ = std::move(hostCallback);
}

std::shared_ptr<IHostCallbackSender> QelUITaskHandler::HostCallback() {
  {
    qel::MutexLock lk(mutex_);
    if (hostCallback_) return hostCallback_;
  }
  // Made at the moment the first message handler was, each missed the other:
  // take the message handler's sender now, once.
  QelSDKUIMessageHandler* host = QelSDKUIMessageHandler::GetInstance(kGetOnly);
  std::shared_ptr<IHostCallbackSender> sender = host ? host->SharedCallbackSender() : nullptr;
  qel::MutexLock lk(mutex_);
  // Tested again because the lock was released during the lookup: a sender set meanwhile by
  // SetHostCallbackSender wins.
  if (!hostCallback_) hostCallback_ = std::move(sender);
  return hostCallback_;
}

bool QelUITaskHandler::HasHostCallback() { return HostCallback() != nullptr; }

// The local shared_ptr keeps the sender alive through the call, which runs without mutex_. With no
// sender, reply is left untouched.
int QelUITaskHandler::SendToHost(const char* method, JsonValue& data, JsonValue& reply) {
  std::shared_ptr<IHostCallbackSender> host = HostCallback();
  return host ? host->SendCallback(method, data, reply) : kRcNotReachable;
}

// Takes mutex_ itself, so code that already holds the lock must read clock_ directly, as
// WaitForSyncResult does.
std::int64_t QelUITaskHandler::NowNs() {
  {
    qel::MutexLock lk(mutex_);
    if (clock_) return clock_();
  }
  return GetTimeNow(TimeUnit::Nanoseconds);
}

// ---------------------------------------------------------------- queueing

int QelUITaskHandler::AddTask(const char* command, const JsonValue& params) {
  if (command == nullptr) return kRcInvalidArgs;
  // Passes a copy, since the other overload moves from its argument and writes _command into it.
  return AddTask(command, JsonValue(params));
}

// Queues the task, makes sure a worker runs, then waits as the task asks. kRcNotReady means the
// wait ran out, not that the task was dropped: it stays queued or running.
int QelUITaskHandler::AddTask(const char* command, JsonValue&& params, TaskRoute route) {
  if (command == nullptr) return kRcInvalidArgs;
  QueuedTask queued{std::move(params), std::move(route)};
  queued.task["_command"] = command;
  // Read now, because the record is moved into the queue below. The value is in milliseconds: 0
  // does not wait, 250 waits at most that long, and a negative value waits without limit.
  const std::int64_t wait = queued.task.Get("_waitToFinish").AsInt64();
  {
    qel::MutexLock lk(mutex_);
    queue_.push_back(std::move(queued));
    wakeSignalled_ = true;
    wake_.notify_one();
    // Logged under the lock; once it is released, the worker may already have taken this task and
    // queue_.back() would be another one or none.
    if (LevelOn(kLogDev))
      QEL_LOG_DEV("QelUITaskHandler: Added task: %s. Q size %d", Redacted(queue_.back().task).c_str(),
                  static_cast<int>(queue_.size()));
  }
  // Called after the lock is released, as it takes mutex_ itself and may join old threads.
  StartWorker();
  return WaitForTaskToFinish(wait);
}

int QelUITaskHandler::PostTask(const char* command) { return AddTask(command, JsonValue()); }

// Queued, kRcSuccess says nothing about how the command ends, and out stays untouched: the answer
// travels by the task's reply keys. Otherwise the command runs on the calling thread, and both out
// and the code are its own.
int QelUITaskHandler::HandleMessage(const char* command, JsonValue& params, JsonValue& out, bool queued) {
  if (queued) {
    AddTask(command, params);
    return kRcSuccess;
  }
  return HandleMessageFromUI(command ? command : "", params, out);
}

// params is moved into the call and moved back afterwards, because RouteResult still needs the
// reply keys of that record. If params and out are the same object, the result is what remains in
// it. An exception passes through with params restored.
int QelUITaskHandler::HandleMessageFromUI(const std::string& command, JsonValue& params, JsonValue& out) {
  QEL_LOG_DEBUG("QelUITaskHandler::HandleMessageFromUI: %s", command.c_str());
  int code = kRcNoHandler;
  const bool sameObject = &params == &out;
  if (HasHandler(command)) {
    InOutArg arg{command, std::move(params), JsonValue()};
    try {
      CallHandler(command, arg, code);
    } catch (...) {
      // The task's routing keys must survive, so its caller still gets an answer.
      params = std::move(arg.inParams);
      throw;
    }
    if (!sameObject) params = std::move(arg.inParams);
    out = std::move(arg.outParams);
  } else {
    // No handler has this name, so the host is asked. Command "abc" with params {"x":1} is sent as
    // {"_arg":{"x":1},"_msg":"abc"}.
    JsonValue msg;
    msg["_arg"] = std::move(params);
    msg["_msg"] = command;
    JsonValue reply;
    try {
      code = SendToHost("HandleMessageFromUI", msg, reply);
    } catch (...) {
      params = std::move(msg["_arg"]);
      throw;
    }
    if (!sameObject) params = std::move(msg["_arg"]);
    out = std::move(reply);
  }
  if (code != kRcSuccess)
    QEL_LOG_ERROR("QelUITaskHandler::HandleMessageFromUI: %s failed - error code: %d ", command.c_str(), code);
  return code;
}

// Waits until the queue is empty and no task runs, not for one particular task, so tasks added
// meanwhile prolong it. A quit request ends the wait too and counts as success. On the worker
// itself busy_ stays true while its command runs, so a wait without limit there would end only by
// quitting.
int QelUITaskHandler::WaitForTaskToFinish(std::int64_t ms) {
  if (ms == 0) return kRcSuccess;
  QEL_LOG_DEBUG("QelUITaskHandler::WaitForTaskToFinish: Waiting for task to finish for %s",
                FormatDuration(ms).c_str());
  bool idle;
  {
    qel::MutexLock lk(mutex_);
    auto pred = [&]() QEL_REQUIRES(mutex_) { return quit_.load() || (queue_.empty() && !busy_); };
    if (ms < 0) {
      stateChanged_.wait(lk.Native(), pred);
      idle = true;
    } else {
      idle = stateChanged_.wait_for(lk.Native(), std::chrono::milliseconds(ms), pred);
    }
  }
  QEL_LOG_DEBUG("QelUITaskHandler::WaitForTaskToFinish: %s.", idle ? "successfull" : "not successful");
  return idle ? kRcSuccess : kRcNotReady;
}

// Same condition as WaitForTaskToFinish: after a quit request it is true even if a task has yet to
// return.
bool QelUITaskHandler::IsIdle() {
  if (quit_.load()) return true;
  qel::MutexLock lk(mutex_);
  return queue_.empty() && !busy_;
}

// Drops the waiting executes without answering them; OnMcpCancel takes the same tasks and does
// answer.
void QelUITaskHandler::RemoveTasks() { TakeQueuedTasks("mcpExecute"); }

// Moves the matching tasks out in queue order and leaves the others in theirs. A running task has
// already left the queue, so it is not found here.
std::vector<QelUITaskHandler::QueuedTask> QelUITaskHandler::TakeQueuedTasks(const char* command) {
  std::vector<QueuedTask> taken;
  qel::MutexLock lk(mutex_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->task.Get("_command").TextRef() == command) {
      taken.push_back(std::move(*it));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  QEL_LOG_DEV("QelUITaskHandler: Removed %d tasks with name: %s. Q size %d", static_cast<int>(taken.size()), command,
              static_cast<int>(queue_.size()));
  return taken;
}

size_t QelUITaskHandler::QueueSize() {
  qel::MutexLock lk(mutex_);
  return queue_.size();
}

// ------------------------------------------------------------------ worker

void QelUITaskHandler::ReapExitedLocked(std::vector<std::thread>& toJoin) {
  // Needs mutex_ held. The threads are handed to the caller to join after unlocking, so the lock
  // is not kept during a join. The calling thread is passed over, as a thread cannot join itself.
  const auto self = std::this_thread::get_id();
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->exited && (*it)->id != self) {
      if ((*it)->thread.joinable()) toJoin.push_back(std::move((*it)->thread));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

// Starts a thread unless the current worker is alive and not told to quit. After
// CloseAndWaitForWorkers has set closed_, it does nothing.
void QelUITaskHandler::StartWorker() {
  std::vector<std::thread> toJoin;
  {
    qel::MutexLock lk(mutex_);
    if (closed_) return;
    if (worker_ && !worker_->exited && !worker_->quit.load()) return;
    // A stopping worker leaves after its current task; a new session gets
    // a worker of its own meanwhile.
    if (worker_) retired_.push_back(std::move(worker_));
    ReapExitedLocked(toJoin);
    // Clears the global flag so that waits work again for the new session. The retired worker has
    // its own quit flag, which stays set, so it still leaves.
    quit_.store(false);
    QEL_LOG_INFO("QELUIWorker: Starting thread.");
    auto w = std::make_shared<Worker>();
    // The lambda shares ownership of the record, which therefore outlives its removal from worker_
    // or retired_. The new thread stops at its first lock of mutex_ until the id and worker_ are
    // set here.
    w->thread = std::thread([this, w] { ThreadExecutorFunction(w); });
    w->id = w->thread.get_id();
    worker_ = std::move(w);
  }
  for (auto& t : toJoin) t.join();
}

// Needs no lock and is also true on a worker of another instance, whereas IsWorkerThread() checks
// this object's own threads.
bool QelUITaskHandler::OnAnyWorkerThread() { return t_onWorker; }

// Each pass takes at most one task under the lock, then runs it and routes its result with the
// lock released. With nothing queued, it ticks the host timers and sleeps until it is woken or the
// interval ends.
void QelUITaskHandler::ThreadExecutorFunction(const std::shared_ptr<Worker>& self) {
  t_onWorker = true;
  SetThreadName("QELUIWorker");
  {
    qel::MutexLock lk(mutex_);
    self->nativeId = static_cast<long long>(GetCurrentThreadId());
  }
  QEL_LOG_INFO("QELUIWorker: Started");
  // A worker of a host session hears when the session ends.
  if (HasHostCallback()) QelSDKUIMessageHandler::RegisterEventListener(true, "OnUnInitialize");

  while (!self->quit.load()) {
    QueuedTask queued;
    bool have = false;
    {
      qel::MutexLock lk(mutex_);
      // busy_ is not cleared when a task returns but on the next pass, so waiters are held until
      // its result has been routed. For a single task, pass one sets busy_, and pass two finds the
      // queue empty with wasBusy true and notifies. Later idle passes stay silent.
      const bool wasBusy = busy_;
      busy_ = !queue_.empty();
      if (busy_) {
        queued = std::move(queue_.front());
        queue_.pop_front();
        have = true;
        if (LevelOn(kLogDev))
          QEL_LOG_DEV("QelUITaskHandler::ThreadExecutorFunction: Removed task: %s. Q count: %d",
                      queued.task.Get("_command").TextRef().c_str(), static_cast<int>(queue_.size()));
      } else if (wasBusy) {
        stateChanged_.notify_all();
      }
    }
    if (self->quit.load()) break;
    if (!have) {
      // Timers run on this thread and only when no task was waiting, so a long task delays them.
      // While idle, the interval below limits the gap between ticks.
      GetHostTimers().TickTimers();
      qel::MutexLock lk(mutex_);
      // A task or stop request that arrived while the timers ran has already changed what the
      // predicate tests, so the wait returns at once and the wake-up is not lost.
      wake_.wait_for(lk.Native(), std::chrono::milliseconds(wakeIntervalMs_.load()),
                     [&]() QEL_REQUIRES(mutex_) { return wakeSignalled_ || !queue_.empty() || self->quit.load(); });
      wakeSignalled_ = false;
      continue;
    }
    // Copied, because the record is moved away during the call while the name is still needed for
    // the lookup and the log.
    const std::string command = queued.task.Get("_command").AsStdString();
    JsonValue out;
    int code = kRcNotSet;
    // A failing command must not end the worker (or the process) with it;
    // its caller gets the -1 answer.
    try {
      code = HandleMessageFromUI(command, queued.task, out);
    } catch (const std::exception& e) {
      QEL_LOG_ERROR("QelUITaskHandler::ThreadExecutorFunction: %s raised: %s", command.c_str(), e.what());
    } catch (...) {
      QEL_LOG_ERROR("QelUITaskHandler::ThreadExecutorFunction: %s raised an exception", command.c_str());
    }
    try {
      // A worker told to quit ends without answering, so a late result does not reach the next
      // session.
      if (!self->quit.load()) RouteResult(queued, out, code, *self);
    } catch (...) {
      QEL_LOG_ERROR("QelUITaskHandler::ThreadExecutorFunction: routing the result of %s failed", command.c_str());
    }
  }
  QEL_LOG_INFO("QELUIWorker: Stopped");
  qel::MutexLock lk(mutex_);
  self->exited = true;
  // Only the current worker may clear this. A retired one leaving late would otherwise mark its
  // successor's running task as finished.
  if (worker_ == self) busy_ = false;
  stateChanged_.notify_all();
}

// The presence of a marker key decides, not its value, and the first match wins: a task with both
// _replyToUI and _syncReply goes to the panel alone. A web panel task with no dialog id and no
// current panel gets no answer.
void QelUITaskHandler::RouteResult(QueuedTask& queued, JsonValue& out, int code, const Worker& self) {
  const JsonValue& task = queued.task;
  if (task.HasMember("_replyToUI")) {
    if (IAssistantPanel* panel = Panel())
      panel->ReplyToUI(task, out);
    else
      PanelUnavailable("ReplyToUI");
  } else if (task.HasMember("_replyToWebPanel")) {
    QelSDKUIMessageHandler* host = Host();
    QelWebPanel* web = host ? host->GetCurrentWebPanel() : nullptr;
    // A task naming its dialog is answered to that one, open or not.
    const std::uint64_t dialog = queued.route.webDialogId;
    if (dialog != 0)
      GetWebDialogs().ReplyToWebDialog(dialog, task, out);
    else if (web)
      GetWebDialogs().ReplyToWebPanel(web, task, out);
  } else {
    ReplyToCaller(queued, out, code, self);
  }
}

namespace {
// An error the handler wrote itself is kept, as it tells more than the code. Otherwise a failing
// mcpServers command gets the message "Handler failed: mcpServers" beside its code.
void AddHandlerError(JsonValue& out, int code, const std::string& command) {
  if (code == kRcSuccess || out.HasMember("error")) return;
  JsonValue error;
  error["code"] = code;
  error["message"] = "Handler failed: " + command;
  out["error"] = std::move(error);
}
}  // namespace

// Retired workers count too, since they may still be running their last task.
bool QelUITaskHandler::IsWorkerThread() {
  qel::MutexLock lk(mutex_);
  const auto self = std::this_thread::get_id();
  if (worker_ && worker_->id == self) return true;
  for (const auto& w : retired_)
    if (w->id == self) return true;
  return false;
}

// Runs the command in place, without the queue. The code is read from the result's error, as
// WaitForSyncResult does, so both routes report alike. params and result must be different
// objects, because result is cleared first.
int QelUITaskHandler::RunSyncNow(const std::string& command, JsonValue& params, JsonValue& result) {
  result = JsonValue();
  const int code = HandleMessageFromUI(command, params, result);
  AddHandlerError(result, code, command);
  return result.HasMember("error") ? result.Get("error").Get("code").AsInt() : kRcSuccess;
}

// The error is added before the branch, so both kinds of caller see it. A task with neither key
// gets no answer.
void QelUITaskHandler::ReplyToCaller(QueuedTask& queued, JsonValue& out, int code, const Worker& self) {
  if (self.quit.load()) return;
  const JsonValue& task = queued.task;
  AddHandlerError(out, code, task.Get("_command").AsStdString());
  if (task.HasMember("_syncReply")) {
    // The route's key, when there is one, is unique to the call; the bare id serves only as a
    // fallback, and two callers could share it.
    const std::string& key = queued.route.syncKey;
    StoreSyncResult(key.empty() ? SyncKeyOf(task.Get("id")) : key, std::move(out));
  } else if (task.HasMember("_replyToCallback")) {
    const bool ok = !out.HasMember("error");
    JsonValue msg = CallerReply(task.Get("id"), task.Get("method").AsStdString(), ok, code, std::move(out), "");
    JsonValue reply;
    SendToHost("ExecuteMessageFromUIReply", msg, reply);
  }
}

// The reply carries either result or error, not both. On failure, an error already inside the
// result takes precedence over code and failure. Success for id 5 and method "noop" gives
// {"id":5,"method":"noop","result":...}.
JsonValue QelUITaskHandler::CallerReply(const JsonValue& id, const std::string& method, bool ok, int code,
                                        JsonValue result, const std::string& failure) {
  JsonValue reply;
  reply["id"] = id;
  reply["method"] = method;
  if (ok) {
    reply["result"] = std::move(result);
  } else if (result.HasMember("error")) {
    reply["error"] = result.Get("error");
  } else {
    JsonValue error;
    error["code"] = code;
    error["message"] = failure;
    reply["error"] = std::move(error);
  }
  return reply;
}

// Asks the worker to stop and returns without waiting; a running task goes on to its end and
// queued tasks stay queued. The flags are set under mutex_, so a thread between testing its
// predicate and sleeping cannot miss the notification.
void QelUITaskHandler::StopWorker() {
  qel::MutexLock lk(mutex_);
  quit_.store(true);
  if (worker_) worker_->quit.store(true);
  wakeSignalled_ = true;
  wake_.notify_all();
  stateChanged_.notify_all();
  for (auto& [key, cv] : syncWaiters_) cv->notify_all();
}

// Turns false again when StartWorker starts a new worker.
bool QelUITaskHandler::IsQuitRequested() const { return quit_.load(); }

// Stops the current worker and empties the queue, waiting up to joinTimeoutMs_. True also covers
// having no worker, one that has already exited, and a call from the worker itself. After false,
// the thread still runs and its record is kept for JoinWorkers or StartWorker to deal with.
bool QelUITaskHandler::ShutdownWorker() {
  std::shared_ptr<Worker> w;
  {
    qel::MutexLock lk(mutex_);
    w = worker_;
  }
  if (!w) return true;
  {
    qel::MutexLock lk(mutex_);
    if (w->exited) return true;
  }
  StopWorker();
  {
    qel::MutexLock lk(mutex_);
    busy_ = false;
    queue_.clear();
    wakeSignalled_ = true;
    wake_.notify_all();
    stateChanged_.notify_all();
  }
  if (std::this_thread::get_id() == w->id) return true;  // the worker leaves when its task returns
  long long nativeId;
  bool joined;
  {
    qel::MutexLock lk(mutex_);
    nativeId = w->nativeId;
    QEL_LOG_INFO("QelUITaskHandler::ShutdownWorker: Waiting for thread %lld to join", nativeId);
    // Waits on the exited flag because std::thread::join has no time limit. The join below then
    // follows a worker that has finished its loop.
    joined = stateChanged_.wait_for(lk.Native(), std::chrono::milliseconds(joinTimeoutMs_.load()), [&] { return w->exited; });
  }
  QEL_LOG_INFO("QelUITaskHandler::ShutdownWorker: Thread %lld joined %s", nativeId, joined ? "successful" : "failed");
  if (joined) {
    std::thread t;
    {
      qel::MutexLock lk(mutex_);
      t = std::move(w->thread);
      // Checked because StartWorker may have put a new worker here during the wait; that one must
      // stay.
      if (worker_ == w) worker_.reset();
    }
    if (t.joinable()) t.join();
  }
  return joined;
}

// Has no time limit: it returns when the tasks still running have ended. The records are taken out
// under the lock, and the joins happen outside it because an ending worker needs mutex_ to set
// exited.
void QelUITaskHandler::JoinWorkers() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    qel::MutexLock lk(mutex_);
    quit_.store(true);
    if (worker_) all.push_back(std::move(worker_));
    for (auto& r : retired_) all.push_back(std::move(r));
    retired_.clear();
    for (auto& w : all) w->quit.store(true);
    wakeSignalled_ = true;
    wake_.notify_all();
    stateChanged_.notify_all();
    for (auto& [key, cv] : syncWaiters_) cv->notify_all();
  }
  const auto self = std::this_thread::get_id();
  for (auto& w : all) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
    // the process, so the caller's own thread is detached.
    if (w->id == self) {
      if (w->thread.joinable()) w->thread.detach();
      continue;
    }
    bool exited;
    {
      qel::MutexLock lk(mutex_);
      exited = w->exited;
    }
    if (!exited)
      QEL_LOG_ERROR("QelUITaskHandler::JoinWorkers: thread %lld still runs a task; waiting for it to end",
                    w->nativeId);
    if (w->thread.joinable()) w->thread.join();
  }
}

// Stops current and retired workers together and waits up to ms for them. closed_ is set under the
// same lock, so no later AddTask can start another worker. Nothing is joined here: the records
// stay for JoinWorkers or DetachWorkers.
bool QelUITaskHandler::CloseAndWaitForWorkers(std::int64_t ms) {
  const auto self = std::this_thread::get_id();
  qel::MutexLock lk(mutex_);
  closed_ = true;
  quit_.store(true);
  std::vector<std::shared_ptr<Worker>> all(retired_);
  if (worker_) all.push_back(worker_);
  for (auto& w : all) w->quit.store(true);
  busy_ = false;
  queue_.clear();
  wakeSignalled_ = true;
  wake_.notify_all();
  stateChanged_.notify_all();
  for (auto& [key, cv] : syncWaiters_) cv->notify_all();
  // The wait releases mutex_, which each worker needs to report its exit. A calling worker is left
  // out, since it cannot exit while it waits here.
  const bool ended = stateChanged_.wait_for(lk.Native(), std::chrono::milliseconds(ms), [&] {
    for (auto& w : all)
      if (!w->exited && w->id != self) return false;
    return true;
  });
  if (!ended) {
    for (auto& w : all)
      if (!w->exited && w->id != self)
        QEL_LOG_ERROR("QelUITaskHandler: thread %lld still runs a task after %lld ms; its services are left alive",
                      w->nativeId, static_cast<long long>(ms));
  }
  return ended;
}

// Counts the calling thread as well if it is a worker, unlike the wait in CloseAndWaitForWorkers.
bool QelUITaskHandler::WorkersRunning() {
  qel::MutexLock lk(mutex_);
  if (worker_ && !worker_->exited) return true;
  for (auto& w : retired_)
    if (!w->exited) return true;
  return false;
}

// Afterwards JoinWorkers no longer waits for these threads. They still run ThreadExecutorFunction
// on this object, so it has to outlive them.
void QelUITaskHandler::DetachWorkers() {
  qel::MutexLock lk(mutex_);
  std::vector<std::shared_ptr<Worker>> all(retired_);
  if (worker_) all.push_back(worker_);
  for (auto& w : all)
    if (w->thread.joinable()) w->thread.detach();
}

// ----------------------------------------------------------- sync results

std::string QelUITaskHandler::SyncKeyOf(const JsonValue& id) {
  return id.IsString() ? id.AsStdString() : id.ToStdString(false);
}

// Gives two calls with the same id separate results: with syncSequence_ at 4, id "a" becomes "a#5"
// and the next one "a#6".
std::string QelUITaskHandler::NewSyncKey(const JsonValue& id) {
  qel::MutexLock lk(mutex_);
  return SyncKeyOf(id) + "#" + std::to_string(++syncSequence_);
}

// Clears out old entries, discards a result whose caller gave up, and otherwise stores it and
// wakes the caller. The limit is in seconds. Setting and time are read before locking, as NowNs()
// takes mutex_ itself.
void QelUITaskHandler::StoreSyncResult(const std::string& id, JsonValue result) {
  const std::int64_t limit = GetHostSettings().GetInt("CommunicationTimeOut", kScopeGlobal, 30);
  const std::int64_t now = NowNs();
  qel::MutexLock lk(mutex_);
  for (auto it = syncResults_.begin(); it != syncResults_.end();) {
    // Whole seconds, rounded down: with a limit of 30, a result 30.9 s old counts as 30 and stays,
    // while one 31 s old is removed.
    const std::int64_t age = (now - it->second.time) / kNsPerSecond;
    if (age > limit) {
      QEL_LOG_DEBUG("QelUITaskHandler::StoreSyncResult: Purging stale result id=%s, age=%llds", it->first.c_str(),
                    static_cast<long long>(age));
      it = syncResults_.erase(it);
    } else {
      ++it;
    }
  }
  // Marks for calls whose result never arrives age out by the same limit, so they do not pile up.
  for (auto it = abandoned_.begin(); it != abandoned_.end();) {
    if ((now - it->second) / kNsPerSecond > limit)
      it = abandoned_.erase(it);
    else
      ++it;
  }
  // Its caller has gone: keeping it would answer a later call with this id.
  if (auto it = abandoned_.find(id); it != abandoned_.end()) {
    // One mark discards one result; a later result under this id is stored again.
    abandoned_.erase(it);
    QEL_LOG_DEBUG("QelUITaskHandler::StoreSyncResult: Discarding late result id=%s", id.c_str());
    return;
  }
  // The age is kept beside the result: a text or number result (a session id,
  // a token) must reach its caller unchanged.
  if (result.IsObject()) result["_time"] = now;
  // A result not yet collected under the same id is replaced.
  syncResults_[id] = StoredResult{std::move(result), now};
  QEL_LOG_DEBUG("QelUITaskHandler::StoreSyncResult: Stored result id=%s, pending=%d", id.c_str(),
                static_cast<int>(syncResults_.size()));
  // Notified with mutex_ held: the condition variable lives on the waiter's stack, and the waiter
  // needs this lock before it can return and destroy it.
  if (auto w = syncWaiters_.find(id); w != syncWaiters_.end()) w->second->notify_one();
  if (sharedSyncWaiters_ > 0) stateChanged_.notify_all();
}

// Also true after a quit request, so a polling caller stops; it does not prove that a result is
// there.
bool QelUITaskHandler::HasSyncResult(const std::string& id) {
  if (quit_.load()) return true;
  qel::MutexLock lk(mutex_);
  return syncResults_.count(id) != 0;
}

size_t QelUITaskHandler::StoredSyncResults() {
  qel::MutexLock lk(mutex_);
  return syncResults_.size();
}

// Blocks until the result arrives, the worker is told to quit or the time is up; a negative
// timeout has no limit. The result is taken out, so one caller gets it. Called on the worker, it
// would block the thread that has to produce the answer; RunSyncNow runs the command in place
// instead.
int QelUITaskHandler::WaitForSyncResult(const std::string& id, const std::string& method, JsonValue& result,
                                        std::int64_t timeoutMs) {
  QEL_LOG_DEBUG("QelUITaskHandler::WaitForSyncResult: Waiting for id=%s, method=%s, timeout=%lld ms", id.c_str(),
                method.c_str(), static_cast<long long>(timeoutMs));
  qel::MutexLock lk(mutex_);
  auto pred = [&]() QEL_REQUIRES(mutex_) { return quit_.load() || syncResults_.count(id) != 0; };
  // Each waiting call has its own wake-up, so a stored result wakes only its caller.
  std::condition_variable mine;
  // emplace does not replace an existing slot. A second waiter on the same id therefore sleeps on
  // stateChanged_ and is counted, which tells StoreSyncResult to notify that one too.
  auto [slot, added] = syncWaiters_.emplace(id, &mine);
  std::condition_variable& cv = added ? mine : stateChanged_;
  if (!added) ++sharedSyncWaiters_;
  if (timeoutMs < 0)
    cv.wait(lk.Native(), pred);
  else
    cv.wait_for(lk.Native(), std::chrono::milliseconds(timeoutMs), pred);
  // The slot points to a local variable, so it must go before this call returns.
  if (added)
    syncWaiters_.erase(slot);
  else
    --sharedSyncWaiters_;
  // Looked up whatever ended the wait, so a result that came together with the quit or the
  // deadline is still delivered.
  if (auto it = syncResults_.find(id); it != syncResults_.end()) {
    result = std::move(it->second.value);
    syncResults_.erase(it);
    lk.Unlock();
    const int code = result.HasMember("error") ? result.Get("error").Get("code").AsInt() : kRcSuccess;
    if (LevelOn(kLogDebug))
      QEL_LOG_DEBUG("QelUITaskHandler::WaitForSyncResult: Got result id=%s, method=%s, result=%s, retVal=%d",
                    id.c_str(), method.c_str(), IsSecretKey(method) ? kRedacted : Redacted(result).c_str(), code);
    return code;
  }
  // Tells StoreSyncResult to discard the result if it still comes.
  abandoned_[id] = clock_ ? clock_() : GetTimeNow(TimeUnit::Nanoseconds);
  const bool quitting = quit_.load();
  lk.Unlock();
  result = JsonValue();
  if (quitting)
    QEL_LOG_ERROR("QelUITaskHandler::WaitForSyncResult: Worker shutting down id=%s, method=%s", id.c_str(),
                  method.c_str());
  else
    QEL_LOG_ERROR("QelUITaskHandler::WaitForSyncResult: Timeout id=%s, method=%s", id.c_str(), method.c_str());
  return kRcNotReady;
}

// ---------------------------------------------------------------- commands

int QelUITaskHandler::OnSessionId(InOutArg* arg) {
  // Without a host, the answer is an empty string and still a success.
  QelSDKUIMessageHandler* host = Host();
  arg->outParams = JsonValue(host ? host->GetSessionId() : std::string());
  return kRcSuccess;
}

int QelUITaskHandler::OnAccessToken(InOutArg* arg) {
  arg->outParams = JsonValue(GetAccessTokens().GetAccessToken(arg->inParams));
  return kRcSuccess;
}

int QelUITaskHandler::OnProductInfo(InOutArg* arg) {
  QelSDKUIMessageHandler* host = Host();
  if (!host) return kRcNotReachable;
  return host->GetProductInfo(host->GetSessionId(), arg->outParams);
}

int QelUITaskHandler::OnUserConsent(InOutArg* arg) {
  // An empty consent record is reported as not ready.
  QelSDKUIMessageHandler::ReadUserConsent(arg->outParams);
  return arg->outParams.Size() > 0 ? kRcSuccess : kRcNotReady;
}

int QelUITaskHandler::OnGroupInfo(InOutArg* arg) {
  QelSDKUIMessageHandler* host = Host();
  if (!host) return kRcNotReachable;
  return host->GetGroupInformation(host->GetSessionId(), arg->outParams);
}

int QelUITaskHandler::OnMcpServers(InOutArg* arg) {
  IToolServerBroker& broker = GetToolServerBroker();
  if (!broker.HasToolServers()) return ToolServersUnavailable("mcpServers");
  broker.MCPServers(arg->outParams);
  return kRcSuccess;
}

int QelUITaskHandler::OnMcpExecute(InOutArg* arg) {
  IToolServerBroker& broker = GetToolServerBroker();
  if (!broker.HasToolServers()) return ToolServersUnavailable("mcpExecute");
  // kRcSuccess means the broker was asked; how the execution went is told in outParams.
  broker.MCPExecute(McpArgs(arg->inParams), arg->outParams);
  return kRcSuccess;
}

// Waiting executes are answered before the broker is checked, so their callers hear of the
// cancellation even when there are no tool servers.
int QelUITaskHandler::OnMcpCancel(InOutArg* arg) {
  // Every dropped execute is answered as cancelled, so no requester waits on it.
  std::vector<QueuedTask> dropped = TakeQueuedTasks("mcpExecute");
  // A blank record with no thread behind it, needed because ReplyToCaller tests a worker's quit
  // flag before answering.
  Worker answering;
  for (QueuedTask& queued : dropped) {
    JsonValue results;
    results.SetEmptyObject();
    // One entry per server the task named: mcpServers with members a and b gives results.a.error
    // and results.b.error.
    for (const std::string& name : queued.task.Get("args").Get("mcpServers").MemberNames()) {
      results[name]["error"]["return_code"] = kRcRequestCancelled;
      results[name]["error"]["message"] = "Request cancelled";
    }
    JsonValue out;
    out["results"] = std::move(results);
    // Passed as a success because the cancellation is told per server; a failing code would add a
    // general error beside the results.
    RouteResult(queued, out, kRcSuccess, answering);
  }
  IToolServerBroker& broker = GetToolServerBroker();
  if (!broker.HasToolServers()) return ToolServersUnavailable("mcpCancel");
  broker.MCPCancel(McpArgs(arg->inParams), arg->outParams);
  return kRcSuccess;
}

int QelUITaskHandler::OnMcpToken(InOutArg* arg) {
  return GetToolServerBroker().MCPToken(arg->inParams.Get("args"), arg->outParams);
}

int QelUITaskHandler::OnLumarisAvailable(InOutArg* arg) {
  QelSDKUIMessageHandler::RemoveControlKeys(arg->inParams);
  IAssistantPanel* panel = Panel();
  if (!panel) return PanelUnavailable("OnLumarisAvailable");
  return panel->SendMessageToAssistant("lumaris", arg->inParams);
}

// The panels get the token first, and without a panel the broker is not told. If only the tool
// servers are unavailable, the code reports that although the panels were already updated.
int QelUITaskHandler::OnUserUpdated(InOutArg* arg) {
  IAssistantPanel* panel = Panel();
  if (!panel || !GetAssistantPanels().HasPanels()) return PanelUnavailable("OnUserUpdated");
  panel->BroadcastAccessToken(arg->inParams);
  IToolServerBroker& broker = GetToolServerBroker();
  if (!broker.HasToolServers()) return ToolServersUnavailable("OnUserUpdated");
  broker.OnUserUpdated();
  return kRcSuccess;
}

int QelUITaskHandler::OnUpdateMCPServer(InOutArg* arg) {
  return GetToolServerBroker().PushDiscoveryFromProduct(arg->inParams, arg->outParams);
}

int QelUITaskHandler::OnPostMessageToMainThread(InOutArg* arg) {
  // Set before the call, so the panel's handler named by _msg sees the mark in the record it
  // receives.
  arg->inParams["_postOnMainThread"] = true;
  IAssistantPanel* panel = Panel();
  if (!panel || !GetAssistantPanels().HasPanels()) return PanelUnavailable("PostMessageToMainThread");
  panel->CallHandler(arg->inParams.Get("_msg").AsStdString(), *arg);
  return kRcSuccess;
}

int QelUITaskHandler::OnSetMcpAuthBypass(InOutArg* arg) {
  // Only a value that reads as 1 switches it on; 0, 2 or a missing key store 0. The reply gives
  // the value stored, so a request for 2 is answered with 0.
  const JsonValue& requested = arg->inParams.Get("SetMcpAuthBypass");
  const int value = (arg->inParams.HasMember("SetMcpAuthBypass") && requested.AsInt() == 1) ? 1 : 0;
  IHostSettings& settings = GetHostSettings();
  const int previous = settings.GetInt("disableAuthForMcpExecute", kScopeRuntime, 0);
  settings.SetInt("disableAuthForMcpExecute", value, kScopeRuntime);
  // The bypass turns off the tool servers' signature and token checks.
  if (previous != value)
    QEL_LOG_WARN("QelUITaskHandler: SetMcpAuthBypass: disableAuthForMcpExecute changed from %d to %d", previous,
                 value);
  JsonValue out;
  out["status"] = "ok";
  out["SetMcpAuthBypass"] = value;
  arg->outParams = std::move(out);
  return kRcSuccess;
}

// Runs the named method from this object's handler table, without the fallback to the host that
// HandleMessageFromUI has. A request that names its sending session is then answered to that
// session.
int QelUITaskHandler::HandleProductMessage(InOutArg* arg) {
  const JsonValue& task = arg->inParams;
  const std::string method = task.Get("method").AsStdString();
  const bool isAnswer = task.HasMember("result") || task.HasMember("error");
  InOutArg sub{method, task.Get("params"), JsonValue()};
  int code = kRcNotSet;
  CallHandler(method, sub, code);
  JsonValue out = std::move(sub.outParams);
  if (LevelOn(kLogDebug))
    QEL_LOG_DEBUG("QelUITaskHandler::HandleProductMessage: method: %s, retVal: %d, for data: %s. Returned output: %s",
                  method.c_str(), code, Redacted(task).c_str(), Redacted(out).c_str());
  const std::string source = task.Get("src_session_id").AsStdString();
  // A message carrying result or error is itself an answer. Replying to it could set two sessions
  // answering each other without end.
  if (!isAnswer && !source.empty()) {
    JsonValue reply;
    reply["id"] = task.Get("id");
    if (code == kRcSuccess) {
      reply["result"] = std::move(out);
    } else {
      JsonValue error;
      error["data"] = std::move(out);
      error["code"] = code;
      error["message"] = "Failed to message: " + method;
      reply["error"] = std::move(error);
    }
    if (LevelOn(kLogDebug))
      QEL_LOG_DEBUG("QelUITaskHandler::HandleProductMessage: sending reply to caller: %s", Redacted(reply).c_str());
    // From here on the code tells whether the reply was sent, not how the method ended; that is
    // inside the reply.
    code = GetSiblingMessages().SendProductMessageToSession(source, reply);
    out = std::move(reply);
  }
  arg->outParams = std::move(out);
  return code;
}

// Does no work of its own, but when queued it still wakes the worker and has its result routed
// like any other command.
int QelUITaskHandler::OnNoop(InOutArg*) { return kRcSuccess; }

}  // namespace Tessaron::QELDesktopSDK
