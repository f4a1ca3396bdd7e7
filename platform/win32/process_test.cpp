/*
 * Exercises the process, pipe, command-line, snapshot, token and security-descriptor calls against
 * real child processes and real files. Start launches the helper program named by QEL_CHILD_EXE,
 * whose first argument picks its behaviour, and Pipe objects feed its input or collect its output.
 * Results come back as exit codes, piped text or a written file. A test that reads a child's
 * output must close its own write end first, or the read waits forever. Security settings are
 * shared by the whole test program, so the fixture resets them after each test.
 */
#include "platform/win32/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/files.h"
#include "platform/win32/security.h"
#include "platform/win32/sysinfo.h"
#include "platform/win32/testsupport_process.h"
#include "platform/win32/text.h"
#include "tests/support/testsupport_Common.h"

namespace {

// Converts in two passes: the first call has no buffer and returns the size needed, the second
// fills it. The length is passed explicitly, so no terminator is counted into the result.
std::u16string W(const std::string& s) {
  std::u16string out;
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string N(const std::u16string& s) {
  std::string out;
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Copies each argument out as UTF-8 before LocalFree. The pointers and their texts share one
// block, so a single free releases everything and no argv pointer may be used afterwards.
std::vector<std::string> Split(const char16_t* line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(N(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(CommandLine, SplitsByTheWindowsRules) {
  // Each line is written with C++ escapes, so two backslashes in the source are one in the text.
  // Before a quote, backslashes count in pairs: three and a quote give one backslash and a literal
  // quote, while two and a quote give one backslash and a quote that opens or closes.
  struct Case {
    const char16_t* line;
    std::vector<std::string> args;
  } cases[] = {
      {u"prog a b", {"prog", "a", "b"}},
      {u"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {u"p \"a b\"\tc", {"p", "a b", "c"}},
      {u"p a\\\\\\\"b", {"p", "a\\\"b"}},         // 3 backslashes + quote
      {u"p \"a\\\\\" b", {"p", "a\\", "b"}},      // 2 backslashes + closing quote
      {u"p a\\b\\\\c", {"p", "a\\b\\\\c"}},       // backslashes not before a quote
      {u"p \"\" x", {"p", "", "x"}},              // empty argument
      {u"p \"a\"\"b\"", {"p", "a\"b"}},           // doubled quote inside quotes
      {u"p \"logId=x\\\" y\"", {"p", "logId=x\" y"}},
      {u"p   ", {"p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.line), c.args) << N(c.line);
}

class Processes : public ::testing::Test {
 protected:
  // Identity, sessions, denied rights and forced failures set by one test would otherwise still
  // apply in the next.
  void TearDown() override { qeltest::platform::ResetSecurity(); }

  // Starts the child with optional pipes on its standard handles.
  PROCESS_INFORMATION Start(const std::string& args, HANDLE in = nullptr, HANDLE out = nullptr, HANDLE err = nullptr,
                            LPVOID env = nullptr, DWORD flags = CREATE_NO_WINDOW) {
    // The program path is quoted so that a folder with spaces stays one token. The text lives in a
    // local string because CreateProcessW takes a writable buffer, not a constant one.
    std::u16string line = W("\"" + std::string(QEL_CHILD_EXE) + "\" " + args);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // One given handle is enough to set the flag. The others are then passed as null, so the child
    // gets nothing for them.
    if (in || out || err) {
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = in;
      si.hStdOutput = out;
      si.hStdError = err;
    }
    PROCESS_INFORMATION pi{};
    // Inheritance is always asked for, so the inherit flag on each handle decides what the child
    // receives. A failed start is recorded but does not stop the test, and the zeroed structure is
    // returned. On success the caller owns both hProcess and hThread and must close them.
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, env, nullptr, &si, &pi))
        << GetLastError();
    return pi;
  }
};

// Owns both ends of a pipe. A null member means that end is already closed, so a test that closes
// one directly must also null it, or the destructor would close it a second time.
struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  Pipe() {
    // TRUE makes both ends inheritable; tests then clear the flag on the end that must stay on
    // this side.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    EXPECT_TRUE(CreatePipe(&read, &write, &sa, 0));
  }
  ~Pipe() {
    if (read) CloseHandle(read);
    if (write) CloseHandle(write);
  }
  // Call this after the child has started, so that the child holds the last write end and its exit
  // ends the data.
  void CloseWrite() {
    CloseHandle(write);
    write = nullptr;
  }
  // Keeps the child from inheriting the reading end of its own output.
  void KeepRead() { SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0); }
  // Collects until a read fails or yields zero bytes. That happens once every write end is closed,
  // so this also waits for a child that still holds one.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
    return out;
  }
};

TEST_F(Processes, PipesCarryInputAndOutputAndTheExitCodeIsKept) {
  Pipe in, out;
  // If the child inherited the write end of its own input, closing ours would not end that input
  // and echo would wait forever.
  SetHandleInformation(in.write, HANDLE_FLAG_INHERIT, 0);
  out.KeepRead();
  PROCESS_INFORMATION pi = Start("echo", in.read, out.write);
  CloseHandle(in.read);
  in.read = nullptr;
  out.CloseWrite();
  // The child cannot have finished yet: its input is still open and empty. This makes the
  // STILL_ACTIVE check independent of timing.
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(in.write, "one\ntwo\n", 8, &written, nullptr));
  // The order matters: closing the input lets echo finish, its exit closes the output, and only
  // then can ReadAll return.
  in.CloseWrite();
  EXPECT_EQ(out.ReadAll(), "one\ntwo\n");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(Processes, QuotedArgumentsArriveWhole) {
  Pipe out;
  out.KeepRead();
  // After C++ escapes the last argument is "end\\" with two backslashes before the closing quote,
  // which arrive as one, printed as [end\]. The empty pair of quotes must still arrive as an
  // argument, printed as [].
  PROCESS_INFORMATION pi = Start("args \"a b\" \"tab\there\" \"q\\\"x\" \"\" \"end\\\\\"", nullptr, out.write);
  out.CloseWrite();
  EXPECT_EQ(out.ReadAll(), "[a b]\n[tab\there]\n[q\"x]\n[]\n[end\\]\n");
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(Processes, ExitCodesWaitsAndTermination) {
  PROCESS_INFORMATION pi = Start("exit 7");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 7u);
  // Ended: a second termination is refused, the handle still answers.
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  PROCESS_INFORMATION hung = Start("hang");
  // A short wait that must run out, proving the child is still alive before it is terminated
  // below.
  EXPECT_EQ(WaitForSingleObject(hung.hProcess, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  // Another handle opened by id sees the same process and its exit code.
  HANDLE byId = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, hung.dwProcessId);
  ASSERT_NE(byId, nullptr);
  // Terminated through the first handle but observed through the second, so the exit code 42 has
  // to belong to the process and not to one handle.
  EXPECT_TRUE(TerminateProcess(hung.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(byId, 10000), WAIT_OBJECT_0);
  GetExitCodeProcess(byId, &code);
  EXPECT_EQ(code, 42u);
  // Rights go by the handle: this one may not terminate.
  EXPECT_FALSE(TerminateProcess(byId, 1));
  CloseHandle(byId);
  CloseHandle(hung.hThread);
  CloseHandle(hung.hProcess);
  // Once collected and closed, the id no longer opens.
  EXPECT_TRUE(qeltest::WaitFor([&] {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, hung.dwProcessId);
    if (h) CloseHandle(h);
    return h == nullptr;
  }));
}

TEST_F(Processes, WaitOnManyHandlesWakesForTheOneThatEnds) {
  PROCESS_INFORMATION a = Start("hang");
  PROCESS_INFORMATION b = Start("exit 3");
  HANDLE both[2] = {a.hProcess, b.hProcess};
  // The second process ends while the first hangs, so the result carries index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
  TerminateProcess(a.hProcess, 9);
  // With TRUE the wait needs both. The one that ended earlier still counts as signalled, so
  // terminating the first is enough.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
  for (auto* h : {a.hProcess, a.hThread, b.hProcess, b.hThread}) CloseHandle(h);
}

TEST_F(Processes, PeekReportsAvailableBytesWithoutConsumingAndEndOfData) {
  Pipe p;
  // Starts at 99 so that the zero expected below must have been written by the call.
  DWORD avail = 99, n = 0;
  ASSERT_TRUE(PeekNamedPipe(p.read, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u);
  WriteFile(p.write, "hello", 5, &n, nullptr);
  char buf[8] = {0};
  DWORD got = 0;
  // Asks for three of the five bytes: the copy is "hel", but the available count is the full 5 and
  // not the 2 left over.
  ASSERT_TRUE(PeekNamedPipe(p.read, buf, 3, &got, &avail, nullptr));
  EXPECT_EQ(avail, 5u);
  EXPECT_EQ(std::string(buf, got), "hel");
  p.CloseWrite();
  // All five bytes are still there, including the three already peeked, and they remain readable
  // after the write end is closed.
  ASSERT_TRUE(ReadFile(p.read, buf, sizeof(buf), &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "hello");
  // The pipe is now both empty and without a writer, which is reported as a failure and not as
  // zero bytes available.
  EXPECT_FALSE(PeekNamedPipe(p.read, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(Processes, OnlyInheritableHandlesReachTheChild) {
  // This side's write end is not inheritable, so closing it ends the child's input.
  Pipe in;
  SetHandleInformation(in.write, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi = Start("stdin-eof 5", in.read);
  // The child leaves with the code from its argument, 5, once its input ends. If it had inherited
  // the write end, the wait below would time out.
  in.CloseWrite();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 5u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // A standard handle that is not inheritable is not passed at all.
  Pipe out;
  // The child is started with inheritance on and this handle named as its output, yet the cleared
  // flag alone must keep it out.
  SetHandleInformation(out.write, HANDLE_FLAG_INHERIT, 0);
  out.KeepRead();
  pi = Start("echo", nullptr, out.write);
  out.CloseWrite();
  EXPECT_EQ(out.ReadAll(), "");
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(Processes, MissingOrUnrunnableExecutablesFailWithTheirCodes) {
  qeltest::TempDir dir;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::u16string missing = W("\"" + dir.str() + "/nothing\" a");
  EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A name without a folder goes through the search of the host's folder, the current folder and
  // PATH, and must end in the same error as a full path that does not exist.
  std::u16string bare = W("qel-no-such-program-anywhere");
  EXPECT_FALSE(
      CreateProcessW(nullptr, bare.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  qeltest::WriteFile(dir.path() / "plain", "not a program");
  std::u16string plain = W(dir.str() + "/plain");
  EXPECT_FALSE(
      CreateProcessW(nullptr, plain.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // no execute bit, even for root
  ::chmod((dir.path() / "plain").c_str(), 0755);
  // With the execute bit set the permission check passes, so the failure now comes from the
  // content, and the code changes from access denied to bad format.
  EXPECT_FALSE(
      CreateProcessW(nullptr, plain.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST_F(Processes, EnvironmentBlockSkipsEntriesThePlatformCannotCarry) {
  // The block is a run of null-terminated entries closed by one more null. Entries without a
  // usable name or without an equals sign must be skipped without losing the valid ones after
  // them.
  std::u16string block;
  for (const char16_t* e : {u"=C:=C:\\x", u"NOEQUALS", u"QEL_A=1", u"=", u"QEL_B=two words"}) {
    block += e;
    block.push_back(0);
  }
  // Added by hand because the value is a single unpaired surrogate, which has no UTF-8 form; the
  // variable must be missing in the child, not garbled.
  block += u"QEL_BAD=";
  block.push_back(0xD800);  // lone surrogate
  block.push_back(0);
  block.push_back(0);
  // PATH is not in the block, so it must be unset in the child: a given block replaces the
  // parent's environment and does not add to it.
  for (const char* name : {"QEL_A", "QEL_B", "QEL_BAD", "PATH"}) {
    Pipe out;
    out.KeepRead();
    PROCESS_INFORMATION pi =
        Start(std::string("env ") + name, nullptr, out.write, nullptr, block.data(), CREATE_UNICODE_ENVIRONMENT);
    out.CloseWrite();
    std::string expected = std::string(name) == "QEL_A" ? "1\n" : std::string(name) == "QEL_B" ? "two words\n"
                                                                                                : "<unset>\n";
    EXPECT_EQ(out.ReadAll(), expected) << name;
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

TEST_F(Processes, SnapshotListsTheRunningChild) {
  PROCESS_INFORMATION pi = Start("hang");
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e{};
  // The caller must fill in the structure size before the first call.
  e.dwSize = sizeof(e);
  bool found = false;
  // Runs to the end even after a match, because the check after the loop expects the error left by
  // the last, failing step.
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == pi.dwProcessId) {
      found = true;
      EXPECT_EQ(std::u16string(e.szExeFile), u"qelchild");
      EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    }
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(found);
  CloseHandle(snap);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(Processes, DeniedRightsRefuseOpening) {
  PROCESS_INFORMATION pi = Start("hang");
  // The refusal applies to opening by id. The handle from Start already exists, so it can still
  // terminate the child below.
  qeltest::platform::DenyProcessAccess(pi.dwProcessId, PROCESS_QUERY_INFORMATION);
  // One refused right fails the whole request, even though SYNCHRONIZE alone is not denied. The
  // limited query right is separate and still opens.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pi.dwProcessId), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pi.dwProcessId);
  EXPECT_NE(limited, nullptr);
  CloseHandle(limited);
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

using qeltest::platform::ServiceIdentity;

// Builds the SID S-1-5-rid and tests it against the calling thread's effective identity, which the
// null token selects. This is why impersonation changes the answer. The flag starts as TRUE so
// that a FALSE result must come from the call.
bool IsMember(DWORD rid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&nt, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid));
  BOOL member = TRUE;
  EXPECT_TRUE(CheckTokenMembership(nullptr, sid, &member));
  FreeSid(sid);
  return member != FALSE;
}

TEST_F(Processes, ServiceIdentityIsWhatTheTestConfigures) {
  EXPECT_FALSE(IsMember(SECURITY_LOCAL_SYSTEM_RID));
  EXPECT_FALSE(IsMember(SECURITY_LOCAL_SERVICE_RID));
  HANDLE token = nullptr;
  // Without the LocalSystem identity the user's token is refused; the same call succeeds once that
  // identity is set below.
  EXPECT_FALSE(WTSQueryUserToken(1, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  qeltest::platform::SetServiceIdentity(ServiceIdentity::LocalService);
  EXPECT_TRUE(IsMember(SECURITY_LOCAL_SERVICE_RID));
  EXPECT_FALSE(IsMember(SECURITY_LOCAL_SYSTEM_RID));
  qeltest::platform::SetServiceIdentity(ServiceIdentity::LocalSystem);
  EXPECT_TRUE(IsMember(SECURITY_LOCAL_SYSTEM_RID));
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  // Impersonating the user leaves the service identity for the thread.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_FALSE(IsMember(SECURITY_LOCAL_SYSTEM_RID));
  RevertToSelf();
  EXPECT_TRUE(IsMember(SECURITY_LOCAL_SYSTEM_RID));
  CloseHandle(token);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
}

TEST_F(Processes, SessionsAndLogonDataComeFromTheConfiguration) {
  // Both lists describe session 3, and exactly one entry is expected back from each, so the
  // configuration must replace any default and not extend it.
  qeltest::platform::SetTerminalSessions({{3, WTSConnected, u"RDP-Tcp#1"}});
  qeltest::platform::SetLogonSessions({{3, RemoteInteractive, u"", "nobody"}});
  HANDLE server = WTSOpenServerW(nullptr);
  ASSERT_NE(server, nullptr);
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(server, 0, 1, &sessions, &count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(sessions[0].SessionId, 3u);
  EXPECT_EQ(sessions[0].State, WTSConnected);
  EXPECT_EQ(std::u16string(sessions[0].pWinStationName), u"RDP-Tcp#1");
  // Each family of calls has its own release function: WTSFreeMemory here, LsaFreeReturnBuffer for
  // the logon data below.
  WTSFreeMemory(sessions);
  ULONG n = 0;
  PLUID luids = nullptr;
  ASSERT_EQ(LsaEnumerateLogonSessions(&n, &luids), STATUS_SUCCESS);
  ASSERT_EQ(n, 1u);
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  ASSERT_EQ(LsaGetLogonSessionData(&luids[0], &data), STATUS_SUCCESS);
  EXPECT_EQ(data->Session, 3u);
  EXPECT_EQ(data->LogonType, static_cast<ULONG>(RemoteInteractive));
  EXPECT_EQ(data->LogonServer.Length, 0);
  EXPECT_EQ(std::u16string(data->UserName.Buffer), u"nobody");
  LsaFreeReturnBuffer(data);
  LsaFreeReturnBuffer(luids);
  WTSCloseServer(server);

  // Makes the call fail with a chosen status, whatever logon session is asked for. It stays in
  // force until the fixture resets it.
  qeltest::platform::FailSecurityCall(qeltest::platform::SecurityCall::LsaGetLogonSessionData,
                                          static_cast<DWORD>(STATUS_ACCESS_DENIED));
  LUID any{0x3e8, 0};
  EXPECT_EQ(LsaGetLogonSessionData(&any, &data), STATUS_ACCESS_DENIED);
  EXPECT_EQ(LsaNtStatusToWinError(STATUS_ACCESS_DENIED), static_cast<ULONG>(ERROR_ACCESS_DENIED));
}

TEST_F(Processes, LaunchAsTheSessionUserRunsWithThatAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  qeltest::platform::SetServiceIdentity(ServiceIdentity::LocalSystem);
  qeltest::platform::SetLogonSessions({{1, Interactive, u"LOCALHOST", "nobody"}});
  HANDLE queried = nullptr, primary = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &queried));
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  // The queried token is for impersonation, so a primary copy is made for starting the process.
  // The copy is independent, and the queried one can be closed at once.
  ASSERT_TRUE(DuplicateTokenEx(queried, TOKEN_ALL_ACCESS, &sa, SecurityIdentification, TokenPrimary, &primary));
  CloseHandle(queried);
  LPVOID env = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&env, primary, FALSE));
  qeltest::TempDir dir;
  // The child runs under another account, which may have no access to the build folder, so a copy
  // of the program is started instead.
  const std::string child = qeltest::CopyProgramForAnyAccount(QEL_CHILD_EXE, dir);
  std::string file = dir.str() + "/who";
  std::u16string line = W("\"" + child + "\" uid \"" + file + "\"");
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessAsUserW(primary, nullptr, line.data(), &sa, &sa, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW, env,
                                   nullptr, &si, &pi))
      << GetLastError();
  // The child received its environment at the start, so the block can go before the child ends.
  DestroyEnvironmentBlock(env);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  // Starts as 1, so the zero expected below has to come from the call.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  // The nobody account has user and group id 65534 and the home /nonexistent on Debian-like
  // systems; elsewhere these values may differ.
  EXPECT_EQ(qeltest::ReadFile(file), "65534 65534 /nonexistent\n");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // An impersonation token cannot start a process.
  ASSERT_TRUE(WTSQueryUserToken(1, &queried));
  EXPECT_FALSE(CreateProcessAsUserW(queried, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                    nullptr, nullptr, &si, &pi));
  CloseHandle(queried);
  CloseHandle(primary);
}

TEST_F(Processes, StandardHandlesAreInheritableCopies) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(out, nullptr);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(out, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  // Repeated calls give the same handle and not a new copy each time, so the test does not close
  // it.
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
}

}  // namespace

namespace {

TEST(SecurityDescriptors, OwnerOnlyDaclMakesNewFilesPrivate) {
  qeltest::TempDir dir;
  // In these texts D:P is an access list protected from inheritance, and each bracket allows one
  // account: OW the owner, WD everyone, BU the built-in users, and SY, LS and NS the system and
  // service accounts. Owner-only holds when the list is protected, names the owner and otherwise
  // only system or service accounts. Without P, entries from the parent folder could add others,
  // and an empty list does not name the owner.
  struct Case {
    const char16_t* sddl;
    bool ok;
    bool ownerOnly;
  } cases[] = {
      {u"D:P(A;;FA;;;OW)", true, true},
      {u"D:P(A;;FA;;;OW)(A;;FR;;;WD)", true, false},
      {u"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;LS)(A;;FA;;;NS)", true, true},
      {u"D:P(A;;FA;;;OW)(A;;FA;;;BU)", true, false},
      {u"D:(A;;FA;;;OW)", true, false},
      {u"D:P", true, false},
      {u"", false, false},
      {u"D:P(A;;FA;;;OW", false, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr) != FALSE,
              c.ok);
    // Rejected text yields no descriptor, so there is nothing to apply or free.
    if (!c.ok) continue;
    EXPECT_EQ(qel_platform::IsOwnerOnlyDescriptor(sd), c.ownerOnly);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    // The counter gives each case a fresh name, which CREATE_NEW needs because it fails on an
    // existing file.
    std::string path = dir.str() + "/f" + std::to_string(i++);
    std::u16string wide = W(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Mode 0600 masked with 0077 gives 0, so group and others have nothing. An ordinary 0644
    // masked with 0044 is not zero; this side relies on a umask that leaves some read access.
    if (c.ownerOnly) EXPECT_EQ(st.st_mode & 0077, 0u);
    else EXPECT_NE(st.st_mode & 0044, 0u);
    // A folder made with the descriptor gets the same access.
    const std::string folder = path + ".d";
    ASSERT_NE(CreateDirectoryW(W(folder).c_str(), &sa), FALSE);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The same check for folders, where 0700 passes as private and 0755 as shared; the mask 0055
    // covers the read and search bits of group and others.
    if (c.ownerOnly) EXPECT_EQ(st.st_mode & 0077, 0u) << folder;
    else EXPECT_NE(st.st_mode & 0055, 0u) << folder;
    // Freed last, because the attributes used for both the file and the folder point to this
    // descriptor.
    LocalFree(sd);
  }
}

}  // namespace
