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

#include "core/host/LibraryMessageHandler.h"
#include "core/runtime/Singleton.h"

namespace Tessaron::QELDesktopSDK {

// Runs queued work on the worker thread "QELUIWorker": commands of its own
// table, anything else forwarded to the host, results routed back to the
// requester. The worker also ticks the timers while idle.
// ("QelUITaskHandler", order 11.)
class QelUITaskHandler : public LibraryMessageHandler, public Singleton {
 public:
  static QelUITaskHandler* GetInstance(int mode = kGetOrCreate);

  QelUITaskHandler();
  ~QelUITaskHandler() override;

  int AddTask(const char* command, const JsonValue& params);
  int AddTask(const char* command, JsonValue&& params);
  int PostTask(const char* command);
  int HandleMessage(const char* command, JsonValue& params, JsonValue& out, bool queued);
  int HandleMessageFromUI(const std::string& command, JsonValue& params, JsonValue& out);

  int WaitForTaskToFinish(std::int64_t ms);
  bool IsIdle();
  void RemoveTasks();
  // Removes the queued tasks of `command` and hands them over, in order.
  std::vector<JsonValue> TakeQueuedTasks(const char* command);

  void StartWorker();
  void StopWorker();
  // Stops the worker, drops the queue and joins for at most the join bound;
  // true when no worker runs afterwards.
  bool ShutdownWorker();
  // Joins every worker thread without a bound (finalisation: a running task
  // must end before the services it uses go).
  void JoinWorkers();
  bool IsQuitRequested() const;
  bool IsWorkerThread();
  // Runs a synchronous request at once on the calling thread, shaped as a
  // queued one would be answered.
  int RunSyncNow(const std::string& command, JsonValue& params, JsonValue& result);

  // Synchronous results, keyed by SyncKeyOf(id) or a key of NewSyncKey.
  void StoreSyncResult(const std::string& id, JsonValue result);
  int WaitForSyncResult(const std::string& id, const std::string& method, JsonValue& result, std::int64_t timeoutMs);
  bool HasSyncResult(const std::string& id);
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

  // The control key that carries a synchronous request's key.
  static constexpr const char* kSyncKey = "_syncKey";

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> quit{false};
    bool exited = false;  // guarded by mutex_
    std::thread::id id;
    long long nativeId = 0;  // guarded by mutex_
  };

  void RunWorker(const std::shared_ptr<Worker>& self);
  void ReplyToCaller(JsonValue& task, JsonValue& out, int code, const Worker& self);
  void RouteResult(JsonValue& task, JsonValue& out, int code, const Worker& self);
  std::int64_t NowNs();
  void ReapExitedLocked(std::vector<std::thread>& toJoin);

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

  std::shared_ptr<Worker> worker_;             // the current worker, guarded by mutex_
  std::vector<std::shared_ptr<Worker>> retired_;  // stopped workers not joined yet
  std::deque<JsonValue> queue_;
  struct StoredResult {
    JsonValue value;
    std::int64_t time = 0;  // ns
  };
  std::map<std::string, StoredResult> syncResults_;
  std::map<std::string, std::int64_t> abandoned_;  // keys whose waiter timed out, with the time
  std::uint64_t syncSequence_ = 0;
  bool busy_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wakeSignalled_ = false;
  std::condition_variable stateChanged_;  // idle and exits
  std::map<std::string, std::condition_variable*> syncWaiters_;  // one per waiting call
  int sharedSyncWaiters_ = 0;  // waits on a key already waited for
  std::atomic<std::int64_t> wakeIntervalMs_{1000};
  std::atomic<std::int64_t> joinTimeoutMs_{1000};
  std::function<std::int64_t()> clock_;
  std::atomic<bool> quit_{false};  // the session's quit flag, read without the lock
};

}  // namespace Tessaron::QELDesktopSDK
