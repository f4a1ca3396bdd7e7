/*
 * Builds quoted command lines, starts processes from them, and waits for or ends processes by id.
 * A launch from a service account, or one limited to the user, first looks up the logged-on
 * sessions, then tries each with that user's token until one start succeeds; other launches go
 * straight to CreateProcessW. A start returns the process id, or 0 on failure. With
 * kLaunchInheritHandles the process handle goes to ProcessManager, and waiting and terminating
 * prefer that handle to opening the id, dropping it once the process is seen to have ended.
 */
#include "core/runtime/ProcessLauncher.h"

#include <algorithm>
#include <map>

#include "core/runtime/Logger.h"
#include "core/runtime/ProcessManager.h"
#include "core/runtime/QELString.h"
#include "core/runtime/StringUtils.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// An empty argument needs quotes too, or it would vanish from the command line.
bool NeedsQuotes(const std::u16string& a) {
  return a.empty() || a.find_first_of(u" \t\n\v\"") != std::u16string::npos;
}

// The standard Windows quoting: backslashes are doubled only where they
// precede a quote (an embedded one or the closing one).
std::u16string QuoteArgument(const std::u16string& a, char16_t q) {
  std::u16string out(1, q);
  size_t backslashes = 0;
  for (char16_t c : a) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == q) {
      // One backslash before an embedded quote becomes 1 * 2 + 1 = 3: two stand for the original
      // and the third escapes the quote.
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // An argument ending in one backslash gets two here, so that the closing quote is not read as an
  // escaped one.
  out.append(backslashes * 2, u'\\');
  out.push_back(q);
  return out;
}

std::u16string CommandLineOf(const std::u16string& exe, const std::vector<std::u16string>& args) {
  std::vector<std::u16string> all;
  all.reserve(args.size() + 1);
  all.push_back(exe);
  all.insert(all.end(), args.begin(), args.end());
  std::u16string line;
  JoinCommandLine(line, all, u" ", u"\"");
  return line;
}

// Takes over both handles in pi, so the caller must not use or close them afterwards; the process
// id stays valid to return.
void KeepOrClose(const PROCESS_INFORMATION& pi, LaunchFlags flags) {
  if (flags & kLaunchInheritHandles) ProcessManager::GetInstance()->SetProcessHandle(pi.dwProcessId, pi.hProcess);
  else CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

}  // namespace

// The arguments a.exe, b c and an empty one, joined with a space and a double quote, give a.exe "b
// c" "". A quote that is not exactly one character long turns quoting off. The result refers to
// out, not to a copy.
const std::u16string& JoinCommandLine(std::u16string& out, const std::vector<std::u16string>& arguments,
                                      const std::u16string& separator, const std::u16string& quote) {
  out.clear();
  bool first = true;
  for (const auto& a : arguments) {
    if (!first) out += separator;
    first = false;
    if (quote.size() == 1 && NeedsQuotes(a)) out += QuoteArgument(a, quote[0]);
    else out += a;
  }
  return out;
}

std::int64_t LaunchProcess(const std::u16string& exe, const std::vector<std::u16string>& args, LaunchFlags flags) {
  // A service account falls back to a direct start when no session took the process; with
  // kLaunchAsUserOnly the 0 is returned instead.
  if ((flags & kLaunchAsUserOnly) || IsLocalSystemOrService()) {
    std::int64_t pid = RunAsActiveUser(exe, args, flags);
    if (pid != 0 || (flags & kLaunchAsUserOnly)) return pid;
  }
  std::u16string line = CommandLineOf(exe, args);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  const bool inherit = (flags & kLaunchInheritHandles) != 0;
  // Passing standard handles works only with handle inheritance. A child with a new console is
  // left to use that console's own.
  if (inherit && !(flags & kLaunchNewConsole)) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  DWORD creation = (flags & kLaunchNewConsole) ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW;
  if (flags & kLaunchNewProcessGroup) creation |= CREATE_NEW_PROCESS_GROUP;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, creation, nullptr, nullptr, &si,
                      &pi))
    return 0;
  KeepOrClose(pi, flags);
  return pi.dwProcessId;
}

