#pragma once

#include <string>

#include "core/runtime/Logger.h"
#include "core/runtime/StdMutex.h"
#include "platform/win32/types.h"

namespace Tessaron::QELDesktopSDK {

// The log file: created anew (UTF-8 with its mark) by the first line
// written at an enabled level, flushed after every line. "qelpid" in the temporary
// folder gives each process its own file.
class LogTargetFile : public LogTarget {
 public:
  explicit LogTargetFile(const std::u16string& path);
  ~LogTargetFile() override;

  // <data folder>/Log/QelSdkUI.log
  static std::u16string DefaultPath();

  // 0, or 1 when creating the file threw.
  int Open(const std::u16string& path);
  void Write(const std::string& text) override;
  void Close() override;
  bool CloseFile(bool clearPath);

  std::u16string GetPath() const;
  bool IsOpen() const;

 private:
  int OpenLocked(const std::u16string& path);
  bool CreateLocked();

  std::u16string path_;
  HANDLE file_ = nullptr;
  bool pidSuffix_ = false;
  mutable StdMutex lock_;
};

}  // namespace Tessaron::QELDesktopSDK
