/*
 * Exercises command line quoting, launching, waiting for and terminating processes, and the search
 * for a logged-on user's session. The launches start a real child program whose first argument
 * tells it to hang, to exit with a given code or to report its account, while the pt helpers set
 * up service identities, sessions, denied access and failing system calls. That setup outlives a
 * single call, so the fixture resets it after each launcher test. The launch flags decide whether
 * ProcessManager holds a handle, and so which path the later waits take.
 */
#include "core/runtime/ProcessLauncher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/runtime/Logger.h"
#include "core/runtime/ProcessManager.h"
#include "core/runtime/SystemUtils.h"
#include "core/runtime/StringUtils.h"
#include "platform/win32/testsupport_process.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

namespace pt = qeltest::platform;

const std::u16string kChild = Utf8ToWideString(QEL_CHILD_EXE);

using CaptureLog = qeltest::LogCapture;

// Splits a command line with the system's own parser, which makes it an independent check on the
// quoting. The argument array is one allocation, so the strings are copied out before the single
// LocalFree.
std::vector<std::u16string> ArgvOf(const std::u16string& line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::u16string> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

TEST(JoinCommandLine, QuotesSoTheChildGetsTheSameArguments) {
  std::u16string line;
  JoinCommandLine(line, {u"/opt/my tools/x", u"a b", u"", u"c"}, u" ", u"\"");
  // Quotes go only where they are needed: c stays bare, while the empty argument must become "" or
  // the parser would drop it.
  EXPECT_EQ(line, u"\"/opt/my tools/x\" \"a b\" \"\" c");

  // Arguments that would split or inject another one with plain wrapping.
  std::vector<std::u16string> nasty = {u"/bin/prog",      u"logId=x\" y",  u"say \"hi\" now", u"tab\there",
                                       u"trail\\",        u"dir with\\",   u"back\\\\\"q",     u"\"",
                                       u"plain",          u"",             u"new\nline",       u"a\\b c\\d"};
  JoinCommandLine(line, nasty, u" ", u"\"");
  EXPECT_EQ(ArgvOf(line), nasty);
  // The inner quote is escaped, so logId=x" y stays one argument instead of ending at the quote
  // and leaving y as a second one.
  EXPECT_NE(line.find(u"\"logId=x\\\" y\""), std::u16string::npos);

  // An empty quote string turns quoting off and the parts are joined as they are, so "a b" keeps
  // its bare space.
  JoinCommandLine(line, {u"a b", u"c"}, u",", u"");
  EXPECT_EQ(line, u"a b,c");
}

class Launcher : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so a denied right or a service identity cannot
  // leak into the next test.
  void TearDown() override { pt::ResetSecurity(); }
};

TEST_F(Launcher, KeptHandleAnswersWaitsUntilTheChildEnds) {
  std::int64_t pid = LaunchProcess(kChild, {u"hang"}, kLaunchInheritHandles);
  ASSERT_GT(pid, 0);
  ASSERT_NE(ProcessManager::GetInstance()->GetProcessHandle(pid), nullptr);
  DWORD code = 0;
  // A timeout of 0 only polls: true means the child was still running at that moment.
  EXPECT_TRUE(WaitForProcess(pid, &code, 0));
  // While the child runs, the code is set to all ones, replacing the 0 stored above, so it cannot
  // be mistaken for a successful exit.
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_TRUE(TerminateProcessById(pid, 10000));
  // The wait inside the termination saw the end and released the handle.
  EXPECT_EQ(ProcessManager::GetInstance()->GetProcessHandle(pid), nullptr);

  pid = LaunchProcess(kChild, {u"exit", u"4"}, kLaunchInheritHandles);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitForProcessExit(pid, 10000, &code));
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(ProcessManager::GetInstance()->GetProcessHandle(pid), nullptr);
  EXPECT_FALSE(WaitForProcess(0, &code, 0));
  EXPECT_FALSE(TerminateProcessById(-3, 0));
}

