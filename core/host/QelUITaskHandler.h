#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host/HostCallbackSender.h"
#include "core/host/LibraryMessageHandler.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/ThreadAnnotations.h"

namespace Tessaron::QELDesktopSDK {

// The library's own routing of one task, queued beside its JSON so that it
// never reaches the host or a page. The task's routing keys ("_syncReply",
// "_replyToCallback", ...) stay in the JSON.
struct TaskRoute {
  std::string syncKey;  // where a synchronous result is stored; empty: the task's "id"
  std::uint64_t webDialogId = 0;  // the web dialog a "_replyToWebPanel" answer goes to; 0: the current one
};

// Runs queued work on the worker thread "QELUIWorker": commands of its own
// table, anything else forwarded to the host, results routed back to the
// requester. The worker also ticks the timers while idle.
// ("QelUITaskHandler", order 11.)
class QelUITaskHandler : public LibraryMessageHandler, public Singleton {
 public:
  // Made with the host callback of the message handler there is then.
  static QelUITaskHandler* GetInstance(int mode = kGetOrCreate);

  // `hostCallback` carries the commands the handler has no entry for and the
  // replies of "_replyToCallback" tasks to the host; without one they are
  // answered 8 (not reachable).
  explicit QelUITaskHandler(std::shared_ptr<IHostCallbackSender> hostCallback = nullptr);
  ~QelUITaskHandler() override;

  int AddTask(const char* command, const JsonValue& params);
  int AddTask(const char* command, JsonValue&& params, TaskRoute route = {});
  int PostTask(const char* command);
  int HandleMessage(const char* command, JsonValue& params, JsonValue& out, bool queued);
  int HandleMessageFromUI(const std::string& command, JsonValue& params, JsonValue& out);

  // Replaces the host callback (a message handler made after this handler). Any thread.
  void SetHostCallbackSender(std::shared_ptr<IHostCallbackSender> hostCallback);

  int WaitForTaskToFinish(std::int64_t ms);
  bool IsIdle();
  void RemoveTasks();

  void StartWorker();
  void StopWorker();
  // Stops the worker, drops the queue and joins for at most the join bound;
  // true when no worker runs afterwards.
  bool ShutdownWorker();
  // Joins every worker thread without a bound (the destructor: only once no
  // worker runs a task any more, or from a worker itself, which is detached).
  void JoinWorkers();
  // Finalisation: no worker starts again, every worker is told to stop, and
  // each is waited for, at most `ms` in all. True when none other than the
  // caller's own still runs. Any thread.
  bool CloseAndWaitForWorkers(std::int64_t ms);
  // Lets every worker thread end on its own (the handler is then never
  // destroyed: it is left alive for them).
  void DetachWorkers();
  std::int64_t JoinTimeoutMs() const { return joinTimeoutMs_.load(); }
  // Whether a worker thread of this handler still runs. Any thread.
  bool WorkersRunning();
  bool IsQuitRequested() const;
  bool IsWorkerThread();
  // Whether the caller is a worker thread of any task handler (one that may
  // be gone). Any thread; touches no handler.
  static bool OnAnyWorkerThread();
  // Runs a synchronous request at once on the calling thread, shaped as a
  // queued one would be answered.
  int RunSyncNow(const std::string& command, JsonValue& params, JsonValue& result);

  // Synchronous results, keyed by SyncKeyOf(id) or a key of NewSyncKey.
  void StoreSyncResult(const std::string& id, JsonValue result);
  int WaitForSyncResult(const std::string& id, const std::string& method, JsonValue& result, std::int64_t timeoutMs);
  bool HasSyncResult(const std::string& id);
  // The answer to a caller's request `id`: {"id", "method"} plus "result" when
  // `ok`, else "error": the result's own "error", or {"code": code,
  // "message": failure} when it has none. Any thread.
  static JsonValue CallerReply(const JsonValue& id, const std::string& method, bool ok, int code, JsonValue result,
                               const std::string& failure);
  // The key of a request id: a text id is its text, any other id its JSON text.
  static std::string SyncKeyOf(const JsonValue& id);
  // A key no other waiting call shares, for one synchronous request.
  std::string NewSyncKey(const JsonValue& id);

  size_t QueueSize();
  size_t StoredSyncResults();

  // Injectable times: the worker's idle wake-up (timer tick), the join bound
  // of a shutdown, and the clock of the sync-result ages.
  void SetWakeIntervalMs(std::int64_t ms) { wakeIntervalMs_.store(ms); }
  void SetJoinTimeoutMs(std::int64_t ms) { joinTimeoutMs_.store(ms); }
  void SetClock(std::function<std::int64_t()> nowNs);

