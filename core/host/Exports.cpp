#include "core/host/Exports.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/host/BackgroundWork.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "core/host/QelUITaskHandler.h"
#include "core/host/ToolServerBroker.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ModuleGlobals.h"
#include "core/runtime/Redact.h"
#include "core/runtime/ResourceLoader.h"
#include "platform/win32/win32.h"

using namespace Tessaron::QELDesktopSDK;

namespace {

std::atomic<HINSTANCE> g_moduleInstance{nullptr};

// The reply a caller gets when a handler failed with an exception.
constexpr const char* kFailedReply = "{\n    \"_returnCode\": -1\n}";

char* CopyReply(const std::string& text) {
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (!buffer) return nullptr;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

struct CallGate;
CallGate& Gate();
std::mutex& FinalizeMutex();
int FinalizeLibrary(bool* clean);

// Set by the detach: the module is going, every later call fails at once.
// Constant-initialised and trivially destructible, so it stays readable
// while the module's statics are destroyed.
std::atomic<bool> g_detached{false};

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // The registry's exit guard is made now, before the entry registers
      // its detach, so the detach (finalisation) runs first.
      SingletonManager::Instance(kGetOnly);
      Gate();
      FinalizeMutex();
      g_moduleInstance.store(instance);
      ResourceModule(instance, true);
      break;
    case DLL_THREAD_ATTACH:
      g_moduleInstance.store(instance);
      ResourceModule(instance, true);
      break;
    case DLL_PROCESS_DETACH: {
      bool clean = false;
      try {
        std::lock_guard<std::mutex> lock(FinalizeMutex());
        FinalizeLibrary(&clean);
      } catch (...) {
        clean = false;
      }
      g_detached.store(true);
      // What finalisation used goes now, unless a thread it left running may
      // still use it.
      if (clean) FreeModuleGlobals();
      break;
    }
    default:
      break;
  }
  return TRUE;
}

}  // namespace

QEL_DLL_ENTRY(DllMain)

namespace Tessaron::QELDesktopSDK {
HINSTANCE__* GetModuleInstance() { return g_moduleInstance.load(); }
}  // namespace Tessaron::QELDesktopSDK

namespace {

// Every export runs its body through this guard: no exception reaches the
// host; a failure is logged and answered with `failure`.
template <typename R, typename Body>
R NoThrow(const char* exportName, R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      QEL_LOG_IF_EXISTS(kLogError, "%s: exception: %s", exportName, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      QEL_LOG_IF_EXISTS(kLogError, "%s: unknown exception", exportName);
    } catch (...) {
    }
  }
  return failure;
}

// Calls in flight and finalisation.
// Lock rules: the slot counters and `closed` are atomics read without a lock; the
// mutex and condition serve only the slow paths (a call waiting while a
// teardown destroys the services, a teardown waiting for calls to leave),
// and every change a waiter checks is notified with the mutex held.
struct CallGate {
  // Calls running, counted in slots of their own cache line so that threads
  // calling at once do not contend on one counter; a thread keeps its slot.
  struct alignas(64) Slot {
    std::atomic<int> active{0};
  };
  static constexpr int kSlots = 32;
  Slot slots[kSlots];
  std::atomic<int> nextSlot{0};
  std::atomic<bool> closed{false};  // a teardown destroys the services now
  std::mutex mutex;
  std::condition_variable changed;

  int Active() const {
    int n = 0;
    for (const Slot& s : slots) n += s.active.load();
    return n;
  }
};
// Made by the entry on attach, so it outlives the detach's finalisation.
CallGate& Gate() {
  static CallGate gate;
  return gate;
}
thread_local int t_exportDepth = 0;   // export calls of this thread, nested through callbacks
thread_local int t_gateSlot = -1;
thread_local bool t_finalizing = false;
std::atomic<std::int64_t> g_callWaitMs{1000};
// How long finalisation waits for the subsystems' own threads when no worker
// (and so no join bound of its own) was made.
constexpr std::int64_t kBackgroundWaitMs = 1000;

