/*
 * Emulates Windows tokens, service identity, terminal and logon sessions, environment blocks and
 * security descriptors on top of Unix accounts. Answers come from one mutex-guarded configuration
 * that tests set through the qeltest::platform functions, which can also make chosen calls fail.
 * The usual path is WTSQueryUserToken, which turns a logon session into an impersonation token,
 * then DuplicateTokenEx to get a primary one, then CreateEnvironmentBlock and
 * CreateProcessAsUserW. Impersonation is kept per thread, outside that configuration. Returned
 * blocks are single allocations, each with its matching release function.
 */
#include "platform/win32/security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/files.h"
#include "platform/win32/kernel_object.h"
#include "platform/win32/process_internal.h"
#include "platform/win32/testsupport_process.h"
#include "platform/win32/text.h"

extern char** environ;

namespace qel_platform {

namespace {

using qeltest::platform::LogonSession;
using qeltest::platform::SecurityCall;
using qeltest::platform::ServiceIdentity;
using qeltest::platform::TerminalSession;

// A planned failure: the first succeedFirst calls pass and later ones fail with error. With
// succeedFirst = 2, calls 1 and 2 see counts 0 and 1 and pass; call 3 sees 2 and fails, as does
// each one after it.
struct Failure {
  DWORD error = 0;
  int succeedFirst = 0;
  int calls = 0;
};

std::string OwnAccount() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// State shared by all threads. Hold mutex for any access to the other members, and copy out what
// is needed before doing longer work.
struct Config {
  std::mutex mutex;
  ServiceIdentity identity = ServiceIdentity::None;
  std::vector<TerminalSession> terminals;
  std::vector<LogonSession> logons;
  std::map<SecurityCall, Failure> failures;
  std::map<DWORD, DWORD> denied;
  Config() { Defaults(); }
  // Takes no lock itself: ResetSecurity calls it with the mutex already held, and std::mutex can't
  // be locked twice by one thread.
  void Defaults() {
    identity = ServiceIdentity::None;
    terminals = {{0, WTSDisconnected, u"Services"}, {1, WTSActive, u"Console"}};
    logons = {{1, Interactive, u"LOCALHOST", OwnAccount()}};
    failures.clear();
    denied.clear();
  }
};
Config& Cfg() {
  // Allocated once and not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* c = new Config();
  return *c;
}

// True (and the error in `error`) when the configured failure is due.
bool Fails(SecurityCall call, DWORD& error) {
  Config& c = Cfg();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.failures.find(call);
  if (it == c.failures.end()) return false;
  if (it->second.calls++ < it->second.succeedFirst) return false;
  error = it->second.error;
  return true;
}

// What a PSID points to here. Only the first count entries of sub carry values; the rest stay
// zero.
struct SidData {
  BYTE authority[6];
  BYTE count;
  DWORD sub[8];
};

// The account behind a token handle. uid and gid serve launching, home and shell fill the
// environment block, and type decides whether CreateProcessAsUserW accepts the token.
class TokenObject : public KernelObject {
 public:
  std::string account;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  DWORD session = 0;
  TOKEN_TYPE type = TokenPrimary;
};

// Holds a shared reference, so the token object outlives its handle for as long as this thread
// impersonates it.
thread_local std::shared_ptr<TokenObject> t_impersonated;

class ServerObject : public KernelObject {};

// Gives null when the account is unknown or the lookup fails. The strings are copied into the
// token because pw points into buf, which ends with this call.
std::shared_ptr<TokenObject> TokenFor(const std::string& account, DWORD session) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(account.c_str(), &pw, buf, sizeof(buf), &found) != 0 || !found) return nullptr;
  auto t = std::make_shared<TokenObject>();
  t->account = account;
  t->uid = pw.pw_uid;
  t->gid = pw.pw_gid;
  t->home = pw.pw_dir ? pw.pw_dir : "/";
  t->shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
  t->session = session;
  return t;
}

// Matches only SIDs with the NT authority and exactly one sub-authority, so a longer SID that
// starts with the same number is refused.
bool IsWellKnown(const SidData* sid, DWORD rid) {
  static const BYTE nt[6] = SECURITY_NT_AUTHORITY;
  return sid && sid->count == 1 && std::memcmp(sid->authority, nt, 6) == 0 && sid->sub[0] == rid;
}

