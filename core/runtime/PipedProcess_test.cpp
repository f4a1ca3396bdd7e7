/*
 * Runs PipedProcess against a real child program, whose first argument picks how it behaves. The
 * tests cover lines in both directions, a restart after Stop, forced termination, a zero timeout,
 * flooded standard error and a failed start. The exit code tells how the child ended: 0 by itself,
 * 1 when Stop terminated it.
 */
#include "core/runtime/PipedProcess.h"

#include <gtest/gtest.h>

#include "core/runtime/ProcessLauncher.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {
namespace {

const std::string kChild = QEL_CHILD_EXE;

DWORD ExitCodeAfterStop(PipedProcess& p) {
  // A separate handle is needed because Stop closes the one PipedProcess holds and resets the pid;
  // while this one is open, the exit code can still be read.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(p.GetPid()));
  EXPECT_NE(h, nullptr);
  p.Stop();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return code;
}

TEST(PipedProcess, LinesGoBothWaysAndStopLetsTheChildEndByItself) {
  PipedProcess p;
  std::string line, err;
  EXPECT_FALSE(p.WriteLine("x"));
  EXPECT_FALSE(p.ReadLine(line, err, 0));
  ASSERT_TRUE(p.Start(kChild, {"echo"}));
  EXPECT_FALSE(p.Start(kChild, {"echo"}));
  EXPECT_GT(p.GetPid(), 0);
  EXPECT_TRUE(p.IsRunning());
  EXPECT_TRUE(p.WriteLine("  hello world  "));
  ASSERT_TRUE(p.ReadLine(line, err, 10000));
  EXPECT_EQ(line, "hello world");
  EXPECT_EQ(err, "");
  // A long wait keeps a slow machine from turning a normal end into a termination.
  p.SetStopWaitMs(10000);
  // The echo child ends when its input closes: exit code 0, not terminated.
  EXPECT_EQ(ExitCodeAfterStop(p), 0u);
  EXPECT_EQ(p.GetPid(), 0);
  EXPECT_FALSE(p.IsRunning());
  // It can be started again.
  ASSERT_TRUE(p.Start(kChild, {"crlf"}));
  ASSERT_TRUE(p.ReadLine(line, err, 10000));
  EXPECT_EQ(line, "x");
  ASSERT_TRUE(p.ReadLine(line, err, 10000));
  EXPECT_EQ(line, "y");
  // No further line comes before the time runs out, and ReadLine has cleared the old text on
  // entry.
  EXPECT_FALSE(p.ReadLine(line, err, 50));
  EXPECT_EQ(line, "");
}

TEST(PipedProcess, AChildThatIgnoresItsInputIsTerminated) {
  PipedProcess p;
  ASSERT_TRUE(p.Start(kChild, {"ignore-stdin"}));
  std::string line, err;
  ASSERT_TRUE(p.ReadLine(line, err, 10000));
  EXPECT_EQ(line, "ready");
  // Timeout 0 polls once and returns at once.
  EXPECT_FALSE(p.ReadLine(line, err, 0));
  p.SetStopWaitMs(50);
  EXPECT_EQ(ExitCodeAfterStop(p), 1u);
}

TEST(PipedProcess, AZeroTimeOutStillReturnsALineAlreadyInThePipe) {
  PipedProcess p;
  ASSERT_TRUE(p.Start(kChild, {"crlf"}));
  ASSERT_TRUE(WaitForProcessExit(p.GetPid(), 10000, nullptr));  // all it wrote waits in the pipe
  std::string line, err;
  ASSERT_TRUE(p.ReadLine(line, err, 0));
  EXPECT_EQ(line, "x");
  ASSERT_TRUE(p.ReadLine(line, err, 0));
  EXPECT_EQ(line, "y");
  EXPECT_FALSE(p.ReadLine(line, err, 0));
}

TEST(PipedProcess, StandardErrorIsDrainedWhileNobodyReads) {
  PipedProcess p;
  // Far more than a pipe holds; the child would block if it were not drained.
  ASSERT_TRUE(p.Start(kChild, {"flood-stderr", "600000"}));
  EXPECT_TRUE(WaitForProcessExit(p.GetPid(), 10000, nullptr));
  std::string line, err;
  ASSERT_TRUE(p.ReadLine(line, err, 10000));
  EXPECT_EQ(line, "done");
  // 600000 is below kMaxStderrBytes, 1048576, so no byte was dropped. This read hands the text
  // over, which leaves nothing for the next one.
  EXPECT_EQ(err.size(), 600000u);
  EXPECT_FALSE(p.ReadLine(line, err, 0));
  EXPECT_EQ(err, "");
}

TEST(PipedProcess, AMissingExecutableDoesNotStart) {
  PipedProcess p;
  EXPECT_FALSE(p.Start("/nonexistent/qel-child", {"echo"}));
  EXPECT_EQ(p.GetPid(), 0);
  EXPECT_FALSE(p.IsRunning());
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
