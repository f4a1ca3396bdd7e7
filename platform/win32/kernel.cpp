/*
 * Provides handles, waits, events, unnamed mutexes, threads and descriptor I/O on top of POSIX. A
 * handle is a number in a process-wide table that maps to a shared object, so a call that has
 * looked up its object keeps it alive even if the handle is closed meanwhile. Signal state is
 * guarded by KernelMutex(), which is separate from the table's own mutex. A waiter queues itself
 * on its objects, and whoever changes an object's state notifies that queue, after which the
 * waiter tests everything again. Thread start-up and suspension sleep on one shared condition
 * variable instead.
 */
#include "platform/win32/kernel.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/win32/kernel_object.h"
#include "platform/win32/testsupport_kernel.h"
#include "platform/win32/text.h"

namespace qel_platform {

namespace {

// The internal waits of thread start-up (not object waits) sleep here.
std::condition_variable& KernelCv() {
  static auto* cv = new std::condition_variable();  // outlives every static destructor
  return *cv;
}

// Every thread inside WaitForObjects, for the changes that are no one
// object's. Guarded by KernelMutex().
std::vector<KernelWaiter*>& AllWaiters() {
  static auto* all = new std::vector<KernelWaiter*>();
  return *all;
}

// Counts returns from the sleep in WaitForObjects, timeouts included.
std::atomic<unsigned long long> g_waiterWakeups{0};

// Removes one entry by moving the last into its place, so list order is not kept. A waiter that
// passed the same handle twice is listed twice, and is unlinked once per entry.
void Unlink(std::vector<KernelWaiter*>& list, KernelWaiter* w) {
  auto it = std::find(list.begin(), list.end(), w);
  if (it != list.end()) {
    *it = list.back();
    list.pop_back();
  }
}

struct HandleEntry {
  std::shared_ptr<KernelObject> object;
  bool inheritable = false;
};

// Values start at 0x100 and rise by 4 without reuse, so a closed handle does not come to mean a
// newer object.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, HandleEntry> entries;
  std::uintptr_t next = 0x100;
};

HandleTable& Table() {
  static auto* t = new HandleTable();
  return *t;
}

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool signaled) : manual_(manual), signaled_(signaled) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked(DWORD) const override { return signaled_; }
  void AcquireLocked(DWORD) override {
    // An auto-reset event is consumed by the wait that takes it, so one SetEvent lets one waiter
    // through. A manual one stays set until ResetEvent.
    if (!manual_) signaled_ = false;
  }
  void SetLocked(bool s) { signaled_ = s; }

 private:
  bool manual_;
  bool signaled_;
};

// Ties a mutex's ownership to the life of the owning thread: when the thread
// ends its token expires, and the next wait takes the mutex as abandoned.
struct ThreadLife {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  ~ThreadLife() {
    // The token has to expire before the notification, because woken waiters decide by testing it.
    token.reset();
    NotifyKernelChange();  // waiters on a mutex this thread held
  }
};
thread_local ThreadLife t_life;

// A recursive mutex. If thread 7 has taken it twice, thread 7 may take it again at once, while
// thread 9 waits until two releases have brought count_ to 0 or thread 7 has ended.
class MutexObject : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked(DWORD tid) const override { return owner_ == 0 || owner_ == tid || OwnerGoneLocked(); }
  bool IsAbandonedLocked(DWORD tid) const override { return owner_ != 0 && OwnerGoneLocked(); }
  void AcquireLocked(DWORD tid) override {
    // An ended owner may have left a count of 2. Resetting it makes the new owner start at 1 and
    // store its own token on the next line.
    if (owner_ != 0 && OwnerGoneLocked()) count_ = 0;
    // The token comes from the calling thread, so tid must be that thread's id.
    if (count_ == 0) ownerLife_ = t_life.token;
    owner_ = tid;
    ++count_;
  }
  bool ReleaseLocked(DWORD tid) {
    // The token test matters because the system can reuse thread ids: a new thread with the dead
    // owner's id must not release its mutex.
    if (owner_ != tid || count_ == 0 || OwnerGoneLocked()) return false;
    if (--count_ == 0) {
      owner_ = 0;
      ownerLife_.reset();
    }
    return true;
  }

 private:
  // An empty weak_ptr also reads as expired, so this means something only while owner_ is not 0.
  bool OwnerGoneLocked() const { return ownerLife_.expired(); }
  DWORD owner_ = 0;
  unsigned count_ = 0;
  std::weak_ptr<int> ownerLife_;
};