 private:
  struct Worker {
    std::thread thread;             // guarded by the handler's mutex_
    std::atomic<bool> quit{false};
    bool exited = false;            // guarded by the handler's mutex_
    std::thread::id id;             // set before the worker is published
    long long nativeId = 0;         // guarded by the handler's mutex_
  };

  struct QueuedTask {
    JsonValue task;
    TaskRoute route;
  };

  // The worker loop.
  void ThreadExecutorFunction(const std::shared_ptr<Worker>& self);
  void ReplyToCaller(QueuedTask& queued, JsonValue& out, int code, const Worker& self);
  void RouteResult(QueuedTask& queued, JsonValue& out, int code, const Worker& self);
  // Removes the queued tasks of `command` and hands them over, in order.
  std::vector<QueuedTask> TakeQueuedTasks(const char* command);
  std::int64_t NowNs();
  // The handed host callback, else the message handler's (kept from then
  // on); null when there is no message handler. Takes mutex_.
  std::shared_ptr<IHostCallbackSender> HostCallback() QEL_EXCLUDES(mutex_);
  bool HasHostCallback();
  // Sends to the host callback; 8 without one.
  int SendToHost(const char* method, JsonValue& data, JsonValue& reply);
  void ReapExitedLocked(std::vector<std::thread>& toJoin) QEL_REQUIRES(mutex_);

  // Commands.
  int OnSessionId(InOutArg* arg);
  int OnAccessToken(InOutArg* arg);
  int OnProductInfo(InOutArg* arg);
  int OnUserConsent(InOutArg* arg);
  int OnGroupInfo(InOutArg* arg);
  int OnMcpServers(InOutArg* arg);
  int OnMcpExecute(InOutArg* arg);
  int OnMcpCancel(InOutArg* arg);
  int OnMcpToken(InOutArg* arg);
  int OnLumarisAvailable(InOutArg* arg);
  int OnUserUpdated(InOutArg* arg);
  int OnUpdateMCPServer(InOutArg* arg);
  int OnPostMessageToMainThread(InOutArg* arg);
  int OnSetMcpAuthBypass(InOutArg* arg);
  int HandleProductMessage(InOutArg* arg);
  int OnNoop(InOutArg* arg);

  // Lock rules: mutex_ guards the queue, the workers, the sync results, the
  // host callback sender and the flags below it; it is never held while a
  // command or a host callback runs (the sender is copied out first). Each condition is waited on with mutex_ and notified with it held.
  // The quit flags are atomics, read without the lock.
  mutable qel::Mutex mutex_;
  std::shared_ptr<Worker> worker_ QEL_GUARDED_BY(mutex_);                  // the current worker
  std::vector<std::shared_ptr<Worker>> retired_ QEL_GUARDED_BY(mutex_);    // stopped workers not joined yet
  std::deque<QueuedTask> queue_ QEL_GUARDED_BY(mutex_);
  struct StoredResult {
    JsonValue value;
    std::int64_t time = 0;  // ns
  };
  std::map<std::string, StoredResult> syncResults_ QEL_GUARDED_BY(mutex_);
  std::map<std::string, std::int64_t> abandoned_ QEL_GUARDED_BY(mutex_);  // keys whose waiter timed out, with the time
  std::uint64_t syncSequence_ QEL_GUARDED_BY(mutex_) = 0;
  bool busy_ QEL_GUARDED_BY(mutex_) = false;
  bool wakeSignalled_ QEL_GUARDED_BY(mutex_) = false;
  bool closed_ QEL_GUARDED_BY(mutex_) = false;  // finalised: no worker starts again
  std::condition_variable wake_;                // the worker's idle wait
  std::condition_variable stateChanged_;        // idle, exits, shared sync waits
  std::map<std::string, std::condition_variable*> syncWaiters_ QEL_GUARDED_BY(mutex_);  // one per waiting call
  int sharedSyncWaiters_ QEL_GUARDED_BY(mutex_) = 0;  // waits on a key already waited for
  std::function<std::int64_t()> clock_ QEL_GUARDED_BY(mutex_);
  std::shared_ptr<IHostCallbackSender> hostCallback_ QEL_GUARDED_BY(mutex_);
  std::atomic<std::int64_t> wakeIntervalMs_{1000};
  std::atomic<std::int64_t> joinTimeoutMs_{1000};
  std::atomic<bool> quit_{false};  // the session's quit flag
};

}  // namespace Tessaron::QELDesktopSDK
