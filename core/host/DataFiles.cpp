/*
 * Hands out the process-wide access to the kit's data files: the built-in reader of UTF-8 text,
 * unless another implementation has been installed in its place.
 */
#include "core/host/DataFiles.h"

#include "core/host/ServiceSlot.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class SdkDataFiles : public IDataFiles {
 public:
  std::string DataFolder() override {
    std::u16string folder;
    if (!GetSdkDataFolder(folder)) return {};
    return WideToUtf8String(folder);
  }
  bool ReadTextFile(const std::string& path, std::string& text) override {
    return ReadTextFileUtf8(Utf8ToWideString(path), text);
  }
};

// Constant initialisation makes the slot usable even from other files' static constructors.
constinit ServiceSlot<IDataFiles, SdkDataFiles> g_slot;  // its own made on first use

}  // namespace

IDataFiles& GetDataFiles() { return g_slot.Get(); }
IDataFiles* InstallDataFiles(IDataFiles* files) { return g_slot.Install(files); }

}  // namespace Tessaron::QELDesktopSDK
