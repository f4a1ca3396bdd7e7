#pragma once

// Shared between the process and security stand-ins.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/win32/process.h"

namespace qel_platform {

// The account a child runs as when it is not this process's own.
struct SpawnUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// CreateProcessW with an optional account to switch to in the child.
BOOL CreateProcessImpl(LPCWSTR applicationName, LPWSTR commandLine, BOOL inheritHandles, DWORD creationFlags,
                       LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                       LPPROCESS_INFORMATION info, const SpawnUser* user);

std::string WideToUtf8(const char16_t* s, size_t n, bool* ok = nullptr);

// Test configuration: rights refused to OpenProcess for a process id.
DWORD DeniedProcessRights(DWORD pid);

}  // namespace qel_platform