// Counts one export call; a call that is not nested in another waits while
// a teardown destroys the services, then runs against the fresh library.
class ExportCall {
 public:
  // Check Detached() before making one.
  static bool Detached() { return g_detached.load(); }
  ExportCall() {
    CallGate& g = Gate();
    if (t_gateSlot < 0) t_gateSlot = g.nextSlot.fetch_add(1) % CallGate::kSlots;
    for (;;) {
      g.slots[t_gateSlot].active.fetch_add(1);
      if (t_exportDepth > 0 || !g.closed.load()) break;
      Leave(g);
      std::unique_lock<std::mutex> lk(g.mutex);
      g.changed.wait(lk, [&] { return !g.closed.load(); });
    }
    ++t_exportDepth;
  }
  ~ExportCall() {
    --t_exportDepth;
    Leave(Gate());
  }
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;

 private:
  static void Leave(CallGate& g) {
    g.slots[t_gateSlot].active.fetch_sub(1);
    if (g.closed.load()) {
      std::lock_guard<std::mutex> lk(g.mutex);
      g.changed.notify_all();
    }
  }
};

// Closes the gate and waits, at most `ms`, until only the caller's own calls
// are running. True when they all left.
bool CloseGateAndWait(std::int64_t ms) {
  CallGate& g = Gate();
  std::unique_lock<std::mutex> lk(g.mutex);
  g.closed.store(true);
  return g.changed.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g.Active() <= t_exportDepth; });
}

void OpenGate() {
  CallGate& g = Gate();
  {
    std::lock_guard<std::mutex> lk(g.mutex);
    g.closed.store(false);
  }
  g.changed.notify_all();
}

std::mutex& FinalizeMutex() {  // made on attach, as the gate
  static std::mutex m;
  return m;
}

// Keeps this module mapped for good: a thread still runs its code.
void PinModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinModule), &self);
}

int FinalizeLibrary(bool* clean) {
  QEL_LOG_IF_EXISTS(kLogInfo, "Finalize_QelSDKUI called");
  int result = 0;
  QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOnly);
  if (handler) result = handler->Finalize(0);
  // The worker goes first: a task still running must not meet a destroyed
  // service, nor create one anew while the registry is torn down. Its join
  // is bounded; a task that outlives it keeps what it may use.
  QelUITaskHandler* tasks = QelUITaskHandler::GetInstance(kGetOnly);
  const bool onWorker = tasks && tasks->IsWorkerThread();
  bool workersEnded = true;
  if (tasks) {
    workersEnded = tasks->ShutdownWorker();
    workersEnded = tasks->CloseAndWaitForWorkers(workersEnded ? tasks->JoinTimeoutMs() : 0) && workersEnded;
  }
  const bool callsEnded = CloseGateAndWait(g_callWaitMs.load());
  if (!callsEnded) QEL_LOG_IF_EXISTS(kLogError, "Finalize_QelSDKUI: calls still running; their services are left alive");
  // A call that was draining may have made the task handler anew.
  if (QelUITaskHandler* late = QelUITaskHandler::GetInstance(kGetOnly); late && late != tasks) {
    workersEnded = late->CloseAndWaitForWorkers(late->JoinTimeoutMs()) && workersEnded;
    tasks = late;
  }
  // Threads a flow started on its own (the consent loader) use the services too.
  if (!GetBackgroundWork().WaitForBackgroundWork(tasks ? tasks->JoinTimeoutMs() : kBackgroundWaitMs)) {
    QEL_LOG_IF_EXISTS(kLogError, "Finalize_QelSDKUI: background threads still running; their services are left alive");
    workersEnded = false;
  }
  if (clean) *clean = workersEnded && callsEnded && !onWorker;
  if (!workersEnded || !callsEnded) {
    if (tasks) tasks->DetachWorkers();
    PinModule();
    SingletonManager::Retire({}, true);
  } else if (onWorker) {
    // Called from a host callback on the worker: the worker still stands on
    // the task handler and the message handler, which stay alive.
    tasks->DetachWorkers();
    std::vector<Singleton*> keep{tasks};
    if (handler) keep.push_back(handler);
    SingletonManager::Retire(keep, false);
  } else {
    // Tool servers stop while the services they use (processes, timers,
    // the HTTP client) still exist, not in the order of the registry.
    GetToolServerBroker().Shutdown();
    SingletonManager::Instance(kDestroy);
  }
  OpenGate();
  return result;
}

}  // namespace