// GetCurrentProcess() and GetCurrentThread() as wait targets: the caller's
// own process or thread, which cannot end while it waits.
class NeverSignaled : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
};

// The new thread fills tid and native before CreateThread returns, so whoever holds the handle
// finds them set.
class ThreadObject : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  bool IsSignaledLocked(DWORD) const override { return finished; }
  DWORD tid = 0;
  pthread_t native{};
  bool started = false;
  bool suspended = false;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
};

// Thrown by ExitThread and caught in the thread body of CreateThread, so the stack unwinds and
// destructors run on the way out.
struct ThreadExit {
  DWORD code;
};

// Set just while the start routine runs, which tells ExitThread that a handler for ThreadExit is
// on the stack.
thread_local ThreadObject* t_self = nullptr;

std::vector<void (*)()>& ThreadExitHooks() {  // under KernelMutex()
  static auto* hooks = new std::vector<void (*)()>();
  return *hooks;
}

void RunThreadExitHooks() {
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> lock(KernelMutex());
    // The list is copied so that the hooks run without the mutex and may lock it themselves, for
    // instance through NotifyKernelChange.
    hooks = ThreadExitHooks();
  }
  for (auto hook : hooks) hook();
}

// Code and flag change under one lock, so a waiter that sees the thread as signaled reads its
// final exit code.
void FinishThread(const std::shared_ptr<ThreadObject>& self, DWORD code) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  self->exitCode = code;
  self->finished = true;
  NotifyKernelChangeLocked();
}

}  // namespace

// Lives on the stack of one WaitForObjects call. The lists hold bare pointers to it, so it must be
// unlinked before that call returns.
struct KernelWaiter {
  std::condition_variable cv;
};

// Call with KernelMutex() held. One thread sleeps on each condition variable, so notify_one is
// enough. All queued waiters wake even for an auto-reset event; the first to get the lock takes it
// and the others go back to sleep.
void NotifyObjectLocked(KernelObject& object) {
  for (KernelWaiter* w : object.WaitersLocked()) w->cv.notify_one();
}

}  // namespace qel_platform

namespace qeltest::platform {
using namespace qel_platform;
unsigned long long KernelWaiterWakeups() { return g_waiterWakeups.load(); }
}  // namespace qeltest::platform

namespace qel_platform {

std::mutex& KernelMutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Reaches both kinds of sleeper: threads starting up or suspended, and all queued object waiters.
void NotifyKernelChangeLocked() {
  KernelCv().notify_all();
  for (KernelWaiter* w : AllWaiters()) w->cv.notify_one();
}

void NotifyKernelChange() {
  std::lock_guard<std::mutex> lock(KernelMutex());
  NotifyKernelChangeLocked();
}

FdObject::~FdObject() {
  // Runs when the last reference goes, so a ReadFile in progress keeps its descriptor open
  // although another thread closes the handle.
  if (fd_ >= 0) ::close(fd_);
}

// Hooks run on the ending thread in the order added, after its start routine and while it still
// owns its mutexes.
void AddThreadExitHook(void (*hook)()) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  ThreadExitHooks().push_back(hook);
}

DWORD CurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// A null object gives a null handle and leaves the last error unchanged.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object, bool inheritable) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::uintptr_t id = t.next;
  t.next += 4;
  t.entries[id] = HandleEntry{std::move(object), inheritable};
  return reinterpret_cast<HANDLE>(id);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(h));
  return it == t.entries.end() ? nullptr : it->second.object;
}

bool IsHandleInheritable(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(h));
  return it != t.entries.end() && it->second.inheritable;
}

