#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK {

class SingletonManager;

// Base of every process-wide service.
class Singleton {
 public:
  Singleton() = default;
  virtual ~Singleton() = default;
  virtual void Shutdown() {}

  void SetName(const char* name) {
    if (name) name_ = name;
  }
  const std::string& GetName() const { return name_; }
  void SetPriority(int order) { order_ = order; }
  int GetPriority() const { return order_; }

 private:
  std::string name_;
  int order_ = 0;
};

// Accessor modes.
enum SingletonMode : int { kGetOrCreate = 0, kGetOnly = 1, kDestroy = 2 };

struct SingletonEntry;
using SingletonFactory = Singleton* (*)(SingletonEntry* entry, int mode);

struct SingletonEntry {
  Singleton* instance = nullptr;
  SingletonFactory factory = nullptr;
  StdMutex* lock = nullptr;
  int inFlight = 0;
  bool removed = false;  // out of the map; the last in-flight user frees it
};

class SingletonManager : public Singleton {
 public:
  static SingletonManager* Instance(int mode);
  static Singleton* GetOrCreate(SingletonFactory factory, int mode, const char* name, int order);
  // Finalisation while threads may still run on some services: the `keep`
  // services leave the registry and are never destroyed, the rest are
  // destroyed as by Instance(kDestroy); with keepAll the whole registry is
  // left alive as it is. Either way a later creation starts a fresh one.
  static void Retire(const std::vector<Singleton*>& keep, bool keepAll);

  Singleton* GetOrCreateImpl(SingletonFactory factory, const char* name, int order);
  Singleton* Find(const char* name);
  // Whether `instance` is `name`'s service here; with the registry epoch then.
  bool Holds(const char* name, Singleton* instance, std::uint64_t& epoch);
  // Takes `instance` out of the registry without destroying it.
  bool Detach(Singleton* instance);
  void Release(Singleton* instance, bool forced);
  virtual void DestroyAll();
  ~SingletonManager() override;

 private:
  SingletonManager() = default;
  std::map<std::string, SingletonEntry*> entries_;
  StdMutex lock_;
};

// The factory every service uses: mode 0 with no instance constructs one;
// any other call returns the entry's current instance unchanged.
template <typename T>
Singleton* SingletonFactoryOf(SingletonEntry* entry, int mode) {
  if (mode == kGetOrCreate && entry->instance == nullptr) return static_cast<Singleton*>(new T());
  return entry->instance;
}

// One accessor's last answer, so that looking up a service that exists
// takes no lock. Lock rules: written under a sequence count (odd while a
// writer is at it; writers that find it odd skip), read without a lock; an
// answer is used only while the registry's epoch, which moves whenever a
// service leaves a registry, is the one it was taken in.
struct SingletonCache {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<Singleton*> instance{nullptr};
  std::atomic<const char*> name{nullptr};
  std::atomic<std::uint64_t> epoch{0};

  // The remembered service of `name`, or null when a look-up must ask the registry.
  Singleton* Find(const char* name) const;
  // Remembers `found` when it is still `name`'s service in the current registry.
  void Remember(const char* name, Singleton* found);
};

// Accessor helper: GetOrCreate with the service's factory, name and order.
// A service made with arguments names its own factory.
template <typename T, SingletonFactory Factory = &SingletonFactoryOf<T>>
T* GetSingleton(int mode, const char* name, int order) {
  static SingletonCache cache;
  if (mode != kDestroy)
    if (Singleton* s = cache.Find(name)) return static_cast<T*>(s);
  Singleton* s = SingletonManager::GetOrCreate(Factory, mode, name, order);
  T* service = s ? dynamic_cast<T*>(s) : nullptr;
  if (service && mode != kDestroy) cache.Remember(name, s);
  return service;
}

}  // namespace Tessaron::QELDesktopSDK
