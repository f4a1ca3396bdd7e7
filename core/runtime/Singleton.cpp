#include "core/runtime/Singleton.h"

#include <mutex>
#include <vector>

namespace Tessaron::QELDesktopSDK {

namespace {

// Lock rules: the guard's mutex serialises creating, destroying and
// retiring the manager (taken before any manager lock). g_manager is read
// without it. A manager object is never freed: a thread that read the
// pointer just before a teardown still finds a valid, emptied registry, and
// the next creation reuses it (g_spare, guarded by the guard's mutex).
std::atomic<SingletonManager*> g_manager{nullptr};
SingletonManager* g_spare = nullptr;
// Moves (under the lock of the registry concerned, or the guard's) whenever
// a service leaves a registry or a registry is retired: remembered look-ups
// of an older epoch are asked again.
std::atomic<std::uint64_t> g_epoch{1};
void NewEpoch() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

// At unload its teardown destroys whatever is still registered. It is a
// function-local static so the module's entry can construct it before it
// registers its own detach, which then runs first and finds it whole.
struct ManagerGuard {
  StdMutex mutex;
  ~ManagerGuard();
};
ManagerGuard& Guard() {
  static ManagerGuard guard;
  return guard;
}

// At unload, after the module's detach: no thread uses the spare any more.
ManagerGuard::~ManagerGuard() {
  SingletonManager::Instance(kDestroy);
  StdMutexLock lock(&mutex);
  delete g_spare;
  g_spare = nullptr;
}

// Services and registries left alive for threads that still run on them:
// kept reachable for good, never destroyed (made only when needed). The lock
// is taken last.
void KeepAlive(void* p) {
  static auto* m = new std::mutex();
  static auto* kept = new std::vector<void*>();
  std::lock_guard<std::mutex> lk(*m);
  kept->push_back(p);
}

}  // namespace

SingletonManager* SingletonManager::Instance(int mode) {
  ManagerGuard& guard = Guard();
  if (mode == kGetOrCreate) {
    SingletonManager* m = g_manager.load(std::memory_order_acquire);
    if (m) return m;
    StdMutexLock lock(&guard.mutex);
    m = g_manager.load(std::memory_order_acquire);
    if (!m) {
      m = g_spare ? g_spare : new SingletonManager();
      g_spare = nullptr;
      g_manager.store(m, std::memory_order_release);
    }
    return m;
  }
  if (mode == kDestroy) {
    Retire({}, false);
    return nullptr;
  }
  return g_manager.load(std::memory_order_acquire);
}

void SingletonManager::Retire(const std::vector<Singleton*>& keep, bool keepAll) {
  StdMutexLock lock(&Guard().mutex);
  SingletonManager* m = g_manager.load(std::memory_order_acquire);
  if (!m) return;
  if (keepAll) {
    // Left as it is: a later creation starts a new one.
    g_manager.store(nullptr, std::memory_order_release);
    NewEpoch();
    KeepAlive(m);
    return;
  }
  for (Singleton* s : keep)
    if (m->Detach(s)) KeepAlive(s);
  m->DestroyAll();
  g_manager.store(nullptr, std::memory_order_release);
  NewEpoch();
  if (!g_spare)
    g_spare = m;
  else
    KeepAlive(m);
}

bool SingletonManager::Detach(Singleton* instance) {
  if (!instance) return false;
  StdMutexLock lock(&lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second->instance != instance) continue;
    SingletonEntry* entry = it->second;
    entries_.erase(it);
    entry->instance = nullptr;
    entry->removed = true;
    NewEpoch();
    if (entry->inFlight < 1) {
      delete entry->lock;
      delete entry;
    }
    return true;
  }
  return false;
}

Singleton* SingletonManager::GetOrCreate(SingletonFactory factory, int mode, const char* name, int order) {
  SingletonManager* m = Instance(mode == kGetOrCreate ? kGetOrCreate : kGetOnly);
  if (!m) return nullptr;
  if (mode == kGetOrCreate) return m->GetOrCreateImpl(factory, name, order);
  Singleton* found = m->Find(name);
  if (mode == kDestroy) {
    if (found) m->Release(found, false);
    return nullptr;
  }
  return found;
}

