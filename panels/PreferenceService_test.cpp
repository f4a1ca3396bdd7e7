/*
 * Runs the preference fetch against a local test server and checks the request sent, the files
 * left in the consent folder and the preferences handed back. The fixture points the configuration
 * at the server before each test, and tests then change the server's answer or mode, the settings
 * or the files on disk. Locale copies and user records lie side by side in one folder, which
 * several tests rely on.
 */
#include "panels/PreferenceService.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/runtime/FileUtils.h"
#include "core/runtime/StringUtils.h"
#include "panels/UserConsentStore.h"
#include "panels/testsupport_ConsentFixture.h"
#include "tests/support/testsupport_LogCapture.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Json;

namespace fs = std::filesystem;
using qeltest::panels::ConsentTest;
using qeltest::panels::PreferenceServer;
using qeltest::panels::ServiceMode;

constexpr const char* kToken = "eyJhbGciOi.secret-token-value.sig";
constexpr const char* kUser = "u-1234567@Example";

// Each test gets its own server; the 3000 ms override ends with the fixture, and the previous
// limit returns.
class PreferenceServiceTest : public ConsentTest {
 protected:
  void SetUp() override {
    ConsentTest::SetUp();
    // A fatal failure here keeps the test body from running against a server that did not start.
    ASSERT_TRUE(server_.ok());
    WriteSettings(R"({"configSvcURL": ")" + server_.Base() + "\"}");
  }
  // Serves for both kinds of file, since a locale copy and a user record differ only in the name
  // passed.
  std::string CopyFile(const std::string& name) const { return ConsentFolder() + "/" + name + ".json"; }
  JsonValue ReadJson(const std::string& path) {
    JsonValue v;
    EXPECT_TRUE(v.Parse(qeltest::ReadFile(path))) << path;
    return v;
  }
  PreferenceServer server_;
  ScopedPreferenceServiceTimeout timeout_{3000};
};

TEST_F(PreferenceServiceTest, AddressShapes) {
  const std::string base = server_.Base();
  const std::string named = "u-1234567", empty;
  struct Case {
    const char* locale;
    const std::string* user;
    std::string url;
  } cases[] = {
      {"fr_ca", &named, base + "/kirn/fr_ca/u-1234567?includeConsentCopy=true"},
      {"fr_ca", nullptr, base + "/kirn/fr_ca?includeConsentCopy=true"},
      {"fr_ca", &empty, base + "/kirn/fr_ca?includeConsentCopy=true"},
      {"", nullptr, base + "/kirn?includeConsentCopy=true"},
      {"", &named, base + "/kirn/u-1234567?includeConsentCopy=true"},
      {"..\\..\\x", nullptr, base + "/kirn/en?includeConsentCopy=true"},
      {"en/../../admin", nullptr, base + "/kirn/en?includeConsentCopy=true"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildPreferenceServiceUrl(c.locale, c.user), c.url) << c.locale;

  // Ids that need no escaping must come back unchanged; "p%41ok" holds a finished escape and
  // stays, while in "p%zz" the z is no hex digit, so the percent sign itself becomes %25.
  struct Id {
    const char* id;
    const char* segment;
  } ids[] = {{"ABC123@AdobeID", "ABC123@AdobeID"}, {"a.b-c_d~e!$&'()*+,;=:", "a.b-c_d~e!$&'()*+,;=:"},
             {"a/b?c#d", "a%2Fb%3Fc%23d"},      {"sp ace", "sp%20ace"},
             {"p%41ok", "p%41ok"},              {"p%zz", "p%25zz"},
             {"..\\x", "..%5Cx"},               {"\xC3\xA9", "%C3%A9"}};
  for (const Id& i : ids) {
    const std::string id = i.id;
    EXPECT_EQ(BuildPreferenceServiceUrl("de", &id), base + "/kirn/de/" + i.segment + "?includeConsentCopy=true")
        << i.id;
  }
}

TEST_F(PreferenceServiceTest, ANamedFetchSavesTheCopyAndTheRecord) {
  qeltest::LogCapture log;
  JsonValue prefs;
  EXPECT_TRUE(FetchFromCloud("fr_ca", kUser, kToken, prefs));
  const auto requests = server_.Requests();
  // One request proves that a good answer is not asked for again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/config/v1/kirn/fr_ca/u-1234567@Example");
  EXPECT_EQ(requests[0].query, "includeConsentCopy=true");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kToken);

  const JsonValue answer = Json(PreferenceServer::DefaultAnswer("fr_CA"));
  EXPECT_EQ(prefs, answer.Get("preferences"));
  // The request used "fr_ca", but the file is named "fr-CA", so the name on disk is a normalised
  // form of the locale.
  EXPECT_EQ(ReadJson(CopyFile("fr-CA")), answer.Get("consentCopy"));
  EXPECT_EQ(ReadJson(AlternateFolder() + "/fr-CA.json"), answer.Get("consentCopy"));
  const JsonValue record = ReadJson(CopyFile(kUser));
  EXPECT_FALSE(record.HasMember("consentCopy"));
  EXPECT_EQ(record.Get("region").AsStdString(), "eu") << "other keys are kept as received";
  EXPECT_EQ(record.Get("userId").AsStdString(), kUser);
  EXPECT_FALSE(record.HasMember("lastUpdated"));
  EXPECT_FALSE(record.Get("userActionRequired").AsBool());
  EXPECT_FALSE(fs::exists(ConsentFolder() + "/_kirn_download_temp"));
  EXPECT_EQ(log.Text().find(kToken), std::string::npos) << "the token never reaches the log";
  EXPECT_NE(log.Text().find("FetchFromCloud: fetched and saved to disk for locale 'fr_ca'"), std::string::npos);
}

