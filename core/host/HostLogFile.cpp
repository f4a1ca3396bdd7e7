/*
 * Makes and frees the log file target for the host side. GetHostLogFile answers with the service
 * in the slot, by default one that opens a LogTargetFile on its default path. A target goes back
 * to the service that made it.
 */
#include "core/host/HostLogFile.h"

#include "core/host/ServiceSlot.h"
#include "core/runtime/LogTargetFile.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class DataFolderLogFile : public IHostLogFile {
 public:
  LogTarget* CreateLogFileTarget() override { return new LogTargetFile(LogTargetFile::DefaultPath()); }
  void ReleaseLogFileTarget(LogTarget* target) override { delete target; }
};

constinit ServiceSlot<IHostLogFile, DataFolderLogFile> g_slot;  // its own made on first use

}  // namespace

IHostLogFile& GetHostLogFile() { return g_slot.Get(); }
IHostLogFile* InstallHostLogFile(IHostLogFile* logFile) { return g_slot.Install(logFile); }

}  // namespace Tessaron::QELDesktopSDK
