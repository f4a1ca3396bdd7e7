#pragma once

// Test-only configuration of the process and security stand-ins: the
// process's service identity, the terminal-services and logon sessions of
// the machine, failing calls, and processes that refuse to be opened.

#include <string>
#include <vector>

#include "platform/win32/security.h"

namespace qeltest::platform {

enum class ServiceIdentity { None, LocalSystem, LocalService };
void SetServiceIdentity(ServiceIdentity identity);

struct TerminalSession {
  DWORD id = 0;
  WTS_CONNECTSTATE_CLASS state = WTSActive;
  std::u16string name = u"Console";
};
struct LogonSession {
  DWORD terminalSession = 0;
  ULONG logonType = Interactive;
  std::u16string logonServer;
  std::string account;  // a local account name (getpwnam)
};
// The defaults: session 0 "Services" (disconnected) and session 1 "Console"
// (active) with one interactive logon of this process's own account.
void SetTerminalSessions(std::vector<TerminalSession> sessions);
void SetLogonSessions(std::vector<LogonSession> sessions);

enum class SecurityCall {
  WTSOpenServer,
  WTSEnumerateSessions,
  LsaEnumerateLogonSessions,
  LsaGetLogonSessionData,
  WTSQueryUserToken,
  DuplicateTokenEx,
  ImpersonateLoggedOnUser,
  CreateEnvironmentBlock,
  CreateProcessAsUser,
};
// The call fails with `error` (an NTSTATUS for the Lsa calls) after it has
// succeeded `succeedFirst` times.
void FailSecurityCall(SecurityCall call, DWORD error, int succeedFirst = 0);

// OpenProcess of `pid` with any of `rights` fails with access denied.
void DenyProcessAccess(DWORD pid, DWORD rights);

// Whether the calling thread impersonates a token.
bool IsImpersonating();

// Back to the defaults: no service identity, default sessions, no failures,
// no refused processes.
void ResetSecurity();

}  // namespace qeltest::platform
