#include "core/runtime/Singleton.h"

#include <vector>

namespace Tessaron::QELDesktopSDK {

namespace {

std::atomic<SingletonManager*> g_manager{nullptr};

// Guards creating and destroying the manager. At unload its teardown
// destroys whatever is still registered. The mutex itself is never
// destroyed, so the module's detach hook may run before or after this.
struct ManagerGuard {
  StdMutex& mutex = *new StdMutex();
  ~ManagerGuard() { SingletonManager::Instance(kDestroy); }
};
ManagerGuard g_guard;

}  // namespace

SingletonManager* SingletonManager::Instance(int mode) {
  if (mode == kGetOrCreate) {
    SingletonManager* m = g_manager.load(std::memory_order_acquire);
    if (m) return m;
    StdMutexLock lock(&g_guard.mutex);
    m = g_manager.load(std::memory_order_acquire);
    if (!m) {
      m = new SingletonManager();
      g_manager.store(m, std::memory_order_release);
    }
    return m;
  }
  if (mode == kDestroy) {
    StdMutexLock lock(&g_guard.mutex);
    SingletonManager* m = g_manager.load(std::memory_order_acquire);
    if (m) {
      m->DestroyAll();
      g_manager.store(nullptr, std::memory_order_release);
      delete m;
    }
    return nullptr;
  }
  return g_manager.load(std::memory_order_acquire);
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
      }
    }
    result = entry->instance;
  }
  {
    StdMutexLock lock(&lock_);
    --entry->inFlight;
  }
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
      if (viaFactory) {
        viaFactory->Shutdown();
        delete viaFactory;
      }
      StdMutexLock lock(&lock_);
      entry->instance = nullptr;
    }
  }
  StdMutex* entryMutex = nullptr;
  {
    StdMutexLock lock(&lock_);
    --entry->inFlight;
    if (entry->inFlight < 1 || forced) {
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second == entry) entries_.erase(it);
      entryMutex = entry->lock;
      delete entry;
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
