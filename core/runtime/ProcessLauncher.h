#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

using LaunchFlags = std::uint32_t;
// Show a new console window; without it the child gets no window.
inline constexpr LaunchFlags kLaunchNewConsole = 1;
// Inherit handles and keep the process handle in the ProcessManager; a
// direct launch without a console also hands over this process's
// standard handles.
inline constexpr LaunchFlags kLaunchInheritHandles = 2;
// Start only as the interactive user, never directly.
inline constexpr LaunchFlags kLaunchAsUserOnly = 8;
// The child leads a process group of its own (CREATE_NEW_PROCESS_GROUP), so
// a ProcessJob can hold it together with what it starts.
inline constexpr LaunchFlags kLaunchNewProcessGroup = 16;

// Standard handles for a child started in a user's session; null members
// give the child none.
struct LaunchStdHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// Process ids are 0 for none; every operation refuses ids below 1.
std::int64_t LaunchProcess(const std::u16string& exe, const std::vector<std::u16string>& args, LaunchFlags flags);
std::int64_t LaunchProcessUtf8(const std::string& exe, const std::vector<std::string>& args, LaunchFlags flags);

// Joins arguments into one command line. With the quote '"' each argument
// is quoted by the Windows rules (empty ones, white space, quotes, trailing
// backslashes), so the child's parser gives back exactly the same list.
const std::u16string& JoinCommandLine(std::u16string& out, const std::vector<std::u16string>& arguments,
                                      const std::u16string& separator, const std::u16string& quote);

DWORD WindowsImpersonatorAgent_GetActiveLogonUser(std::vector<DWORD>& sessions);
// With `std`, the child gets those standard handles (inherited; the flag
// kLaunchInheritHandles must be set).
std::int64_t WindowsImpersonatorAgent_RunAsUser(DWORD sessionId, const std::u16string& exe,
                                                const std::vector<std::u16string>& args, LaunchFlags flags,
                                                const LaunchStdHandles* std = nullptr);
std::int64_t WindowsImpersonatorAgent_RunAsUserInternal(HANDLE token, const std::u16string& exe,
                                                        const std::vector<std::u16string>& args, LaunchFlags flags,
                                                        const LaunchStdHandles* std = nullptr);
std::int64_t RunAsActiveUser(const std::u16string& exe, const std::vector<std::u16string>& args, LaunchFlags flags,
                             const LaunchStdHandles* std = nullptr);

HANDLE OpenProcessWithFallback(DWORD access, std::int64_t pid);
// True while the process still runs (also for one that exists but cannot
// be opened for lack of rights).
bool WaitForProcess(std::int64_t pid, DWORD* exitCode, DWORD timeoutMs);
bool WaitForProcessExit(std::int64_t pid, DWORD timeoutMs, DWORD* exitCode);
bool TerminateProcessById(std::int64_t pid, DWORD waitMs);

}  // namespace Tessaron::QELDesktopSDK