Singleton* SingletonManager::Find(const char* name) {
  if (!name) return nullptr;
  StdMutexLock lock(&lock_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second->instance;
}

bool SingletonManager::Holds(const char* name, Singleton* instance, std::uint64_t& epoch) {
  StdMutexLock lock(&lock_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second->instance != instance) return false;
  epoch = g_epoch.load(std::memory_order_acquire);
  return true;
}

Singleton* SingletonCache::Find(const char* wanted) const {
  const std::uint32_t s1 = seq.load(std::memory_order_acquire);
  if (s1 & 1u) return nullptr;
  Singleton* p = instance.load(std::memory_order_relaxed);
  const char* n = name.load(std::memory_order_relaxed);
  const std::uint64_t e = epoch.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (seq.load(std::memory_order_relaxed) != s1) return nullptr;
  if (!p || n != wanted || e != g_epoch.load(std::memory_order_acquire)) return nullptr;
  return p;
}

void SingletonCache::Remember(const char* wanted, Singleton* found) {
  SingletonManager* m = g_manager.load(std::memory_order_acquire);
  std::uint64_t e = 0;
  if (!m || !wanted || !m->Holds(wanted, found, e)) return;
  // A registry retired meanwhile moved the epoch after dropping the pointer.
  if (g_manager.load(std::memory_order_acquire) != m) return;
  std::uint32_t s = seq.load(std::memory_order_relaxed);
  if ((s & 1u) || !seq.compare_exchange_strong(s, s + 1, std::memory_order_relaxed)) return;
  std::atomic_thread_fence(std::memory_order_release);
  instance.store(found, std::memory_order_relaxed);
  name.store(wanted, std::memory_order_relaxed);
  epoch.store(e, std::memory_order_relaxed);
  seq.store(s + 2, std::memory_order_release);
}

Singleton* SingletonManager::GetOrCreateImpl(SingletonFactory factory, const char* name, int order) {
  if (!factory || !name) return nullptr;
  SingletonEntry* entry;
  {
    StdMutexLock lock(&lock_);
    auto& slot = entries_[name];
    if (!slot) slot = new SingletonEntry();
    entry = slot;
    if (entry->instance) return entry->instance;
    if (!entry->lock) entry->lock = new StdMutex();
    ++entry->inFlight;
  }
  Singleton* result;
  {
    StdMutexLock entryLock(entry->lock);
    if (!entry->instance) {
      Singleton* created = factory(entry, kGetOrCreate);
      if (created) {
        created->SetName(name);
        created->SetPriority(order);
        entry->factory = factory;
        StdMutexLock lock(&lock_);
        entry->instance = created;
        // Made while a teardown removed the entry: back into the registry,
        // so a later teardown destroys it; kept alive when the name is taken.
        if (entry->removed) {
          SingletonEntry*& slot = entries_[name];
          if (!slot) {
            slot = entry;
            entry->removed = false;
          } else {
            KeepAlive(created);
          }
        }
      }
    }
    result = entry->instance;
  }
  StdMutex* doomedLock = nullptr;
  {
    StdMutexLock lock(&lock_);
    // A teardown removed the entry while this creation ran: the last one
    // out frees it, and the instance (if any) is the teardown's to destroy.
    if (--entry->inFlight < 1 && entry->removed) {
      doomedLock = entry->lock;
      delete entry;
    }
  }
  delete doomedLock;
  return result;
}

void SingletonManager::Release(Singleton* instance, bool forced) {
  if (!instance) return;
  SingletonEntry* entry = nullptr;
  std::string name;
  {
    StdMutexLock lock(&lock_);
    for (auto& [n, e] : entries_) {
      if (e->instance == instance) {
        entry = e;
        name = n;
        break;
      }
    }
    if (!entry) return;
    ++entry->inFlight;
    if (entry->inFlight >= 2 && !forced) {
      --entry->inFlight;
      return;
    }
  }
  {
    StdMutexLock entryLock(entry->lock);
    Singleton* inst = entry->instance;
    if (inst) {
      Singleton* viaFactory = entry->factory ? entry->factory(entry, kDestroy) : inst;
      if (viaFactory) viaFactory->Shutdown();
      {
        // Out of the registry before it goes: a look-up never hands out a
        // service that is being destroyed.
        StdMutexLock lock(&lock_);
        entry->instance = nullptr;
        NewEpoch();
      }
      delete viaFactory;
    }
  }
  StdMutex* entryMutex = nullptr;
  {
    StdMutexLock lock(&lock_);
    --entry->inFlight;
    if (entry->inFlight < 1 || forced) {
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second == entry) entries_.erase(it);
      entry->removed = true;
      // A creation still under way holds the entry; it frees it when done.
      if (entry->inFlight < 1) {
        entryMutex = entry->lock;
        delete entry;
      }
    }
  }
  delete entryMutex;
}

void SingletonManager::DestroyAll() {
  // A shutdown hook or destructor may get a service that is already gone,
  // which creates it anew; such services are destroyed in further rounds
  // (bounded, in case two services keep re-creating each other).
  for (int round = 0; round < 16; ++round) {
    std::vector<Singleton*> ordered;
    {
      StdMutexLock lock(&lock_);
      for (auto& [name, e] : entries_) {
        if (!e->instance) continue;
        auto it = ordered.begin();
        while (it != ordered.end() && (*it)->GetPriority() >= e->instance->GetPriority()) ++it;
        ordered.insert(it, e->instance);
      }
    }
    if (ordered.empty()) return;
    for (Singleton* s : ordered) Release(s, true);
  }
}

SingletonManager::~SingletonManager() {
  for (auto& [name, e] : entries_) {
    delete e->lock;
    delete e;
  }
}

}  // namespace Tessaron::QELDesktopSDK