namespace Tessaron::QELDesktopSDK {
void SetExportCallWaitMs(long long ms) { g_callWaitMs.store(ms); }
}  // namespace Tessaron::QELDesktopSDK

QEL_EXPORT int Initialize_QelSDKUI() {
  return NoThrow("Initialize_QelSDKUI", static_cast<int>(kRcNotSet), [] {
    if (ExportCall::Detached()) return static_cast<int>(kRcNotSet);
    ExportCall call;
    QEL_LOG_DEV("Initialize_QelSDKUI called");
    QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOrCreate);
    if (!handler) return static_cast<int>(kRcNotSet);
    return handler->Initialize(0);
  });
}

QEL_EXPORT int Finalize_QelSDKUI() {
  return NoThrow("Finalize_QelSDKUI", static_cast<int>(kRcSuccess), [] {
    // A Finalize nested in another (from a callback it waits for) leaves the
    // work to the outer one.
    if (t_finalizing || ExportCall::Detached()) return static_cast<int>(kRcSuccess);
    std::unique_lock<std::mutex> lock(FinalizeMutex(), std::defer_lock);
    // The task handler may be going on another thread: ask only this thread.
    if (QelUITaskHandler::OnAnyWorkerThread()) {
      // Another thread finalises and waits for this worker: let it.
      if (!lock.try_lock()) return static_cast<int>(kRcSuccess);
    } else {
      lock.lock();
    }
    t_finalizing = true;
    struct Reset {
      ~Reset() { t_finalizing = false; }
    } reset;
    return FinalizeLibrary(nullptr);
  });
}

QEL_EXPORT char* ProcessMessage_QelSDKUI(const char* msg, const char* msgData) {
  char* failed = nullptr;
  return NoThrow("ProcessMessage_QelSDKUI", failed, [&]() -> char* {
    if (ExportCall::Detached()) return msg ? CopyReply(kFailedReply) : nullptr;
    ExportCall call;
    try {
      if (Logger* log = Logger::GetInstance(kGetOrCreate); log && log->IsLevelEnabled(kLogDev)) {
        log->Log(kLogDev, "ProcessMessage_QelSDKUI: msg: '%s' msgData: %s", msg ? msg : "",
                 RedactJsonText(msgData ? msgData : "").c_str());
      }
      if (msg == nullptr) return nullptr;
      QelSDKUIMessageHandler* handler = QelSDKUIMessageHandler::GetInstance(kGetOrCreate);
      if (!handler) return nullptr;
      std::string reply;
      bool found = handler->ProcessMessage(msg, msgData ? msgData : "", reply);
      if (!found) QEL_LOG_WARN("No message handler for %s\n", msg);
      if (reply.empty()) return nullptr;
      char* buffer = CopyReply(reply);
      if (Logger* log = Logger::GetInstance(kGetOnly); log && log->IsLevelEnabled(kLogDev))
        log->Log(kLogDev, "ProcessMessage_QelSDKUI msg: '%s' result: %s", msg, RedactJsonText(reply).c_str());
      return buffer;
    } catch (const std::exception& e) {
      QEL_LOG_IF_EXISTS(kLogError, "ProcessMessage_QelSDKUI: msg: '%s' failed: %s", msg ? msg : "", e.what());
    } catch (...) {
      QEL_LOG_IF_EXISTS(kLogError, "ProcessMessage_QelSDKUI: msg: '%s' failed with an unknown exception",
                        msg ? msg : "");
    }
    return msg ? CopyReply(kFailedReply) : nullptr;
  });
}

QEL_EXPORT void FreeMessage_QelSDKUI(char* reply) {
  NoThrow("FreeMessage_QelSDKUI", static_cast<int>(kRcSuccess), [reply] {
    if (reply) std::free(reply);
    return static_cast<int>(kRcSuccess);
  });
}
