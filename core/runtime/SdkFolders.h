#pragma once

#include <string>

#include "platform/win32/types.h"

namespace Tessaron::QELDesktopSDK {

// Known-folder kinds of GetKnownFolder.
enum KnownFolderKind : int {
  kFolderLocalAppData = 0,
  kFolderRoamingAppData = 1,
  kFolderProgramData = 2,
  kFolderHostExePath = 3,
  kFolderModulePath = 4,
  kFolderModulePath2 = 5,
  kFolderHostExePath2 = 6,
  kFolderHostExeFolder = 7,
  kFolderHostExeFolder2 = 8,
  kFolderCommonProgramFiles = 9,
};

bool GetKnownFolder(int kind, std::u16string& out, bool create);
// The module (this library, or the program it is linked into) holding this code.
HMODULE GetThisModule();
bool GetTempFolder(std::u16string& out);

// The kit's data folder (<roaming or ProgramData>/Tessaron/QELSDK), chosen
// once per process; a subpath is joined to it. The folder is not created.
bool GetSdkDataFolder(std::u16string& out, const char16_t* subpath = nullptr);
bool GetAlternateConsentFolder(std::u16string& out);
bool GetCommonSdkBinFolder(std::u16string& out);
bool GetCommonLumarisBinFolder(std::u16string& out);
bool UseMachineDataFolder();
bool IsFolderWritable(const std::u16string& path);

// The choice behind GetSdkDataFolder, without the cache.
void ChooseSdkDataFolders(bool useMachineFolder, std::u16string& dataFolder, std::u16string& alternateFolder);
// Forgets the cached choice so the next call chooses again (tests).
void ResetSdkDataFolderCache();

}  // namespace Tessaron::QELDesktopSDK