TEST_F(Launcher, WithoutKeepingTheHandleWaitsGoByOpeningTheId) {
  std::int64_t pid = LaunchProcess(kChild, {u"hang"}, 0);
  ASSERT_GT(pid, 0);
  // With no handle kept, the waits below have to open the process by its id, which is why denied
  // access matters in this test.
  EXPECT_EQ(ProcessManager::GetInstance()->GetProcessHandle(pid), nullptr);
  EXPECT_TRUE(WaitForProcess(pid, nullptr, 0));
  // A process that exists but refuses to be opened counts as running.
  pt::DenyProcessAccess(static_cast<DWORD>(pid), PROCESS_ALL_ACCESS | SYNCHRONIZE);
  EXPECT_TRUE(WaitForProcess(pid, nullptr, 0));
  // Unlike the wait, termination cannot succeed without access to the process, so the same denial
  // gives false here.
  EXPECT_FALSE(TerminateProcessById(pid, 0));
  pt::ResetSecurity();
  // Only the limited query right is granted: the fallback still opens it.
  pt::DenyProcessAccess(static_cast<DWORD>(pid), PROCESS_QUERY_INFORMATION);
  HANDLE h = OpenProcessWithFallback(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, pid);
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
  EXPECT_TRUE(TerminateProcessById(pid, 10000));
  EXPECT_FALSE(WaitForProcess(pid, nullptr, 0));
}

TEST_F(Launcher, ConcurrentWaitsOnOneKeptHandleNeverUseAClosedHandle) {
  std::int64_t pid = LaunchProcess(kChild, {u"exit", u"6"}, kLaunchInheritHandles);
  ASSERT_GT(pid, 0);
  std::atomic<int> ended{0}, sixes{0};
  std::vector<std::thread> waiters;
  // The eight threads race both the child's exit and each other. Each has its own exit code
  // variable and shares only the atomic counters, which are read after the joins.
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      DWORD code = 0;
      if (!WaitForProcess(pid, &code, 10000)) {
        ++ended;
        if (code == 6) ++sixes;
      }
    });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended.load(), 8);
  // Those that held a copy of the kept handle read the real exit code; a
  // late one finds the id collected and gets no code.
  EXPECT_GE(sixes.load(), 1);
  // A wait that saw the end has released the stored handle, and the other waiters were not
  // disturbed by that because they worked on duplicates.
  EXPECT_EQ(ProcessManager::GetInstance()->GetProcessHandle(pid), nullptr);
}

TEST_F(Launcher, ServiceAccountWithoutASessionLaunchesDirectlyUnlessTold) {
  pt::SetServiceIdentity(pt::ServiceIdentity::LocalService);
  EXPECT_TRUE(IsLocalSystemOrService());
  pt::SetLogonSessions({});
  CaptureLog log;
  std::int64_t pid = LaunchProcess(kChild, {u"exit", u"0"}, kLaunchInheritHandles);
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(WaitForProcess(pid, nullptr, 10000));
  // With no session to start in and a direct launch ruled out by the flag, the result is 0, the
  // value for no process.
  EXPECT_EQ(LaunchProcess(kChild, {u"exit", u"0"}, kLaunchAsUserOnly), 0);
  pt::SetServiceIdentity(pt::ServiceIdentity::None);
  EXPECT_FALSE(IsLocalSystemOrService());
}

