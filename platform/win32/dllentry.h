#pragma once

#include "platform/win32/types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

namespace qel_platform {
// The module (shared object or executable) that holds `address`.
HINSTANCE ModuleFromAddress(const void* address);
}

// Declares `fn` as the module's entry: called with DLL_PROCESS_ATTACH when
// the module is loaded and DLL_PROCESS_DETACH when it is unloaded.
#define QEL_DLL_ENTRY(fn)                                                                   \
  __attribute__((constructor)) static void qel_dll_entry_attach_() {                       \
    fn(::qel_platform::ModuleFromAddress(reinterpret_cast<const void*>(&qel_dll_entry_attach_)), \
       DLL_PROCESS_ATTACH, nullptr);                                                        \
  }                                                                                         \
  __attribute__((destructor)) static void qel_dll_entry_detach_() {                        \
    fn(::qel_platform::ModuleFromAddress(reinterpret_cast<const void*>(&qel_dll_entry_detach_)), \
       DLL_PROCESS_DETACH, nullptr);                                                        \
  }