// Tests the objects, sleeps, and tests again until something is ready or time runs out. extraWake
// is called with KernelMutex() held, so it must not lock that mutex; when it returns true the
// result is WAIT_OBJECT_0 + count, one past the last object. A count of 0 is allowed only together
// with extraWake.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds,
                     const std::function<bool()>& extraWake) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && !extraWake)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  objects.reserve(count);
  // Stands in for the two pseudo handles, which have no table entry.
  static const auto self = std::make_shared<NeverSignaled>();
  for (DWORD i = 0; i < count; ++i) {
    auto obj = (handles[i] == GetCurrentProcess() || handles[i] == GetCurrentThread()) ? self : LookupHandle(handles[i]);
    if (!obj || !obj->IsWaitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(obj));
  }
  const DWORD tid = CurrentThreadId();
  const bool forever = milliseconds == INFINITE;
  // The time is measured from before the lock is taken, so contention uses up part of the timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
  std::unique_lock<std::mutex> lock(KernelMutex());
  KernelWaiter me;
  bool queued = false;
  // Declared after the lock, so it is destroyed first and unlinks the waiter while the mutex is
  // still held, on whichever return is taken.
  struct Dequeue {
    std::vector<std::shared_ptr<KernelObject>>& objects;
    KernelWaiter& me;
    bool& queued;
    ~Dequeue() {  // with KernelMutex() held
      if (!queued) return;
      for (auto& o : objects) Unlink(o->WaitersLocked(), &me);
      Unlink(AllWaiters(), &me);
    }
  } dequeue{objects, me, queued};
  for (;;) {
    // Nothing is taken until all objects are signaled in one pass under the lock. Taking them one
    // by one would let two waiters each hold half and block each other.
    if (waitAll && count > 0) {
      bool all = true;
      for (auto& o : objects) all = all && o->IsSignaledLocked(tid);
      if (all) {
        DWORD result = WAIT_OBJECT_0;
        for (DWORD i = 0; i < count; ++i) {
          // The first abandoned index is the one reported: if objects 1 and 2 are both abandoned,
          // the result is WAIT_ABANDONED_0 + 1.
          if (result == WAIT_OBJECT_0 && objects[i]->IsAbandonedLocked(tid)) result = WAIT_ABANDONED_0 + i;
          objects[i]->AcquireLocked(tid);
          // Taking one may let another wait-all go ahead on the rest.
          NotifyObjectLocked(*objects[i]);
        }
        return result;
      }
    } else {
      // When several objects are signaled, the lowest index wins and the others are left
      // untouched.
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->IsSignaledLocked(tid)) {
          // Must be asked before AcquireLocked, which replaces the expired token and so wipes out
          // the sign of abandonment.
          const bool abandoned = objects[i]->IsAbandonedLocked(tid);
          objects[i]->AcquireLocked(tid);
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
      }
    }
    if (extraWake && extraWake()) return WAIT_OBJECT_0 + count;
    // The deadline comes after both tests, so a timeout of 0 still takes an object that is already
    // signaled.
    if (!forever && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    // Queuing happens under the same lock as the tests, and the wait releases that lock
    // atomically, so a change cannot slip in between unnoticed. Joining AllWaiters() as well
    // brings news such as a mutex owner's death, which is not announced on the mutex itself.
    if (!queued) {
      for (auto& o : objects) o->WaitersLocked().push_back(&me);
      AllWaiters().push_back(&me);
      queued = true;
    }
    if (forever)
      me.cv.wait(lock);
    else
      me.cv.wait_until(lock, deadline);
    // Waking proves nothing, since it may be spurious or another waiter may have been faster; the
    // loop tests all over again.
    g_waiterWakeups.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qel_platform

using namespace qel_platform;

namespace {
// Runs `use` on the table entry of `h` under the table lock; FALSE with
// ERROR_INVALID_HANDLE when there is none.
template <typename F>
BOOL WithEntry(HANDLE h, F&& use) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  use(t, it);
  return TRUE;
}
}  // namespace

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<KernelObject> doomed;  // destroyed outside the table lock
  // If this was the last reference, the destructor runs when doomed goes out of scope, and there
  // it may use the handle table itself.
  return WithEntry(h, [&](HandleTable& t, auto it) {
    doomed = std::move(it->second.object);
    t.entries.erase(it);
  });
}

