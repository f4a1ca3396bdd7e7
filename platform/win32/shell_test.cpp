/*
 * Checks the status ShellExecuteW returns and the calls its recorder keeps. While a
 * ScopedShellExecuteRecorder lives, calls are noted and nothing is started.
 */
#include <gtest/gtest.h>

#include "platform/win32/shell.h"
#include "platform/win32/testsupport_shell.h"

namespace T = qeltest::platform;

namespace {
// The status comes back dressed as an HINSTANCE; as an integer it can be compared with 32, above
// which lies success, and with the SE_ERR_ codes.
INT_PTR Code(HINSTANCE h) { return reinterpret_cast<INT_PTR>(h); }
}  // namespace

TEST(ShellExecute, OpenIsRecordedWhileTestsRecord) {
  T::ScopedShellExecuteRecorder rec;
  EXPECT_GT(Code(ShellExecuteW(nullptr, u"open", u"https://example.invalid/a b", nullptr, nullptr, SW_SHOWNORMAL)), 32);
  EXPECT_GT(Code(ShellExecuteW(nullptr, nullptr, u"mailto:a@example.invalid", nullptr, nullptr, SW_SHOW)), 32);
  auto calls = T::ShellExecuteCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, u"open");
  EXPECT_EQ(calls[0].file, u"https://example.invalid/a b");
  EXPECT_EQ(calls[0].showCmd, SW_SHOWNORMAL);
  EXPECT_EQ(calls[1].operation, u"");
}

TEST(ShellExecute, RecordedFailureAndBadArgumentsAreAnsweredWithShellCodes) {
  {
    T::ScopedShellExecuteRecorder rec(SE_ERR_NOASSOC);
    EXPECT_EQ(Code(ShellExecuteW(nullptr, u"open", u"https://example.invalid/", nullptr, nullptr, SW_SHOW)),
              SE_ERR_NOASSOC);
  }
  // The recorder's scope has closed, so recording is off here and these codes must come from
  // ShellExecuteW's handling of its arguments.
  EXPECT_EQ(Code(ShellExecuteW(nullptr, u"open", nullptr, nullptr, nullptr, SW_SHOW)), SE_ERR_FNF);
  EXPECT_EQ(Code(ShellExecuteW(nullptr, u"open", u"", nullptr, nullptr, SW_SHOW)), SE_ERR_FNF);
  EXPECT_EQ(Code(ShellExecuteW(nullptr, u"print", u"/tmp/x.txt", nullptr, nullptr, SW_SHOW)), SE_ERR_NOASSOC)
      << "only open is known";
}
