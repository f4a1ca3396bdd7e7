#pragma once

#include <atomic>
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

// Accessor helper: GetOrCreate with the service's factory, name and order.
template <typename T>
T* GetSingleton(int mode, const char* name, int order) {
  Singleton* s = SingletonManager::GetOrCreate(&SingletonFactoryOf<T>, mode, name, order);
  return s ? dynamic_cast<T*>(s) : nullptr;
}

}  // namespace Tessaron::QELDesktopSDK