TEST_F(Launcher, SessionSearchOrdersByStateAndRetriesWithoutTheLogonServer) {
  pt::SetTerminalSessions({{5, WTSDisconnected, u"a"},
                           {2, WTSConnected, u"b"},
                           {3, WTSActive, u"c"},
                           {9, WTSListen, u"d"},
                           {7, WTSActive, u"e"}});
  pt::SetLogonSessions({{5, Interactive, u"S", "nobody"},
                        {2, RemoteInteractive, u"S", "nobody"},
                        {3, Interactive, u"S", "nobody"},
                        {9, Interactive, u"S", "nobody"},
                        {7, Network, u"S", "nobody"},
                        {3, Interactive, u"S", "nobody"}});
  std::vector<DWORD> sessions;
  EXPECT_EQ(WindowsImpersonatorAgent_GetActiveLogonUser(sessions), 0u);
  // Active session 3 comes before connected 2 and disconnected 5. Session 9 is left out because it
  // only listens, 7 because its logon is of the network type, and the second logon for 3 adds no
  // duplicate.
  EXPECT_EQ(sessions, (std::vector<DWORD>{3, 2, 5}));

  pt::SetLogonSessions({{5, Interactive, u"", "nobody"}, {3, Interactive, u"", "nobody"}});
  CaptureLog log;
  sessions.clear();
  EXPECT_EQ(WindowsImpersonatorAgent_GetActiveLogonUser(sessions), 0u);
  // Both logons lack a server name, so the first pass takes nothing and the retry accepts them,
  // still with the active session ahead of the disconnected one.
  EXPECT_EQ(sessions, (std::vector<DWORD>{3, 5}));
  EXPECT_NE(log.Text().find("Logon server is empty for all sessions, retry with skipping checking it."),
            std::string::npos);

  // A failing query ends the search; what was taken stays.
  pt::SetLogonSessions({{3, Interactive, u"S", "nobody"}, {5, Interactive, u"S", "nobody"}});
  pt::FailSecurityCall(pt::SecurityCall::LsaGetLogonSessionData, static_cast<DWORD>(STATUS_ACCESS_DENIED), 1);
  sessions.clear();
  // The LSA status comes back unchanged, not translated to a Win32 error. Session 3 had already
  // been taken when the query for 5 failed.
  EXPECT_EQ(WindowsImpersonatorAgent_GetActiveLogonUser(sessions), static_cast<DWORD>(STATUS_ACCESS_DENIED));
  EXPECT_EQ(sessions, (std::vector<DWORD>{3}));
  EXPECT_NE(log.Text().find("LsaGetLogonSessionData failed"), std::string::npos);

  pt::FailSecurityCall(pt::SecurityCall::WTSOpenServer, ERROR_ACCESS_DENIED);
  EXPECT_EQ(WindowsImpersonatorAgent_GetActiveLogonUser(sessions), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_NE(log.Text().find("WindowsImpersonatorAgent_GetActiveLogonUser: WTSOpenServer failed Error code: 5 (0x5)"),
            std::string::npos);
}

TEST_F(Launcher, SystemServiceStartsTheChildAsTheLoggedOnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  pt::SetServiceIdentity(pt::ServiceIdentity::LocalSystem);
  pt::SetLogonSessions({{1, Interactive, u"LOCALHOST", "nobody"}});
  qeltest::TempDir dir;
  // The child runs under another account, which may have no access to the build directory, so a
  // copy that any account can run is started instead.
  const std::u16string child = Utf8ToWideString(qeltest::CopyProgramForAnyAccount(QEL_CHILD_EXE, dir));
  std::string file = dir.str() + "/who";
  // The user-only flag rules out a direct launch, which would report root's ids. Inheriting
  // handles also keeps the process handle, so the exit code can be read after the child has ended.
  std::int64_t pid = LaunchProcess(child, {u"uid", Utf8ToWideString(file)}, kLaunchInheritHandles | kLaunchAsUserOnly);
  ASSERT_GT(pid, 0);
  // Starts at 1 so that the 0 checked below must come from the wait.
  DWORD code = 1;
  EXPECT_TRUE(WaitForProcessExit(pid, 10000, &code));
  EXPECT_EQ(code, 0u);
  // The child writes the ids it runs under: 65534 is the nobody account, where a child still
  // running as root would write 0.
  EXPECT_EQ(qeltest::ReadFile(file), "65534 65534 /nonexistent\n");
  // The impersonation must end after a successful launch too, or this thread would go on working
  // with the user's rights.
  EXPECT_FALSE(pt::IsImpersonating());

  // A failing launch logs the call and the command line and undoes the impersonation.
  CaptureLog log;
  pt::FailSecurityCall(pt::SecurityCall::CreateProcessAsUser, ERROR_ACCESS_DENIED);
  EXPECT_EQ(LaunchProcess(kChild, {u"exit", u"0"}, kLaunchAsUserOnly), 0);
  EXPECT_FALSE(pt::IsImpersonating());
  EXPECT_NE(log.Text().find("CreateProcessAsUser failed Error code: 5 (0x5)"), std::string::npos);
  EXPECT_NE(log.Text().find(QEL_CHILD_EXE), std::string::npos);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
