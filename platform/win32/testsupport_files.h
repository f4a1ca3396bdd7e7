#pragma once
// Test-only: points the known folders, the temporary folder and the named
// mutex folder at a test root, and simulates folders that refuse writes.
#include <string>

namespace qeltest::platform {

// <root>/LocalAppData, <root>/RoamingAppData, <root>/ProgramData,
// <root>/CommonProgramFiles, <root>/Temp; the folders are created. An empty
// root restores the defaults.
void SetFolderRoot(const std::string& root);
// One folder at a time: "LocalAppData", "RoamingAppData", "ProgramData",
// "CommonProgramFiles", "Temp". An empty path restores that folder's default.
void SetKnownFolder(const std::string& which, const std::string& path);
// Creating files or folders at or below `path` fails with ERROR_ACCESS_DENIED
// (as a folder without write permission does, even for root). Empty clears.
void DenyWritesUnder(const std::string& path);
void ClearDeniedWrites();
// Where named mutexes keep their lock files (also $QEL_NAMED_MUTEX_DIR).
void SetNamedMutexFolder(const std::string& path);

// Restores every default when it goes out of scope.
class ScopedFolderRoot {
 public:
  explicit ScopedFolderRoot(const std::string& root) { SetFolderRoot(root); }
  ~ScopedFolderRoot() {
    SetFolderRoot("");
    ClearDeniedWrites();
  }
  ScopedFolderRoot(const ScopedFolderRoot&) = delete;
  ScopedFolderRoot& operator=(const ScopedFolderRoot&) = delete;
};

}  // namespace qeltest::platform
