/*
 * Maps the Win32 module calls onto the dynamic loader. A load goes through dlopen, is turned into
 * the object's base address, and is counted in a table keyed by that base; FreeLibrary and
 * GetProcAddress find the loader handle there again. Modules absent from the table are reached
 * through dladdr and the loader's own list, and modules loaded only as data take a separate path.
 * One mutex guards the table, and dlopen and dlclose run outside it because a module's
 * constructors and destructors may call back into these functions.
 */
#include "platform/win32/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/win32/dllentry.h"
#include "platform/win32/files.h"
#include "platform/win32/resources.h"
#include "platform/win32/testsupport_modules.h"
#include "platform/win32/text.h"

namespace {

// One table entry per base address; refs counts the successful loads not yet given back.
struct Loaded {
  void* dl = nullptr;
  int refs = 0;
};

std::mutex& ModulesMutex() {
  // Never destroyed, like the table below, so a static destructor that frees a module at process
  // exit still finds both alive.
  static auto* m = new std::mutex();
  return *m;
}
std::map<HMODULE, Loaded>& Modules() {
  static auto* m = new std::map<HMODULE, Loaded>();
  return *m;
}

std::string ToPath(LPCWSTR path) { return qel_platform::ToNativePath(path); }

HMODULE BaseOf(void* dl) {
  struct link_map* map = nullptr;
  if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  // The base is the start of the object's first mapping; dladdr on any
  // address inside it reports it.
  Dl_info info{};
  // l_ld points at the object's dynamic section, an address sure to lie inside it. The map's
  // l_addr would not do as a base, since it is a load offset and is 0 for an object linked at a
  // fixed address.
  void* probe = reinterpret_cast<void*>(map->l_ld);
  if (dladdr(probe, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR path, HANDLE, DWORD flags) {
  // A module loaded for its resources is mapped, never run.
  if (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    return qel_platform::LoadDataFileModule(path);
  std::string p = ToPath(path);
  if (p.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Without a slash dlopen searches the library paths itself, so there is no file to check first.
  // With one, the checks below let a missing file, a folder and a file that is not a loadable
  // module give different error codes.
  bool hasDir = p.find('/') != std::string::npos;
  struct stat st {};
  if (hasDir && ::stat(p.c_str(), &st) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (hasDir && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail the load here rather than at its first call.
  // RTLD_LOCAL keeps the module's exports out of symbol lookups by modules loaded later.
  void* dl = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    // A path with a slash was already seen to exist, so the file itself is at fault; a bare name
    // was most likely not found.
    SetLastError(hasDir ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE base = BaseOf(dl);
  if (!base) {
    dlclose(dl);
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // Every load is one dlopen; FreeLibrary gives it back with one dlclose.
  std::lock_guard<std::mutex> lock(ModulesMutex());
  // Loading the same object again gives the same base and the same loader handle, so storing dl
  // again changes nothing and only refs grows.
  Loaded& l = Modules()[base];
  l.dl = dl;
  ++l.refs;
  return base;
}

HMODULE LoadLibraryW(LPCWSTR path) { return LoadLibraryExW(path, nullptr, 0); }

namespace {
// The error for the next FreeLibrary to fail with; 0 means no failure is planned.
std::atomic<DWORD> g_failNextFree{0};
}

void qeltest::platform::FailNextFreeLibrary(DWORD error) { g_failNextFree.store(error); }

BOOL FreeLibrary(HMODULE module) {
  if (qel_platform::IsDataFileModule(module)) {
    if (qel_platform::FreeDataFileModule(module)) return TRUE;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> lock(ModulesMutex());
    auto it = Modules().find(module);
    if (it == Modules().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The exchange clears the planned error, so it fails one call only. It comes after the lookup,
    // so an unknown module does not use it up, and before the count changes, so the module stays
    // loaded and can be freed again.
    if (DWORD error = g_failNextFree.exchange(0)) {
      SetLastError(error);
      return FALSE;
    }
    // Copied out first, because erasing the entry invalidates the iterator. After two loads refs
    // is 2: the first free leaves 1 and keeps the entry, the second erases it, and both call
    // dlclose once.
    dl = it->second.dl;
    if (--it->second.refs == 0) Modules().erase(it);
  }
  dlclose(dl);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* dl = nullptr;
  bool owned = false;
  {
    std::lock_guard<std::mutex> lock(ModulesMutex());
    auto it = Modules().find(module);
    if (it != Modules().end()) dl = it->second.dl;
  }
  if (!dl) {
    // A module this layer did not load (the executable, or one loaded by
    // the system loader): reach it by its file name without loading it again.
    Dl_info info{};
    // The address must be the exact base of a mapped object; one that merely lies inside a module
    // is refused.
    if (!module || dladdr(module, &info) == 0 || info.dli_fbase != module) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    dl = (module == GetModuleHandleW(nullptr)) ? dlopen(nullptr, RTLD_NOW) : dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    // Even with RTLD_NOLOAD a successful dlopen adds a reference, which has to be given back after
    // the lookup. A handle from the table is borrowed and must not be closed here.
    owned = dl != nullptr;
  }
  if (!dl) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* sym = dlsym(dl, name);
  if (owned) dlclose(dl);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

namespace {
struct FindByName {
  std::string name;
  HMODULE found = nullptr;
};

// Called by dl_iterate_phdr for each loaded object; returning 1 ends the walk, 0 goes on. Objects
// with an empty name, as the executable has, are skipped.
int FindCallback(struct dl_phdr_info* info, size_t, void* data) {
  auto* f = static_cast<FindByName*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  std::string full = info->dlpi_name;
  // For "/lib/libm.so.6" this gives "libm.so.6". With no slash, npos + 1 wraps to 0 and the whole
  // name is kept.
  std::string base = full.substr(full.find_last_of('/') + 1);
  // Compares without regard to case, as Windows does for module names. The casts matter because
  // tolower is undefined for negative char values.
  auto eq = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  if (eq(full, f->name) || eq(base, f->name)) {
    Dl_info di{};
    // One loadable segment that dladdr can place is enough, since it reports the base of the whole
    // object. This keeps the handle equal to the one BaseOf gives.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      if (info->dlpi_phdr[i].p_type == PT_LOAD) {
        void* addr = reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        if (dladdr(addr, &di)) {
          f->found = static_cast<HMODULE>(di.dli_fbase);
          return 1;
        }
      }
    }
  }
  return 0;
}
}  // namespace

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) {
    // Worked out once, on first use; the executable's base does not change while the process runs.
    static HMODULE exe = [] {
      HMODULE h = nullptr;
      dl_iterate_phdr(
          [](struct dl_phdr_info* info, size_t, void* data) -> int {
            // The first entry is the executable.
            for (int i = 0; i < info->dlpi_phnum; ++i) {
              if (info->dlpi_phdr[i].p_type == PT_LOAD) {
                Dl_info di{};
                void* addr = reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                if (dladdr(addr, &di)) *static_cast<HMODULE*>(data) = static_cast<HMODULE>(di.dli_fbase);
                break;
              }
            }
            return 1;
          },
          &h);
      return h;
    }();
    return exe;
  }
  // Takes no reference, so the handle is good only while something else keeps the module loaded.
  FindByName f{ToPath(name)};
  dl_iterate_phdr(&FindCallback, &f);
  if (!f.found) SetLastError(ERROR_MOD_NOT_FOUND);
  return f.found;
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
  if (!module) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
                ? qel_platform::ModuleFromAddress(reinterpret_cast<const void*>(nameOrAddress))
                : GetModuleHandleW(nameOrAddress);
  if (!*module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // As on Windows: a reference is taken unless asked not to; a pinned module
  // stays mapped until the process ends. The program itself needs neither.
  if ((flags & (GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) !=
          GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT &&
      *module != GetModuleHandleW(nullptr)) {
    // Of the two lowest flag bits, only the value 2 skips this step: 0 takes a reference, and 1 or
    // 3 pins, so PIN wins when both are set.
    Dl_info info{};
    if (dladdr(*module, &info) && info.dli_fname) {
      const int pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) ? RTLD_NODELETE : 0;
      ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | pin);
    }
  }
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path;
  if (!module || module == GetModuleHandleW(nullptr)) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink adds no terminator, so the length it returns decides where the path ends.
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  } else {
    Dl_info info{};
    if (dladdr(module, &info) && info.dli_fname) {
      char real[4096];
      // Symbolic links are resolved where possible; otherwise the loader's own name for the file
      // is used.
      path = ::realpath(info.dli_fname, real) ? real : info.dli_fname;
    }
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // The first call measures and the second converts. The explicit length leaves the terminator out
  // of n, so w.size() counts only the path's UTF-16 units.
  int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), w.data(), n);
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path of exactly size units is cut too, as the terminator needs a place. With size 4,
  // "/usr/bin" becomes "/us" plus a zero and the result is 4.
  if (w.size() >= size) {
    std::copy_n(w.begin(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(w.begin(), w.end(), buffer);
  buffer[w.size()] = 0;
  // Clears an older error, so that a caller checking GetLastError for truncation is not misled.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(w.size());
}
