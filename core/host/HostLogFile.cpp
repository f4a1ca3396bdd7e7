#include "core/host/HostLogFile.h"

#include "core/host/HostServiceSlot.h"
#include "core/runtime/LogTargetFile.h"
#include "core/runtime/ModuleGlobals.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class DataFolderLogFile : public IHostLogFile {
 public:
  LogTarget* CreateLogFileTarget() override { return new LogTargetFile(LogTargetFile::DefaultPath()); }
  void ReleaseLogFileTarget(LogTarget* target) override { delete target; }
};

HostServiceSlot<IHostLogFile> g_slot(ModuleGlobal(new DataFolderLogFile()));  // never destroyed, as the settings

}  // namespace

IHostLogFile& GetHostLogFile() { return g_slot.Get(); }
IHostLogFile* InstallHostLogFile(IHostLogFile* logFile) { return g_slot.Install(logFile); }

}  // namespace Tessaron::QELDesktopSDK
