#include "platform/win32/dllentry.h"

#include <dlfcn.h>

namespace qel_platform {

HINSTANCE ModuleFromAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return static_cast<HINSTANCE>(info.dli_fbase);
}

}  // namespace qel_platform