std::int64_t LaunchProcessUtf8(const std::string& exe, const std::vector<std::string>& args, LaunchFlags flags) {
  std::vector<std::u16string> wide;
  wide.reserve(args.size());
  for (const auto& a : args) wide.push_back(Utf8ToWideString(a));
  return LaunchProcess(Utf8ToWideString(exe), wide, flags);
}

// Adds to sessions the ids that both have a usable terminal state and belong to an interactive or
// remote interactive logon, ordered by state. Returns 0 on success; ids already added stay in the
// list when a later step fails.
DWORD WindowsImpersonatorAgent_GetActiveLogonUser(std::vector<DWORD>& sessions) {
  char16_t localHost[] = u"localhost";
  HANDLE server = WTSOpenServerW(localHost);
  if (!server) {
    DWORD e = GetLastError();
    QEL_LOG_ERROR("WindowsImpersonatorAgent_GetActiveLogonUser: WTSOpenServer failed %s", FormatErrorText(e).c_str());
    return e;
  }
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(server, 0, 1, &info, &count)) {
    DWORD e = GetLastError();
    QEL_LOG_ERROR("WindowsImpersonatorAgent_GetActiveLogonUser: WTSEnumerateSessions failed %s", FormatErrorText(e).c_str());
    WTSCloseServer(server);
    return e;
  }
  std::map<DWORD, int> kept;  // terminal session -> connection state
  for (DWORD i = 0; i < count; ++i) {
    WTS_CONNECTSTATE_CLASS s = info[i].State;
    if (s == WTSActive || s == WTSConnected || s == WTSDisconnected) kept[info[i].SessionId] = s;
  }
  WTSFreeMemory(info);

  ULONG logonCount = 0;
  PLUID logons = nullptr;
  NTSTATUS status = LsaEnumerateLogonSessions(&logonCount, &logons);
  if (status != STATUS_SUCCESS) {
    DWORD e = GetLastError();
    QEL_LOG_ERROR("WindowsImpersonatorAgent_GetActiveLogonUser: LsaEnumerateLogonSessions failed %s",
                  FormatErrorText(e).c_str());
    WTSCloseServer(server);
    return e;
  }
  auto stateOf = [&](DWORD id) {
    auto it = kept.find(id);
    // An id the caller had put in the list may be unknown here and then ranks as active.
    return it == kept.end() ? static_cast<int>(WTSActive) : it->second;
  };
  auto take = [&](DWORD id) {
    if (std::find(sessions.begin(), sessions.end(), id) != sessions.end()) return;
    int st = stateOf(id);
    // Inserts before the first session with a higher state value, so active (0) comes before
    // connected (1) and disconnected (4), and equals keep the order found. Taking a connected
    // session into an active and a disconnected one puts it between them.
    auto pos = std::find_if(sessions.begin(), sessions.end(), [&](DWORD other) { return stateOf(other) > st; });
    sessions.insert(pos, id);
  };
  DWORD result = 0;
  // The first pass accepts only logons that name a logon server. The second drops that condition
  // and runs only if the first found no session and sessions is still empty.
  for (int pass = 1; pass <= 2; ++pass) {
    bool took = false;
    for (ULONG i = 0; i < logonCount; ++i) {
      PSECURITY_LOGON_SESSION_DATA data = nullptr;
      NTSTATUS s = LsaGetLogonSessionData(&logons[i], &data);
      if (s != STATUS_SUCCESS) {
        QEL_LOG_ERROR("WindowsImpersonatorAgent_GetActiveLogonUser: LsaGetLogonSessionData failed %s",
                      FormatErrorText(LsaNtStatusToWinError(s)).c_str());
        result = static_cast<DWORD>(s);
        break;
      }
      bool typeOk = data->LogonType == Interactive || data->LogonType == RemoteInteractive;
      bool serverOk = pass == 2 || (data->LogonServer.Buffer && data->LogonServer.Length > 0);
      if (kept.count(data->Session) && typeOk && serverOk) {
        take(data->Session);
        took = true;
      }
      LsaFreeReturnBuffer(data);
    }
    if (result != 0 || took || !sessions.empty() || pass == 2) break;
    QEL_LOG_DEBUG(
        "WindowsImpersonatorAgent_GetActiveLogonUser: Logon server is empty for all sessions, retry with skipping "
        "checking it.");
  }
  LsaFreeReturnBuffer(logons);
  WTSCloseServer(server);
  return result;
}

