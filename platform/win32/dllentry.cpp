#include "platform/win32/dllentry.h"

#include <dlfcn.h>

extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dsoHandle);

namespace qel_platform {

HINSTANCE ModuleFromAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return static_cast<HINSTANCE>(info.dli_fbase);
}

// Exit handlers of a module run at its unload (or at exit) in reverse order
// of registration, interleaved with those of its statics.
void RunAtModuleExit(void (*hook)(void*), void* arg, void* dsoHandle) { __cxa_atexit(hook, arg, dsoHandle); }

}  // namespace qel_platform
