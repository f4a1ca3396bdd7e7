/*
 * Copies a Win32 resource into a byte vector, from a module already loaded or from a file mapped
 * just for the call. The module is settled first, then the address is split and each half becomes
 * a key, and the find, size, load, lock and copy steps run in that order. One atomic module handle
 * is shared by all callers and decides what an empty module name means.
 */
#include "core/runtime/ResourceLoader.h"

#include <atomic>

#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

namespace {

std::atomic<HMODULE> g_resourceModule{nullptr};

// A part of an address as the resource API takes it: a number travels in
// the pointer itself, a name as text.
struct ResourceKey {
  std::u16string text;
  WORD number = 0;
  bool isNumber = false;
  LPCWSTR get() const { return isNumber ? MAKEINTRESOURCEW(number) : text.c_str(); }
};

// Up to five digits with a value of at most 65535 become a number: "107" gives 107, while "70000"
// stays text. "#107" stays text too, and FindResourceW reads that form as a number itself. The
// length cap keeps `value` from overflowing.
ResourceKey KeyOf(const std::string& part) {
  ResourceKey k;
  bool digits = !part.empty() && part.size() <= 5;
  unsigned value = 0;
  for (char c : part) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (digits && value <= 0xFFFF) {
    k.isNumber = true;
    k.number = static_cast<WORD>(value);
  } else {
    k.text = Utf8ToWideString(part);
  }
  return k;
}

}  // namespace

HMODULE ResourceModule(HMODULE module, bool set) {
  if (set) {
    g_resourceModule.store(module);
    return module;
  }
  HMODULE m = g_resourceModule.load();
  return m ? m : GetThisModule();
}

std::size_t LoadModuleResource(std::vector<std::uint8_t>& out, const std::string& moduleName,
                               const std::string& address) {
  out.clear();
  HMODULE module = nullptr;
  bool loadedHere = false;
  if (moduleName.empty()) {
    module = ResourceModule(nullptr, false);
  } else {
    std::u16string name = Utf8ToWideString(moduleName);
    module = GetModuleHandleW(name.c_str());
    if (!module) {
      std::u16string path = name;
      if (IsRelativePath(name)) {
        std::u16string self, folder;
        GetKnownFolder(kFolderModulePath, self, false);
        GetParentFolder(self, folder);
        PathAppend(folder, path, name);
      }
      // Mapping as a data file runs no entry point. Only a handle opened here is freed later,
      // because GetModuleHandleW adds no reference.
      module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
      loadedHere = module != nullptr;
    }
  }
  if (!module) return 0;

  std::string typePart = address, idPart;
  if (size_t comma = address.find(','); comma != std::string::npos) {
    typePart = address.substr(0, comma);
    idPart = address.substr(comma + 1);
  }
  ResourceKey type = KeyOf(typePart), id = KeyOf(idPart);
  if (HRSRC found = FindResourceW(module, id.get(), type.get())) {
    DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = size ? LoadResource(module, found) : nullptr;
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (bytes) {
      const auto* p = static_cast<const std::uint8_t*>(bytes);
      // The bytes lie inside the module's mapping, so they must be copied before FreeLibrary.
      out.assign(p, p + size);
    }
  }
  if (loadedHere) FreeLibrary(module);
  return out.size();
}

}  // namespace Tessaron::QELDesktopSDK