TEST_F(PreferenceServiceTest, AnAnonymousFetchNeverTouchesANamedRecord) {
  JsonValue named = DefaultConsentRecord();
  named["marker"] = "mine";
  ASSERT_TRUE(SaveUserConsentToFile(named, kUser, false));
  const std::string before = qeltest::ReadFile(CopyFile(kUser));
  // The answer has no consentCopy and one entry with a null optIn, which drives the checks on the
  // missing "de" file and on userActionRequired.
  server_.SetAnswer(R"({"preferences": [{"consentId": "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP", "optIn": null}]})");
  JsonValue prefs;
  EXPECT_TRUE(FetchFromCloud("de", kUser, "", prefs));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/config/v1/kirn/de");
  EXPECT_EQ(requests[0].authorization, "");
  // Comparing the raw text also catches a rewrite that would change only the formatting.
  EXPECT_EQ(qeltest::ReadFile(CopyFile(kUser)), before);
  const JsonValue anonymous = ReadJson(CopyFile("UnNamed"));
  EXPECT_TRUE(anonymous.Get("userActionRequired").AsBool()) << "an undecided entry needs the user";
  EXPECT_EQ(prefs.Size(), 1u);
  EXPECT_FALSE(fs::exists(CopyFile("de"))) << "no copy in the answer, none written";
}

TEST_F(PreferenceServiceTest, BadAnswersKeepTheCopyAndRenewTheStoredRecord) {
  struct Case {
    const char* name;
    ServiceMode mode;
  } cases[] = {{"500", ServiceMode::Status500},   {"garbage", ServiceMode::Garbage},
               {"truncated", ServiceMode::Truncated}, {"huge", ServiceMode::Huge},
               {"wrong types", ServiceMode::WrongTypes}, {"slow", ServiceMode::Slow}};
  // Nested inside the fixture's override: the limit goes from 3000 to 300 ms here and back to 3000
  // at the end. With the server delaying 5000 ms, a try in the slow case runs out first.
  ScopedPreferenceServiceTimeout shortTries(300);
  server_.slowMs = 5000;
  for (const Case& c : cases) {
    server_.mode = c.mode;
    // Starting from an empty folder keeps one case's files from satisfying the next.
    fs::remove_all(ConsentFolder());
    qeltest::WriteFile(CopyFile("it"), R"({"title": "cached"})");
    JsonValue stored = Json(R"({"preferences": [{"consentId": "VORN_PUD_GO_TO_MARKET_DESKTOP", "optIn": true}],
                                 "userActionRequired": false})");
    ASSERT_TRUE(SaveUserConsentToFile(stored, kUser, false));
    // Ageing by 30 * 3600 = 108000, thirty hours in seconds, makes the fresh read below depend on
    // the record being saved again.
    Age(CopyFile(kUser), 30 * 3600);
    JsonValue prefs;
    EXPECT_TRUE(FetchFromCloud("it", kUser, kToken, prefs)) << c.name;
    EXPECT_EQ(qeltest::ReadFile(CopyFile("it")), R"({"title": "cached"})") << c.name;
    EXPECT_EQ(prefs, stored.Get("preferences")) << c.name;
    JsonValue fresh;
    EXPECT_TRUE(ReadFreshConsentFromDisk(fresh, kUser)) << c.name << ": saved again, so fresh";
    EXPECT_FALSE(fs::exists(ConsentFolder() + "/_kirn_download_temp")) << c.name;
  }
}

TEST_F(PreferenceServiceTest, AnUnreachableServiceGivesTheDefaultRecord) {
  struct Case {
    const char* name;
    std::string base;
  } cases[] = {{"closed port", "http://127.0.0.1:" + std::to_string(qeltest::panels::ClosedLoopbackPort()) + "/config/v1"},
               {"not http", "file:///etc/config/v1"}};
  for (const Case& c : cases) {
    // Replaces the fixture's setting, so the running test server is not the one addressed.
    WriteSettings(R"({"configSvcURL": ")" + c.base + "\"}");
    fs::remove_all(ConsentFolder());
    JsonValue prefs;
    EXPECT_TRUE(FetchFromCloud("en", kUser, kToken, prefs)) << c.name;
    EXPECT_EQ(prefs, DefaultConsentRecord().Get("preferences")) << c.name;
    const JsonValue saved = ReadJson(CopyFile(kUser));
    EXPECT_TRUE(saved.Get("userActionRequired").AsBool()) << c.name;
    EXPECT_FALSE(fs::exists(CopyFile("en"))) << c.name;
  }
}

TEST_F(PreferenceServiceTest, ARefusedUserIdIsAskedForButNothingIsSavedUnderIt) {
  JsonValue prefs;
  // The user id "en" equals a locale name, so saving a record under it would claim the file of the
  // English copy.
  EXPECT_TRUE(FetchFromCloud("fr", "en", kToken, prefs));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/config/v1/kirn/fr/en");
  // The answer's copy is the locale's, and the id "en" never replaces the English copy.
  EXPECT_TRUE(fs::exists(CopyFile("fr")));
  EXPECT_FALSE(fs::exists(CopyFile("en")));
  // Nothing is stored for this id, so the defaults come back instead of the answer's preferences.
  EXPECT_EQ(prefs, DefaultConsentRecord().Get("preferences"));
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