// Both handles refer to the same object, but each has its own inherit flag. The process and access
// arguments are ignored.
BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* target, DWORD, BOOL inherit, DWORD options) {
  auto obj = LookupHandle(source);
  if (!obj || !target) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = InsertHandle(obj, inherit != FALSE);
  // The source is closed after the new handle exists, so the object is not destroyed in between.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  return WithEntry(h, [&](HandleTable&, auto it) {
    // The mask selects what changes: mask HANDLE_FLAG_INHERIT with flags 0 clears the flag, while
    // mask 0 changes nothing.
    if (mask & HANDLE_FLAG_INHERIT) it->second.inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
  });
}

BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
  if (!flags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WithEntry(h, [&](HandleTable&, auto it) { *flags = it->second.inheritable ? HANDLE_FLAG_INHERIT : 0; });
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) { return WaitForObjects(1, &h, false, milliseconds, {}); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitForObjects(count, handles, waitAll != FALSE, milliseconds, {});
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name && *name) {
    SetLastError(ERROR_NOT_SUPPORTED);  // named events are not used by the library
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE),
                      sa && sa->bInheritHandle);
}

static BOOL SetEventState(HANDLE h, bool state) {
  auto ev = LookupHandleAs<EventObject>(h);
  if (!ev) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  ev->SetLocked(state);
  // Clearing an event cannot satisfy a wait, so only setting it notifies.
  if (state) NotifyObjectLocked(*ev);
  return TRUE;
}

BOOL SetEvent(HANDLE h) { return SetEventState(h, true); }
BOOL ResetEvent(HANDLE h) { return SetEventState(h, false); }

// Named mutexes live in the named-object layer (named_mutex.cpp); this one
// serves the unnamed kind. The references are strong so that layer is
// always linked in with this one.
namespace qel_platform {
HANDLE CreateNamedMutex(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
HANDLE OpenNamedMutex(DWORD access, BOOL inherit, LPCWSTR name);
BOOL ReleaseNamedMutex(HANDLE h);
}  // namespace qel_platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name) {
  if (name && *name) {
    return qel_platform::CreateNamedMutex(sa, initialOwner, name);
  }
  auto m = std::make_shared<MutexObject>();
  // Ownership is taken before a handle exists, so no other thread can get in first.
  if (initialOwner) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    m->AcquireLocked(CurrentThreadId());
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(m, sa && sa->bInheritHandle);
}

HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
  if (name && *name) return qel_platform::OpenNamedMutex(access, inherit, name);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL ReleaseMutex(HANDLE h) {
  auto m = LookupHandleAs<MutexObject>(h);
  if (!m) {
    // A handle that exists but is not an unnamed mutex goes to the named layer, which decides
    // whether it can be released.
    if (LookupHandle(h)) return qel_platform::ReleaseNamedMutex(h);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  if (!m->ReleaseLocked(CurrentThreadId())) {
    SetLastError(288);  // ERROR_NOT_OWNER
    return FALSE;
  }
  // This also runs when a recursive count drops from 2 to 1; waiters then find the mutex still
  // owned and sleep on.
  NotifyObjectLocked(*m);
  return TRUE;
}

// Starts a detached thread and returns once that thread has published its id. The lambda holds its
// own reference to the object, so closing the handle early does not pull it away from the running
// thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto self = std::make_shared<ThreadObject>();
  self->suspended = (flags & CREATE_SUSPENDED) != 0;
  try {
    std::thread([self, start, param] {
      {
        std::lock_guard<std::mutex> lock(KernelMutex());
        self->tid = CurrentThreadId();
        self->native = pthread_self();
        self->started = true;
        NotifyKernelChangeLocked();
      }
      {
        // A suspended thread has already reported itself as started, so CreateThread can return
        // while it waits here for ResumeThread.
        std::unique_lock<std::mutex> lock(KernelMutex());
        while (self->suspended) KernelCv().wait(lock);
      }
      t_self = self.get();
      DWORD code = 0;
      try {
        code = start(param);
      } catch (const ThreadExit& e) {
        code = e.code;
      }
      t_self = nullptr;
      // The order matters: hooks first, then abandoned mutexes, then the handle signals. Whoever
      // waits for the thread thus finds all its clean-up done.
      RunThreadExitHooks();
      t_life.token.reset();  // mutexes it still holds are abandoned before its handle signals
      FinishThread(self, code);
    }).detach();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    // Without this wait tid could still be 0 when it is copied out below.
    std::unique_lock<std::mutex> lock(KernelMutex());
    while (!self->started) KernelCv().wait(lock);
  }
  if (threadId) *threadId = self->tid;
  return InsertHandle(self, sa && sa->bInheritHandle);
}