// Copies text into a block being filled and points an LSA string at it.
void PutLsaString(LSA_UNICODE_STRING& s, const std::u16string& text, char16_t*& cursor) {
  // The caller must have reserved text.size() + 1 characters at cursor. For "root", Length is 8
  // bytes, MaximumLength is 10, and cursor moves on 5 characters to where the next string goes.
  std::memcpy(cursor, text.data(), text.size() * sizeof(char16_t));
  cursor[text.size()] = 0;
  s.Buffer = cursor;
  s.Length = static_cast<WORD>(text.size() * sizeof(char16_t));
  s.MaximumLength = static_cast<WORD>(s.Length + sizeof(char16_t));
  cursor += text.size() + 1;
}

// The same, with the error set as the last error.
bool FailsNow(SecurityCall call) {
  DWORD error = 0;
  if (!Fails(call, error)) return false;
  SetLastError(error);
  return true;
}

std::shared_ptr<TokenObject> LookupToken(HANDLE token) {
  auto t = LookupHandleAs<TokenObject>(token);
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

}  // namespace

DWORD DeniedProcessRights(DWORD pid) {
  Config& c = Cfg();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.denied.find(pid);
  // A process without an entry has no rights denied.
  return it == c.denied.end() ? 0 : it->second;
}

}  // namespace qel_platform

namespace qeltest::platform {
using namespace qel_platform;

void SetServiceIdentity(ServiceIdentity identity) {
  std::lock_guard<std::mutex> lock(Cfg().mutex);
  Cfg().identity = identity;
}
void SetTerminalSessions(std::vector<TerminalSession> sessions) {
  std::lock_guard<std::mutex> lock(Cfg().mutex);
  Cfg().terminals = std::move(sessions);
}
void SetLogonSessions(std::vector<LogonSession> sessions) {
  std::lock_guard<std::mutex> lock(Cfg().mutex);
  Cfg().logons = std::move(sessions);
}
void FailSecurityCall(SecurityCall call, DWORD error, int succeedFirst) {
  std::lock_guard<std::mutex> lock(Cfg().mutex);
  // Replaces any earlier plan for this call and restarts its count at zero.
  Cfg().failures[call] = Failure{error, succeedFirst, 0};
}
void DenyProcessAccess(DWORD pid, DWORD rights) {
  std::lock_guard<std::mutex> lock(Cfg().mutex);
  Cfg().denied[pid] = rights;
}
bool IsImpersonating() { return t_impersonated != nullptr; }
void ResetSecurity() {
  std::lock_guard<std::mutex> lock(Cfg().mutex);
  // Restores the configuration only; a thread's impersonation lasts until that thread calls
  // RevertToSelf.
  Cfg().Defaults();
}

}  // namespace qeltest::platform


using namespace qel_platform;

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* d = new SidData{};
  std::memcpy(d->authority, authority->Value, 6);
  d->count = count;
  // Values past count are ignored: with count 1 only s0 is kept.
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::copy(subs, subs + count, d->sub);
  *sid = d;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  delete static_cast<SidData*>(sid);
  return nullptr;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
  if (!sid || !isMember) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* s = static_cast<const SidData*>(sid);
  *isMember = FALSE;
  if (token) {
    if (!LookupHandleAs<TokenObject>(token)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return TRUE;  // a user's token holds no service account
  }
  // An impersonated user holds no service account either, so the answer stays FALSE even when the
  // configured identity is LocalSystem.
  if (t_impersonated) return TRUE;
  ServiceIdentity id;
  {
    std::lock_guard<std::mutex> lock(Cfg().mutex);
    id = Cfg().identity;
  }
  *isMember = (id == ServiceIdentity::LocalSystem && IsWellKnown(s, SECURITY_LOCAL_SYSTEM_RID)) ||
              (id == ServiceIdentity::LocalService && IsWellKnown(s, SECURITY_LOCAL_SERVICE_RID));
  return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD, LPSECURITY_ATTRIBUTES attributes, SECURITY_IMPERSONATION_LEVEL,
                      TOKEN_TYPE type, HANDLE* newToken) {
  if (FailsNow(SecurityCall::DuplicateTokenEx)) return FALSE;
  auto t = LookupHandleAs<TokenObject>(existing);
  if (!t || !newToken) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The copy is a separate object, so changing its type leaves the existing token as it was. The
  // requested access and impersonation level are not used.
  auto copy = std::make_shared<TokenObject>(*t);
  copy->type = type;
  *newToken = InsertHandle(copy, attributes && attributes->bInheritHandle);
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (FailsNow(SecurityCall::ImpersonateLoggedOnUser)) return FALSE;
  auto t = LookupToken(token);
  if (!t) return FALSE;
  t_impersonated = t;
  return TRUE;
}