std::int64_t WindowsImpersonatorAgent_RunAsUser(DWORD sessionId, const std::u16string& exe,
                                                const std::vector<std::u16string>& args, LaunchFlags flags,
                                                const LaunchStdHandles* std) {
  HANDLE queried = nullptr;
  if (!WTSQueryUserToken(sessionId, &queried)) {
    QEL_LOG_ERROR("WindowsImpersonatorAgent_RunAsUser: WTSQueryUserToken failed %s", FormatErrorText(GetLastError()).c_str());
    return 0;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  HANDLE token = nullptr;
  BOOL dup = DuplicateTokenEx(queried, TOKEN_ALL_ACCESS, &sa, SecurityIdentification, TokenPrimary, &token);
  // Saved at once, because CloseHandle may change the last error.
  DWORD dupError = GetLastError();
  CloseHandle(queried);
  if (!dup) {
    QEL_LOG_ERROR("WindowsImpersonatorAgent_RunAsUser: DuplicateTokenEx failed %s", FormatErrorText(dupError).c_str());
    return 0;
  }
  // From here the thread acts as the user until RevertToSelf. A return added in between would
  // leave the thread impersonating.
  if (!ImpersonateLoggedOnUser(token)) {
    QEL_LOG_ERROR("WindowsImpersonatorAgent_RunAsUser: ImpersonateLoggedOnUser failed %s",
                  FormatErrorText(GetLastError()).c_str());
    CloseHandle(token);
    return 0;
  }
  std::int64_t pid = WindowsImpersonatorAgent_RunAsUserInternal(token, exe, args, flags, std);
  CloseHandle(token);
  RevertToSelf();
  return pid;
}

std::int64_t WindowsImpersonatorAgent_RunAsUserInternal(HANDLE token, const std::u16string& exe,
                                                        const std::vector<std::u16string>& args, LaunchFlags flags,
                                                        const LaunchStdHandles* std) {
  std::u16string line = CommandLineOf(exe, args);
  LPVOID env = nullptr;
  if (!CreateEnvironmentBlock(&env, token, FALSE)) {
    QEL_LOG_ERROR("WindowsImpersonatorAgent_RunAsUserInternal: CreateEnvironmentBlock failed %s",
                  FormatErrorText(GetLastError()).c_str());
    return 0;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  // These handles reach the child only if they are inheritable and flags has
  // kLaunchInheritHandles.
  if (std) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = std->input;
    si.hStdOutput = std->output;
    si.hStdError = std->error;
  }
  PROCESS_INFORMATION pi{};
  DWORD creation = CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS |
                   ((flags & kLaunchNewConsole) ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW);
  if (flags & kLaunchNewProcessGroup) creation |= CREATE_NEW_PROCESS_GROUP;
  std::u16string launched = line;  // the call may write into its copy
  if (!CreateProcessAsUserW(token, nullptr, launched.data(), &sa, &sa, (flags & kLaunchInheritHandles) ? TRUE : FALSE,
                            creation, env, nullptr, &si, &pi)) {
    // Read before the environment block is destroyed, which could overwrite it.
    DWORD e = GetLastError();
    DestroyEnvironmentBlock(env);
    QEL_LOG_ERROR("WindowsImpersonatorAgent_RunAsUserInternal: CreateProcessAsUser failed %s\r\n%s",
                  FormatErrorText(e).c_str(), WideToUtf8String(line).c_str());
    return 0;
  }
  KeepOrClose(pi, flags);
  DestroyEnvironmentBlock(env);
  return pi.dwProcessId;
}

std::int64_t RunAsActiveUser(const std::u16string& exe, const std::vector<std::u16string>& args, LaunchFlags flags,
                             const LaunchStdHandles* std) {
  std::vector<DWORD> sessions;
  WindowsImpersonatorAgent_GetActiveLogonUser(sessions);
  // The list starts with active sessions, so a disconnected one is used only when those before it
  // failed. The lookup's result is not checked, since the list may hold sessions even after an
  // error.
  for (DWORD s : sessions) {
    std::int64_t pid = WindowsImpersonatorAgent_RunAsUser(s, exe, args, flags, std);
    if (pid != 0) return pid;
  }
  return 0;
}

HANDLE OpenProcessWithFallback(DWORD access, std::int64_t pid) {
  // Rejects ids that would change in the cast to 32 bits: 4294967300 would become 4 and name
  // another process. The last error is set because WaitForProcess reads it.
  if (pid < 1 || pid > 0xFFFFFFFFll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD id = static_cast<DWORD>(pid);
  HANDLE h = OpenProcess(access, FALSE, id);
  if (h || GetLastError() != ERROR_ACCESS_DENIED || !(access & PROCESS_QUERY_INFORMATION)) return h;
  // Limited query access is granted in more cases and is still enough to read an exit code. Only a
  // denied open is retried, and the last try also gives up PROCESS_VM_READ, so a caller may get
  // less access than it asked for.
  access = (access & ~static_cast<DWORD>(PROCESS_QUERY_INFORMATION)) | PROCESS_QUERY_LIMITED_INFORMATION;
  h = OpenProcess(access, FALSE, id);
  if (h || GetLastError() != ERROR_ACCESS_DENIED || !(access & PROCESS_VM_READ)) return h;
  return OpenProcess(access & ~static_cast<DWORD>(PROCESS_VM_READ), FALSE, id);
}

namespace {

// A handle of our own for `pid`: a duplicate of the kept one when the
// manager holds it (`kept` set), else one opened by id.
HANDLE AcquireHandle(std::int64_t pid, DWORD access, HANDLE& kept) {
  // The caller closes the returned handle, but must not close kept, which belongs to the manager
  // and serves only to name the entry to forget.
  kept = nullptr;
  if (ProcessManager* pm = ProcessManager::GetInstance(kGetOnly)) {
    if (HANDLE dup = pm->DuplicateProcessHandle(pid, &kept)) return dup;
  }
  return OpenProcessWithFallback(access, pid);
}

}  // namespace

// True means still running when the time ran out. False means ended, but also an id below 1 or a
// process that could not be opened; exitCode then stays 0xFFFFFFFF.
bool WaitForProcess(std::int64_t pid, DWORD* exitCode, DWORD timeoutMs) {
  if (pid < 1) return false;
  if (exitCode) *exitCode = 0xFFFFFFFF;
  HANDLE kept = nullptr;
  HANDLE h = AcquireHandle(pid, SYNCHRONIZE | PROCESS_QUERY_INFORMATION, kept);
  // A denied open shows that the process exists, so it counts as running, without waiting.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  if (WaitForSingleObject(h, timeoutMs) == static_cast<DWORD>(WAIT_TIMEOUT)) {
    CloseHandle(h);
    return true;
  }
  DWORD code = 0xFFFFFFFF;
  if (GetExitCodeProcess(h, &code) && exitCode) *exitCode = code;
  // A non-null kept means AcquireHandle found a manager, so the pointer is used without a check.
  if (kept) ProcessManager::GetInstance(kGetOnly)->ForgetProcessHandle(pid, kept);
  CloseHandle(h);
  return false;
}

bool WaitForProcessExit(std::int64_t pid, DWORD timeoutMs, DWORD* exitCode) {
  // An id that no longer exists counts as exited, since WaitForProcess returns false for it.
  return !WaitForProcess(pid, exitCode, timeoutMs);
}

bool TerminateProcessById(std::int64_t pid, DWORD waitMs) {
  if (pid < 1) return false;
  // The kept handle names the launched process even if its id was reused.
  HANDLE kept = nullptr;
  HANDLE h = AcquireHandle(pid, PROCESS_TERMINATE | SYNCHRONIZE, kept);
  if (!h) return false;
  bool ok = TerminateProcess(h, 1) != FALSE;
  // With a wait, the result tells whether the process ended in time. With waitMs 0 it tells only
  // whether termination was requested, and the manager keeps its handle, so a later WaitForProcess
  // can still fetch the exit code.
  if (ok && waitMs != 0) {
    bool ended = WaitForSingleObject(h, waitMs) != static_cast<DWORD>(WAIT_TIMEOUT);
    if (ended && kept) ProcessManager::GetInstance(kGetOnly)->ForgetProcessHandle(pid, kept);
    CloseHandle(h);
    return ended;
  }
  CloseHandle(h);
  return ok;
}

}  // namespace Tessaron::QELDesktopSDK
