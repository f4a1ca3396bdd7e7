/*
 * Drives ProfileRedirection::Decide with the settings from WriteSettings, the launch flag kept in
 * the shared QELDialogData record and the user name passed in. The second argument of Decide turns
 * the network probe on, and the tests compare answers with and without it against a local server
 * that records its requests. The last test covers an address that never answers and one with no
 * listener. Settings are rewritten before each decision, and a fresh ProfileRedirection is built
 * for each.
 */
#include "panels/ProfileRedirection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "panels/QELDialogData.h"
#include "panels/testsupport_ConsentFixture.h"
#include "tests/support/testsupport_LogCapture.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::ConsentTest;
using qeltest::panels::PreferenceServer;

class ProfileRedirectionTest : public ConsentTest {
 protected:
  PreferenceServer server_;
};

TEST_F(ProfileRedirectionTest, TheSettingsAndTheUserDecideWithoutProbing) {
  const std::string url = server_.Url("/profile/ok");
  struct Case {
    const char* name;
    std::string settings;
    const char* user;
    bool launch;
    bool redirect;
  } cases[] = {
      {"named user", R"({"userPrefProfileURL": ")" + url + "\"}", "u-1234567", false, true},
      {"UnNamed", R"({"userPrefProfileURL": ")" + url + "\"}", "UnNamed", false, false},
      {"no user", R"({"userPrefProfileURL": ")" + url + "\"}", "", false, false},
      {"launch request", R"({"userPrefProfileURL": ")" + url + "\"}", "u-1234567", true, false},
      {"switched off", R"({"userPrefProfileRedirect": 0, "userPrefProfileURL": ")" + url + "\"}", "u-1234567", false,
       false},
      {"switched on", R"({"userPrefProfileRedirect": 1, "userPrefProfileURL": ")" + url + "\"}", "u-1234567", false,
       true},
      {"no address", R"({"userPrefProfileRedirect": 1})", "u-1234567", false, false},
      {"empty address", R"({"userPrefProfileURL": ""})", "u-1234567", false, false},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    // The launch flag lives in the shared record, so it is set before Decide runs, and the record
    // is destroyed after each round so that a true flag cannot reach the next case.
    QELDialogData::GetInstance()->SetActiveNotification(c.launch);
    EXPECT_EQ(ProfileRedirection().Decide(c.user, false), c.redirect) << c.name;
    QELDialogData::GetInstance(kDestroy);
  }
  EXPECT_TRUE(server_.Requests().empty()) << "no probe without asking for one";
  std::string address;
  WriteSettings(R"({"userPrefProfileURL": "https://profile.example.invalid/me"})");
  EXPECT_TRUE(ProfileRedirection::GetProfileURL(address));
  EXPECT_EQ(address, "https://profile.example.invalid/me");
}

TEST_F(ProfileRedirectionTest, TheProbeAsksTheAddressWithAHeadRequest) {
  struct Case {
    const char* path;
    bool reachable;
  } cases[] = {{"/profile/ok", true}, {"/profile/moved", true}, {"/profile/missing", false}};
  for (const Case& c : cases) {
    WriteSettings(R"({"userPrefProfileURL": ")" + server_.Url(c.path) + "\"}");
    // The server keeps requests from earlier rounds, so this count is also the index of the first
    // request this round makes: with two already recorded, the probe is requests[2].
    const size_t before = server_.Requests().size();
    EXPECT_EQ(ProfileRedirection(5000, 2000).Decide("u-1234567", true), c.reachable) << c.path;
    const auto requests = server_.Requests();
    // More than one new request is accepted, but the first must be the HEAD for the configured
    // path. The assert also ends the test before an index past the end.
    ASSERT_GT(requests.size(), before) << c.path;
    EXPECT_EQ(requests[before].method, "HEAD") << c.path;
    EXPECT_EQ(requests[before].path, c.path);
  }
  // The inline decision does not probe: an unreachable address still redirects.
  WriteSettings(R"({"userPrefProfileURL": ")" + server_.Url("/profile/missing") + "\"}");
  EXPECT_TRUE(ProfileRedirection().Decide("u-1234567", false));
}

TEST_F(ProfileRedirectionTest, AnAddressThatNeverAnswersTimesOut) {
  qeltest::LogCapture log;
  qeltest::panels::SilentSocket silent;
  WriteSettings(R"({"userPrefProfileURL": ")" + silent.Url("/profile") + "\"}");
  const auto start = std::chrono::steady_clock::now();
  {
    ProfileRedirection redirection(200, 500);
    EXPECT_FALSE(redirection.Decide("u-1234567", true));
  }  // gone while the probe may still run: its late answer is dropped
  // A loose upper bound that leaves room for slow machines while still failing if Decide, or the
  // destructor at the end of the block, waited on the silent socket without limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(log.Text().find("ProfileRedirection::IsURLReachable timed out and return false"), std::string::npos);
  EXPECT_NE(log.Text().find("ProfileRedirection: Profile redirection is 0"), std::string::npos);
  // Nothing listening at all fails fast.
  WriteSettings(R"({"userPrefProfileURL": "http://127.0.0.1:)" + std::to_string(qeltest::panels::ClosedLoopbackPort()) +
                "/p\"}");
  EXPECT_FALSE(ProfileRedirection(5000, 500).IsURLReachable());
  // With no address in the settings the answer is false, not an error.
  WriteSettings("{}");
  EXPECT_FALSE(ProfileRedirection().IsURLReachable());
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
