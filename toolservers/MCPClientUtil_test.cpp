/*
 * Exercises the platform helper against real files, settings and processes. The signature cases
 * sign their own temporary executables with a test authority, and scoped settings limit each
 * change to one block or loop turn. The process and message tests also cover the failing paths,
 * including what reaches the log.
 */
#include "toolservers/MCPClientUtil.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport_LogCapture.h"
#include "toolservers/testsupport_toolservers.h"

using namespace Tessaron::QELDesktopSDK;
using qeltest::toolservers::MakeExecutable;
using qeltest::toolservers::ScopedSetting;
using qeltest::toolservers::TrustTestAuthority;

// Covers the near misses as well as the hits. "python3.12-evil" starts like an interpreter, but
// its rest "3.12-evil" is more than a version and ".exe", so the result is empty. "node18" leaves
// "18" and is accepted as "node".
TEST(MCPClientUtilTest, TrustedInterpretersMatchTheWholeFileName) {
  struct Case {
    const char* file;
    const char* interpreter;
  };
  const std::vector<Case> cases = {
      {"python3.12.exe", "python"}, {"python3", "python"},   {"python", "python"},    {"pythonw.exe", "python"},
      {"Python3.EXE", "python"},    {"node.exe", "node"},     {"nodejs", "nodejs"},    {"node18", "node"},
      {"javaw.exe", "java"},        {"java17", "java"},       {"ruby3.2", "ruby"},     {"perl", "perl"},
      {"bash5.2", "bash"},          {"sh", "sh"},             {"zsh.exe", "zsh"},      {"shell.exe", ""},
      {"shutdown", ""},             {"short", ""},            {"nodemalware", ""},     {"cmd.exe", ""},
      {"perlw", ""},                {"python3.12-evil", ""},  {"node.exe.bat", ""},    {"", ""},
      {"pythonista", ""},           {"java.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MCPClientUtil::TrustedInterpreterName(c.file), c.interpreter) << c.file;
}

// Runs the policy over signer, requested check, publisher and strictness. A publisher may be given
// in part: "Software" matches "Other Software Ltd". Leniency drops the publisher comparison only,
// so the unsigned file still fails.
TEST(MCPClientUtilTest, SignaturePolicyOnRealFiles) {
  TrustTestAuthority trust;
  qeltest::TempDir dir;
  const std::string maker = MakeExecutable(dir.str() + "/maker-srv", &trust.Maker());
  const std::string other = MakeExecutable(dir.str() + "/other-srv", &trust.Other());
  const std::string plain = MakeExecutable(dir.str() + "/plain-srv");
  // Left unsigned on purpose: its file name alone must get it accepted, even when no check is
  // requested.
  const std::string interpreter = MakeExecutable(dir.str() + "/bin/python3");
  struct Case {
    const char* name;
    std::string file;
    MCPSignatureCheck sigcheck;
    const char* publisher;
    int strictness;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"maker check, maker's signature", maker, kMCPSigCheckMaker, "", 2, true},
      {"maker check, another company", other, kMCPSigCheckMaker, "", 2, false},
      {"maker check, unsigned", plain, kMCPSigCheckMaker, "", 2, false},
      {"third party, its publisher, strict", other, kMCPSigCheckThirdParty, "Other Software Ltd", 2, true},
      {"third party, part of its name, strict", other, kMCPSigCheckThirdParty, "Software", 2, true},
      {"third party, another publisher, strict", other, kMCPSigCheckThirdParty, "Someone Else", 2, false},
      {"third party, another publisher, lenient", other, kMCPSigCheckThirdParty, "Someone Else", 1, true},
      {"third party, no publisher named, strict", other, kMCPSigCheckThirdParty, "", 2, true},
      {"third party, unsigned, lenient", plain, kMCPSigCheckThirdParty, "", 1, false},
      {"no check, maker's signature", maker, kMCPSigCheckNone, "", 2, false},
      {"trusted interpreter, unsigned", interpreter, kMCPSigCheckNone, "", 2, true},
      {"missing file", dir.str() + "/missing", kMCPSigCheckMaker, "", 2, false},
  };
  MCPClientUtil util;
  for (const Case& c : cases) {
    // Lives for one loop turn, so no case inherits the strictness of the one before.
    ScopedSetting strictness("MCPSignCheckThirdPartyStrictness", JsonValue(c.strictness));
    EXPECT_EQ(util.VerifyExecutableCertificate(c.file, c.file, c.sigcheck, c.publisher), c.allowed) << c.name;
  }
  // The file checked is the resolved one, not the command as written.
  EXPECT_FALSE(util.VerifyExecutableCertificate("maker-srv", plain, kMCPSigCheckMaker, ""));
  EXPECT_TRUE(util.VerifyExecutableCertificate("plain-srv", maker, kMCPSigCheckMaker, ""));
}

// The same unsigned file is accepted inside the block and refused after it, which shows that the
// bypass is read at each call and not remembered.
TEST(MCPClientUtilTest, AuthorisationBypassSkipsTheCheckWithAWarning) {
  qeltest::TempDir dir;
  const std::string plain = MakeExecutable(dir.str() + "/plain-srv");
  qeltest::LogCapture log;
  MCPClientUtil util;
  {
    ScopedSetting bypass("disableAuthForMcpExecute", JsonValue(1), ConfigScope::Runtime);
    EXPECT_TRUE(util.VerifyExecutableCertificate(plain, plain, kMCPSigCheckNone, ""));
  }
  // The bypass must leave a trace that names the command it let through.
  EXPECT_NE(log.Text().find("WARN"), std::string::npos);
  EXPECT_NE(log.Text().find("Authorization bypass is on, skipping certificate validation of '" + plain + "'"),
            std::string::npos);
  EXPECT_FALSE(util.VerifyExecutableCertificate(plain, plain, kMCPSigCheckNone, ""));
}

// Checks the defaults first, then the conversion: 3 seconds give 3000 ms, while 0 minutes falls
// back to 5 and gives 300000 ms.
TEST(MCPClientUtilTest, SettingReadersUseTheirDefaultsForNonPositiveValues) {
  EXPECT_EQ(GetMCPHttpRequestTimeoutMs(), 20000);
  EXPECT_EQ(GetMCPIdleThresholdMs(), 300000);
  {
    ScopedSetting timeout("MCPHTTPRequestTimeout", JsonValue(3));
    ScopedSetting idle("MCPIdleThresholdMin", JsonValue(0));
    EXPECT_EQ(GetMCPHttpRequestTimeoutMs(), 3000);
    EXPECT_EQ(GetMCPIdleThresholdMs(), 300000);
  }
  EXPECT_FALSE(IsQuitRequested());
  // Without the library's message handler nothing reaches the product.
  JsonValue data, reply;
  EXPECT_EQ(MCPClientUtil().SendMessageToProduct("HandleMessageFromUI", data, reply), 8);
}

// Uses a child that sleeps 30 seconds, long enough to be still running when it is checked and
// killed.
TEST(MCPClientUtilTest, ProcessesStartAndStopByPid) {
  MCPClientUtil util;
  std::int64_t pid = util.LaunchProcessWrapper("sleep", {"30"}, kLaunchInheritHandles);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(util.IsProcessRunning(pid));
  EXPECT_TRUE(util.KillProcess(pid, 2000));
  // Polled, because the process may still be ending when the kill returns.
  EXPECT_TRUE(qeltest::WaitFor([&] { return !util.IsProcessRunning(pid); }));
  qeltest::LogCapture log;
  // A program that cannot be found gives a value below 1. The failure line must name the command
  // but not show the token passed as an argument.
  EXPECT_LT(util.LaunchProcessWrapper("no-such-program-here", {"--token", "Bearer abc.def"}, kLaunchInheritHandles),
            1);
  EXPECT_NE(log.Text().find("MCPClientUtil::LaunchProcessWrapper - Launch failed, cmd: no-such-program-here"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("abc.def"), std::string::npos);
}
