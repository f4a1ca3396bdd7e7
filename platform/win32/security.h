#pragma once

#include "platform/win32/kernel.h"
#include "platform/win32/process.h"
#include "platform/win32/types.h"

// Well-known account checks, terminal-services and logon sessions, user
// tokens, impersonation, environment blocks and launching as another user.
// This machine has no service identity and no logon sessions unless a test
// configures them (platform/win32/testsupport_process.h). A token stands for a
// local account; launching with another account's token needs root.

#ifndef ERROR_PRIVILEGE_NOT_HELD
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#endif
#ifndef ERROR_NO_TOKEN
#define ERROR_NO_TOKEN 1008L
#endif
#ifndef ERROR_NO_SUCH_LOGON_SESSION
#define ERROR_NO_SUCH_LOGON_SESSION 1312L
#endif

using PSID = void*;
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;
#define SECURITY_NT_AUTHORITY \
  { 0, 0, 0, 0, 0, 5 }
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_LOCAL_SERVICE_RID 0x00000013L
#define SECURITY_NETWORK_SERVICE_RID 0x00000014L

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
PVOID FreeSid(PSID sid);
// A null token checks the calling thread's impersonation token, else the
// process's own identity.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember);

// Tokens.
#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_ALL_ACCESS 0x000F01FF
enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };
BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* newToken);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// Terminal services.
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)
enum WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9
};
struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;
DWORD WTSGetActiveConsoleSessionId();
HANDLE WTSOpenServerW(LPWSTR serverName);
void WTSCloseServer(HANDLE server);
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions,
                           DWORD* count);
void WTSFreeMemory(PVOID memory);
BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token);

// Local security authority logon sessions.
using NTSTATUS = LONG;
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_NO_SUCH_LOGON_SESSION ((NTSTATUS)0xC000005FL)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;
struct LSA_UNICODE_STRING {
  WORD Length;         // bytes, without a terminator
  WORD MaximumLength;  // bytes
  LPWSTR Buffer;
};
struct LARGE_INTEGER_LSA {
  LONGLONG QuadPart;
};
enum SECURITY_LOGON_TYPE {
  UndefinedLogonType = 0,
  Interactive = 2,
  Network = 3,
  Batch = 4,
  Service = 5,
  Proxy = 6,
  Unlock = 7,
  NetworkCleartext = 8,
  NewCredentials = 9,
  RemoteInteractive = 10,
  CachedInteractive = 11
};
// The members the library reads, in their Windows order.
struct SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  LSA_UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  PSID Sid;
  LARGE_INTEGER_LSA LogonTime;
  LSA_UNICODE_STRING LogonServer;
  LSA_UNICODE_STRING DnsDomainName;
  LSA_UNICODE_STRING Upn;
};
using PSECURITY_LOGON_SESSION_DATA = SECURITY_LOGON_SESSION_DATA*;
NTSTATUS LsaEnumerateLogonSessions(ULONG* count, PLUID* sessions);
NTSTATUS LsaGetLogonSessionData(PLUID session, PSECURITY_LOGON_SESSION_DATA* data);
NTSTATUS LsaFreeReturnBuffer(PVOID buffer);
ULONG LsaNtStatusToWinError(NTSTATUS status);

// Environment blocks: UTF-16 "name=value" entries, each ended by a NUL, and
// one more NUL at the end.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);

// Security descriptors from their text form. Only the distinction the
// platform can keep is kept: a protected DACL whose entries all name the
// owner ("D:P(A;;FA;;;OW)"), or the owner and the machine's service accounts
// (SY, LS, NS: root here), makes files and folders this user's alone; any
// other valid text gives the default access. Free with LocalFree.
using PSECURITY_DESCRIPTOR = void*;
#define SDDL_REVISION_1 1
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR sddl, DWORD revision, PSECURITY_DESCRIPTOR* sd,
                                                          ULONG* size);
namespace qel_platform {
bool IsOwnerOnlyDescriptor(const void* sd);
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);