DWORD ResumeThread(HANDLE h) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  // Suspension is a flag, not a count: the first resume of a suspended thread returns 1 and
  // further ones return 0.
  DWORD previous = t->suspended ? 1 : 0;
  t->suspended = false;
  NotifyKernelChangeLocked();
  return previous;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  *exitCode = t->exitCode;
  return TRUE;
}

DWORD GetThreadId(HANDLE h) {
  // The pseudo handle is answered first because it is not in the table; this also works on threads
  // that CreateThread did not make.
  if (h == GetCurrentThread()) return CurrentThreadId();
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return t->tid;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

void ExitThread(DWORD exitCode) {
  // A thread started elsewhere has no handler for ThreadExit, so it leaves through pthread_exit.
  if (t_self) throw ThreadExit{exitCode};
  pthread_exit(nullptr);
}

HRESULT SetThreadDescription(HANDLE thread, LPCWSTR description) {
  pthread_t target;
  if (thread == GetCurrentThread()) {
    target = pthread_self();
  } else {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (t->finished) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    target = t->native;
  }
  char name[64] = {0};
  int n = description ? WideCharToMultiByte(CP_UTF8, 0, description, -1, name, sizeof(name) - 1, nullptr, nullptr) : 0;
  // A null description or a failed conversion sets an empty name.
  if (n <= 0) name[0] = 0;
  name[15] = 0;  // the kernel keeps 15 bytes of a thread name
  return pthread_setname_np(target, name) == 0 ? S_OK : E_FAIL;
}

namespace {
// The descriptor-backed object of `h`, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> LookupFdObject(HANDLE h) {
  auto obj = LookupHandle(h);
  if (obj && obj->Fd() >= 0) return obj;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}
}  // namespace

// Reads and writes on descriptor-backed handles. SIGPIPE is blocked around
// a write so a closed pipe gives an error code, as on Windows, instead of
// ending the process.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
  if (read) *read = 0;
  auto obj = LookupFdObject(h);
  if (!obj) return FALSE;
  // Returning early keeps an empty request on a pipe from looking like end of pipe below.
  if (toRead == 0) return TRUE;
  ssize_t n;
  do {
    n = ::read(obj->Fd(), buffer, toRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_READ_FAULT);
    return FALSE;
  }
  // A read of 0 bytes means the end. For a pipe that is an error, as its writers are gone; for a
  // file it is success with a count of 0.
  if (n == 0 && obj->IsPipe()) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  if (read) *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
  if (written) *written = 0;
  auto obj = LookupFdObject(h);
  if (!obj) return FALSE;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  int err = 0;
  // A write may be partial: of 100 bytes 60 may go out first, and the next round sends the 40 from
  // p + 60.
  while (done < toWrite) {
    ssize_t n = ::write(obj->Fd(), p + done, toWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<DWORD>(n);
  }
  if (err == EPIPE) {
    // Consume the pending SIGPIPE of this thread before unblocking.
    struct timespec zero = {0, 0};
    // The zero timeout keeps this from blocking when no signal is pending, as when the process
    // ignores SIGPIPE.
    sigtimedwait(&block, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Set on failure too, giving the bytes accepted before the error.
  if (written) *written = done;
  if (err) {
    SetLastError(err == EPIPE ? ERROR_NO_DATA : ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
  auto obj = LookupFdObject(h);
  if (!obj) return FALSE;
  // Pipes are skipped because fsync does not apply to them.
  if (!obj->IsPipe()) ::fsync(obj->Fd());
  return TRUE;
}
