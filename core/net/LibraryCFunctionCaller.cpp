/*
 * Loads one library at a time and finds its exports by name, remembering the addresses found.
 * Those addresses hold only while the library stays loaded, so Unload drops them together with the
 * handle, and Load unloads the old library before it takes a new one.
 */
#include "core/net/LibraryCFunctionCaller.h"

#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ReturnCodes.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

LibraryCFunctionCaller::~LibraryCFunctionCaller() { Unload(); }

int LibraryCFunctionCaller::Load(const std::string& utf8Path) {
  std::u16string path = Utf8ToWideString(utf8Path);
  if (IsRelativePath(path)) {
    std::u16string modulePath, folder;
    GetKnownFolder(kFolderModulePath, modulePath, false);
    GetParentFolder(modulePath, folder);
    PathAppend(folder, path, Utf8ToWideString(utf8Path));
  }
  // Compared after the path is resolved, so the relative and the full form of one path count as
  // the same library. After a failed load module_ is null, so the same path is tried again.
  if (module_ != nullptr && path == path_) return kRcSuccess;
  Unload();
  path_ = path;
  // path_ keeps its value when this fails: GetPath then names the path last tried, and IsLoaded
  // tells the outcome.
  module_ = LoadLibraryW(path_.c_str());
  std::string shown = WideToUtf8String(path_);
  if (module_) {
    QEL_LOG_DEBUG("LibraryCFunctionCaller: %s load QEL SDK library from %s. %s", "Successfully", shown.c_str(), "");
    return kRcSuccess;
  }
  std::string error = FormatErrorText(0xFFFFFFFF);
  QEL_LOG_ERROR("LibraryCFunctionCaller: %s load QEL SDK library from %s. %s", "Failed to", shown.c_str(),
                error.c_str());
  return kRcLoadFailed;
}

void* LibraryCFunctionCaller::GetFunction(const std::string& name) {
  auto it = functions_.find(name);
  if (it != functions_.end()) return it->second;
  void* fn = module_ ? reinterpret_cast<void*>(GetProcAddress(module_, name.c_str())) : nullptr;
  if (fn) {
    // Only hits are stored; a missing name is looked up and logged again on each call.
    functions_[name] = fn;
  } else {
    QEL_LOG_ERROR("LibraryCFunctionCaller: %s not found", name.c_str());
  }
  return fn;
}

void LibraryCFunctionCaller::Unload() {
  if (module_) {
    QEL_LOG_DEBUG("LibraryCFunctionCaller: Unloading %p %s", static_cast<void*>(module_),
                  WideToUtf8String(path_).c_str());
    FreeLibrary(module_);
  }
  module_ = nullptr;
  path_.clear();
  functions_.clear();
}

}  // namespace Tessaron::QELDesktopSDK
