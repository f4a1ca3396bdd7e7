#pragma once

#include <map>
#include <string>

#include "platform/win32/module.h"

namespace Tessaron::QELDesktopSDK {

// One loaded library and the exports resolved from it so far.
class LibraryCFunctionCaller {
 public:
  LibraryCFunctionCaller() = default;
  ~LibraryCFunctionCaller();
  LibraryCFunctionCaller(const LibraryCFunctionCaller&) = delete;
  LibraryCFunctionCaller& operator=(const LibraryCFunctionCaller&) = delete;

  // 0 when loaded (or already loaded from that path), 1 on failure. A
  // relative path is taken from the folder of this library's module.
  int Load(const std::string& utf8Path);
  void* GetFunction(const std::string& name);
  void Unload();
  bool IsLoaded() const { return module_ != nullptr; }
  const std::u16string& GetPath() const { return path_; }

 private:
  std::u16string path_;
  HMODULE module_ = nullptr;
  std::map<std::string, void*> functions_;
};

}  // namespace Tessaron::QELDesktopSDK