BOOL RevertToSelf() {
  t_impersonated.reset();
  return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() {
  std::lock_guard<std::mutex> lock(Cfg().mutex);
  for (const auto& t : Cfg().terminals)
    if (t.state == WTSActive && t.name == u"Console") return t.id;
  // The value for no console session: no entry is both active and named "Console".
  return 0xFFFFFFFF;
}

HANDLE WTSOpenServerW(LPWSTR) {
  if (FailsNow(SecurityCall::WTSOpenServer)) return nullptr;
  return InsertHandle(std::make_shared<ServerObject>());
}

void WTSCloseServer(HANDLE server) {
  if (server) CloseHandle(server);
}

BOOL WTSEnumerateSessionsW(HANDLE, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions, DWORD* count) {
  if (reserved != 0 || version != 1 || !sessions || !count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (FailsNow(SecurityCall::WTSEnumerateSessions)) return FALSE;
  std::vector<TerminalSession> list;
  {
    std::lock_guard<std::mutex> lock(Cfg().mutex);
    // Works on a copy, so the size computed below and the entries filled in agree even if a test
    // changes the sessions meanwhile.
    list = Cfg().terminals;
  }
  // One block holds the array and then the names, so a single WTSFreeMemory releases everything.
  // The default sessions need 9 characters for "Services" and 8 for "Console", terminators
  // included; the extra character keeps the size above zero for an empty list.
  size_t bytes = list.size() * sizeof(WTS_SESSION_INFOW) + sizeof(char16_t);
  for (const auto& t : list) bytes += (t.name.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<WTS_SESSION_INFOW*>(std::calloc(1, bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* text = reinterpret_cast<char16_t*>(block + list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    block[i].SessionId = list[i].id;
    block[i].State = list[i].state;
    block[i].pWinStationName = text;
    std::memcpy(text, list[i].name.data(), list[i].name.size() * sizeof(char16_t));
    // Steps over the terminator, which calloc has already zeroed.
    text += list[i].name.size() + 1;
  }
  *sessions = block;
  *count = static_cast<DWORD>(list.size());
  return TRUE;
}

void WTSFreeMemory(PVOID memory) { std::free(memory); }

BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (FailsNow(SecurityCall::WTSQueryUserToken)) return FALSE;
  std::string account;
  {
    std::lock_guard<std::mutex> lock(Cfg().mutex);
    // Only the system account may take another session's token.
    if (Cfg().identity != ServiceIdentity::LocalSystem || t_impersonated) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    // The first interactive or remote interactive logon in the session wins. Other logon types,
    // such as services, yield no token.
    for (const auto& l : Cfg().logons)
      if (l.terminalSession == sessionId && (l.logonType == Interactive || l.logonType == RemoteInteractive)) {
        account = l.account;
        break;
      }
  }
  auto t = account.empty() ? nullptr : TokenFor(account, sessionId);
  if (!t) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  // CreateProcessAsUserW refuses this type, so a caller must first get a primary token from
  // DuplicateTokenEx.
  t->type = TokenImpersonation;
  *token = InsertHandle(t);
  return TRUE;
}

NTSTATUS LsaEnumerateLogonSessions(ULONG* count, PLUID* sessions) {
  if (!count || !sessions) return static_cast<NTSTATUS>(0xC000000DL);  // STATUS_INVALID_PARAMETER
  DWORD error = 0;
  // For the Lsa calls the configured error is an NTSTATUS, and it is returned unchanged. Here its
  // Win32 counterpart also becomes the last error.
  if (Fails(SecurityCall::LsaEnumerateLogonSessions, error)) {
    SetLastError(LsaNtStatusToWinError(static_cast<NTSTATUS>(error)));
    return static_cast<NTSTATUS>(error);
  }
  size_t n;
  {
    std::lock_guard<std::mutex> lock(Cfg().mutex);
    n = Cfg().logons.size();
  }
  // The extra element makes the request nonzero when there are no logons.
  auto* block = static_cast<LUID*>(std::calloc(n + 1, sizeof(LUID)));
  // An identifier encodes the position in the list: index 0 becomes 0x3e8, index 1 becomes 0x3e9.
  // LsaGetLogonSessionData reverses this, so replacing the list gives old identifiers a new
  // meaning.
  for (size_t i = 0; i < n; ++i) block[i].LowPart = static_cast<DWORD>(0x3e7 + i + 1);
  *sessions = block;
  *count = static_cast<ULONG>(n);
  return STATUS_SUCCESS;
}

NTSTATUS LsaGetLogonSessionData(PLUID session, PSECURITY_LOGON_SESSION_DATA* data) {
  if (!session || !data) return static_cast<NTSTATUS>(0xC000000DL);
  DWORD error = 0;
  if (Fails(SecurityCall::LsaGetLogonSessionData, error)) return static_cast<NTSTATUS>(error);
  LogonSession l;
  {
    std::lock_guard<std::mutex> lock(Cfg().mutex);
    size_t index = session->LowPart - 0x3e7 - 1;
    // LowPart values up to 0x3e7 need their own test because the unsigned subtraction above wraps
    // for them. The range check and the copy share one lock, so the index can't go stale between
    // them.
    if (session->HighPart != 0 || session->LowPart <= 0x3e7 || index >= Cfg().logons.size())
      return STATUS_NO_SUCH_LOGON_SESSION;
    l = Cfg().logons[index];
  }
  std::u16string user = FromNativePath(l.account);
  const std::u16string domain = u"WORKGROUP";
  const std::u16string package = u"Negotiate";
  // The 8 covers the four terminators and leaves four characters to spare. Adding another string
  // below means adding its length here.
  size_t chars = user.size() + domain.size() + package.size() + l.logonServer.size() + 8;
  auto* d = static_cast<SECURITY_LOGON_SESSION_DATA*>(
      std::calloc(1, sizeof(SECURITY_LOGON_SESSION_DATA) + chars * sizeof(char16_t)));
  d->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  d->LogonId = *session;
  d->LogonType = l.logonType;
  d->Session = l.terminalSession;
  // The strings start right behind the structure, so one LsaFreeReturnBuffer frees both. Members
  // not set here stay zero from calloc.
  auto* cursor = reinterpret_cast<char16_t*>(d + 1);
  PutLsaString(d->UserName, user, cursor);
  PutLsaString(d->LogonDomain, domain, cursor);
  PutLsaString(d->AuthenticationPackage, package, cursor);
  PutLsaString(d->LogonServer, l.logonServer, cursor);
  *data = d;
  return STATUS_SUCCESS;
}

NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
  std::free(buffer);
  return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS status) {
  switch (static_cast<DWORD>(status)) {
    case 0: return ERROR_SUCCESS;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC000005F: return ERROR_NO_SUCH_LOGON_SESSION;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;
    default: return 317;  // ERROR_MR_MID_NOT_FOUND: no mapping
  }
}

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  if (!environment) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (FailsNow(SecurityCall::CreateEnvironmentBlock)) return FALSE;
  // The map keeps names unique and sorted, and later assignments replace inherited values.
  std::map<std::string, std::string> vars;
  if (inherit) {
    for (char** e = environ; e && *e; ++e) {
      std::string s(*e);
      auto eq = s.find('=');
      // Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries with no '=' or an
      // empty name are dropped.
      if (eq != std::string::npos && eq > 0) vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
  }
  // Set even when inheriting, so the caller's own PATH does not reach the block.
  vars["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (token) {
    auto t = LookupHandleAs<TokenObject>(token);
    if (!t) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    vars["HOME"] = t->home;
    vars["USERPROFILE"] = t->home;
    vars["USER"] = t->account;
    vars["USERNAME"] = t->account;
    vars["LOGNAME"] = t->account;
    vars["SHELL"] = t->shell;
  }
  std::u16string block;
  for (const auto& [k, v] : vars) {
    block += FromNativePath(k + "=" + v);
    block.push_back(0);
  }
  // Closes the list: "A=1" and "B=2" take 4 characters each with their terminators, and this one
  // makes 9.
  block.push_back(0);
  auto* out = new char16_t[block.size()];
  // Copies by size, since a string copy would stop at the first entry's terminator. The array must
  // go back through DestroyEnvironmentBlock, which uses delete[].
  std::memcpy(out, block.data(), block.size() * sizeof(char16_t));
  *environment = out;
  return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID environment) {
  delete[] static_cast<char16_t*>(environment);
  return TRUE;
}

namespace {
struct DescriptorData {
  char magic[8];
  bool ownerOnly;
};
constexpr char kDescriptorMagic[8] = {'Q', 'E', 'L', 'S', 'D', 'E', 'S', 'C'};
}  // namespace

bool qel_platform::IsOwnerOnlyDescriptor(const void* sd) {
  // The magic is compared before ownerOnly is read. A non-null sd must point to at least a
  // DescriptorData's worth of readable memory.
  const auto* d = static_cast<const DescriptorData*>(sd);
  return d && std::memcmp(d->magic, kDescriptorMagic, sizeof(kDescriptorMagic)) == 0 && d->ownerOnly;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          ULONG* size) {
  if (!sddl || !sd || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string text(sddl);
  size_t dacl = text.find(u"D:");
  // The text must contain at least one section mark: owner, group, DACL or SACL.
  if (text.empty() || (dacl == std::u16string::npos && text.find(u"O:") == std::u16string::npos &&
                       text.find(u"G:") == std::u16string::npos && text.find(u"S:") == std::u16string::npos)) {
    SetLastError(1336);  // ERROR_INVALID_ACL
    return FALSE;
  }
  bool ownerOnly = false;
  // Without the P right after "D:" the DACL is not protected, and ownerOnly stays false whatever
  // its entries say.
  if (dacl != std::u16string::npos && text.compare(dacl, 3, u"D:P") == 0) {
    // Every entry "(type;flags;rights;;;trustee)" must be an allow entry for the owner.
    size_t pos = dacl + 3, aces = 0;
    ownerOnly = true;
    // For "D:P(A;;FA;;;OW)" pos is 3 and end is 14, so ace is "A;;FA;;;OW" and the text after its
    // last semicolon is "OW". One entry of another kind or for another trustee clears ownerOnly
    // for good.
    while ((pos = text.find(u'(', pos)) != std::u16string::npos) {
      size_t end = text.find(u')', pos);
      if (end == std::u16string::npos) {
        SetLastError(1336);
        return FALSE;
      }
      std::u16string ace = text.substr(pos + 1, end - pos - 1);
      size_t last = ace.rfind(u';');
      // The machine's service accounts run as root here, which no file mode
      // keeps out, so granting them too still leaves the file the owner's.
      const std::u16string trustee = last == std::u16string::npos ? std::u16string() : ace.substr(last + 1);
      const bool ownerOrService = trustee == u"OW" || trustee == u"SY" || trustee == u"LS" || trustee == u"NS";
      if (ace.rfind(u"A;", 0) != 0 || !ownerOrService) ownerOnly = false;
      ++aces;
      pos = end + 1;
    }
    // A bare "D:P" names nobody, so it does not count as owner-only.
    if (aces == 0) ownerOnly = false;
  }
  // Allocated with LocalAlloc because callers release the descriptor with LocalFree.
  auto* d = static_cast<DescriptorData*>(LocalAlloc(LPTR, sizeof(DescriptorData)));
  if (!d) return FALSE;
  std::memcpy(d->magic, kDescriptorMagic, sizeof(kDescriptorMagic));
  d->ownerOnly = ownerOnly;
  *sd = d;
  if (size) *size = sizeof(DescriptorData);
  return TRUE;
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                          LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                          LPPROCESS_INFORMATION processInformation) {
  if (FailsNow(SecurityCall::CreateProcessAsUser)) return FALSE;
  auto t = LookupToken(token);
  if (!t) return FALSE;
  if (t->type != TokenPrimary) {
    SetLastError(1349);  // ERROR_BAD_TOKEN_TYPE
    return FALSE;
  }
  // The token's account is already the effective user, so no switch is needed and this works
  // without root. The null last argument stands for no user change.
  if (t->uid == ::geteuid()) {
    return CreateProcessImpl(applicationName, commandLine, inheritHandles, creationFlags, environment,
                             currentDirectory, startupInfo, processInformation, nullptr);
  }
  if (::geteuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  SpawnUser user;
  user.uid = t->uid;
  user.gid = t->gid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // A negative result means 64 slots were too few; n then holds the number needed, and the call is
  // repeated with that much room.
  if (::getgrouplist(t->account.c_str(), t->gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    ::getgrouplist(t->account.c_str(), t->gid, groups.data(), &n);
  }
  // Trims unused slots, which would otherwise pass as group 0: with 3 groups the vector shrinks
  // from 64 to 3.
  groups.resize(static_cast<size_t>(n > 0 ? n : 0));
  user.groups = groups;
  return CreateProcessImpl(applicationName, commandLine, inheritHandles, creationFlags, environment,
                           currentDirectory, startupInfo, processInformation, &user);
}
