#pragma once

#include <string>

namespace Tessaron::QELDesktopSDK {

// Files of the kit's data folder. Any thread.
class IDataFiles {
 public:
  virtual ~IDataFiles() = default;
  // The folder, "" when unknown.
  virtual std::string DataFolder() = 0;
  // The whole file as UTF-8 text; false when it cannot be read.
  virtual bool ReadTextFile(const std::string& path, std::string& text) = 0;
};

IDataFiles& GetDataFiles();
// Not owned; null puts the library's own back. Returns the one installed before.
IDataFiles* InstallDataFiles(IDataFiles* files);

}  // namespace Tessaron::QELDesktopSDK
