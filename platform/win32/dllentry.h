#pragma once

#include "platform/win32/types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

namespace qel_platform {
// The module (shared object or executable) that holds `address`.
HINSTANCE ModuleFromAddress(const void* address);

// Runs `hook(arg)` when the module that holds `dsoHandle` is unloaded or the
// process exits, before every static destructor registered earlier (the
// statics constructed before this call): the same ordering Windows gives a
// DLL's detach against the C runtime's own exit work.
void RunAtModuleExit(void (*hook)(void*), void* arg, void* dsoHandle);
}  // namespace qel_platform

// The module's own handle for its exit handlers (the compiler's, declared
// as the compiler itself declares it).
extern void* __dso_handle;

// Declares `fn` as the module's entry: called with DLL_PROCESS_ATTACH when
// the module is loaded and DLL_PROCESS_DETACH when it is unloaded or the
// process exits. The detach is registered after the attach has run, so it
// runs before the destructors of every static the attach made.
#define QEL_DLL_ENTRY(fn)                                                                   \
  static void qel_dll_entry_detach_(void*) {                                                \
    fn(::qel_platform::ModuleFromAddress(reinterpret_cast<const void*>(&qel_dll_entry_detach_)), \
       DLL_PROCESS_DETACH, nullptr);                                                        \
  }                                                                                         \
  __attribute__((constructor)) static void qel_dll_entry_attach_() {                       \
    fn(::qel_platform::ModuleFromAddress(reinterpret_cast<const void*>(&qel_dll_entry_attach_)), \
       DLL_PROCESS_ATTACH, nullptr);                                                        \
    ::qel_platform::RunAtModuleExit(&qel_dll_entry_detach_, nullptr, &__dso_handle);       \
  }
