#pragma once

namespace Tessaron::QELDesktopSDK {

// Process-wide objects that finalisation still uses when the module is
// unloaded or the process exits, so they cannot be ordinary statics: each is
// made on first use and freed by the module's detach once finalisation is
// done, and never while a thread that finalisation left running may use it.
void RegisterModuleGlobal(void* object, void (*deleter)(void*));
// Frees every registered object, last registered first. Called by the detach.
void FreeModuleGlobals();

template <typename T>
T& ModuleGlobal(T* object) {
  RegisterModuleGlobal(object, [](void* p) { delete static_cast<T*>(p); });
  return *object;
}

}  // namespace Tessaron::QELDesktopSDK
