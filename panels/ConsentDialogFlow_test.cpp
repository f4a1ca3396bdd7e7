/*
 * Runs the consent flow's functions against files in the fixture's folders and a test preference
 * server, then checks return values, saved records, requests and log lines. A test usually writes
 * ui.json for the cached user and a JSON record per user, makes the QELDialogData singleton when
 * the function needs it, and then makes the call. The loader tests share a ConsentFlowContext with
 * the loader, and its lock and `live` flag decide whether anything gets published. Because the
 * dialog data is one shared object, the order in which a test creates, fills or destroys it is
 * part of what is tested.
 */
#include "panels/ConsentDialogFlow.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "core/host/Exports.h"
#include "core/runtime/FileUtils.h"
#include "panels/QELDialogData.h"
#include "panels/UserConsentStore.h"
#include "panels/testsupport_ConsentFixture.h"
#include "tests/support/testsupport_LogCapture.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Json;

// The default record must hold exactly these three ids, because the test that deletes the record
// compares the whole saved array with the output of Prefs.
constexpr const char* kFirst = "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP";
constexpr const char* kSecond = "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP";
constexpr const char* kThird = "VORN_PUD_GO_TO_MARKET_DESKTOP";

bool Has(qeltest::LogCapture& log, const std::string& text) { return log.Text().find(text) != std::string::npos; }

class ConsentFlowTest : public qeltest::panels::ConsentTest {
 protected:
  void SetUp() override {
    ConsentTest::SetUp();
    // The settings point the configuration service at server_, so its Requests() shows what a
    // loader asked for, and an empty list shows that no request reached it.
    WriteSettings(R"({"configSvcURL": ")" + server_.Base() + "\"}");
  }
  void WriteUser(const std::string& id) { qeltest::WriteFile(DataFolder() + "/ui.json", "{\"user_id\": \"" + id + "\"}"); }
  void WriteRecord(const std::string& user, const std::string& json) {
    qeltest::WriteFile(ConsentFolder() + "/" + user + ".json", json);
  }
  JsonValue ReadRecord(const std::string& user) {
    JsonValue r;
    ReadUserConsentFromFile(r, user, false);
    return r;
  }
  // The arguments are pasted in as bare JSON, so they must be the words true or false.
  // Prefs("true", "false", "true") opts in to kFirst and kThird and out of kSecond.
  static std::string Prefs(const char* a, const char* b, const char* c) {
    return std::string(R"([{"consentId": ")") + kFirst + R"(", "optIn": )" + a + R"(}, {"consentId": ")" + kSecond +
           R"(", "optIn": )" + b + R"(}, {"consentId": ")" + kThird + R"(", "optIn": )" + c + "}]";
  }

  qeltest::panels::PreferenceServer server_;
};

TEST_F(ConsentFlowTest, ConsentStatusOfTheCachedUser) {
  struct Case {
    const char* name;
    const char* user;       // ui.json's user, nullptr: no ui.json
    const char* record;     // the record of the user named in the file name, nullptr: none
    const char* recordFor;
    // Age of the record file. A record 60 seconds old counts as fresh and one of 25 hours (90000
    // seconds) does not, so the limit lies between the two. The anonymous row has no
    // "userActionRequired" and still gives 0: a missing flag asks for nothing.
    long long ageSeconds;
    int status;
  } cases[] = {
      {"no record", "u1", nullptr, "u1", 0, 10},
      {"current", "u1", R"({"preferences": [{"consentId": "a", "optIn": true}], "userActionRequired": false})", "u1", 60, 0},
      {"action required", "u1", R"({"preferences": [{"consentId": "a", "optIn": true}], "userActionRequired": true})", "u1",
       60, 11},
      {"stale", "u1", R"({"preferences": [{"consentId": "a", "optIn": true}]})", "u1", 25 * 3600, 10},
      {"empty preferences", "u1", R"({"preferences": []})", "u1", 60, 10},
      {"another user's record", "u2", R"({"preferences": [{"consentId": "a", "optIn": true}]})", "u1", 60, 10},
      {"no ui.json: the anonymous record", nullptr, R"({"preferences": [{"consentId": "a", "optIn": false}]})", "UnNamed",
       60, 0},
  };
  for (const Case& c : cases) {
    // Files left by the row before would decide this row's status, so ui.json and the records of
    // all the users in the table go first. The last row depends on ui.json being absent.
    DeleteFileForced(W(DataFolder() + "/ui.json"));
    for (const char* u : {"u1", "u2", "UnNamed"}) DeleteFileForced(W(ConsentFolder() + "/" + u + ".json"));
    if (c.user) WriteUser(c.user);
    if (c.record) {
      WriteRecord(c.recordFor, c.record);
      Age(ConsentFolder() + "/" + c.recordFor + ".json", c.ageSeconds);
    }
    EXPECT_EQ(GetConsentStatus(), c.status) << c.name;
  }
}

TEST_F(ConsentFlowTest, LocalesMatchAfterNormalising) {
  // Case and the choice of '_' or '-' are ignored, but a missing region is not: "fr" and "fr-CA"
  // differ. Two empty locales match.
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {{"fr_ca", "fr-CA", true}, {"EN-us", "en_US", true}, {"fr", "fr-CA", false},
               {"ja", "ja", true},       {"", "", true},             {"de-DE", "de", false}};
  for (const Case& c : cases) EXPECT_EQ(LocalesMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST_F(ConsentFlowTest, SubmitWritesTheRecordAndClearsTheActionFlag) {
  qeltest::LogCapture log;
  // The user comes from the dialog data here; no ui.json is written in this test.
  QELDialogData::GetInstance()->SetUserId("u1");
  // A changed choice.
  WriteRecord("u1", R"({"userId": "u1", "region": "eu", "userActionRequired": true, "preferences": )" +
                        Prefs("true", "false", "false") + "}");
  // Only the second choice differs from the record, false before and true now.
  ASSERT_TRUE(WriteUserConsentToDisk(Json(Prefs("true", "true", "false"))));
  JsonValue r = ReadRecord("u1");
  EXPECT_EQ(r.Get("preferences"), Json(Prefs("true", "true", "false")));
  EXPECT_FALSE(r.Get("userActionRequired").AsBool());
  EXPECT_EQ(r.Get("region").AsStdString(), "eu");  // other keys kept
  EXPECT_TRUE(r.Get("lastUpdated").IsNumber());

  // The same choices again: still written, so the flag cannot stay set.
  WriteRecord("u1", R"({"userId": "u1", "userActionRequired": true, "preferences": )" + Prefs("true", "true", "false") + "}");
  ASSERT_TRUE(WriteUserConsentToDisk(Json(Prefs("true", "true", "false"))));
  EXPECT_FALSE(ReadRecord("u1").Get("userActionRequired").AsBool());
  EXPECT_TRUE(Has(log, "WriteUserConsentToDisk: consent unchanged"));

  // No valid record: the default record takes the choices.
  DeleteFileForced(W(ConsentFolder() + "/u1.json"));
  ASSERT_TRUE(WriteUserConsentToDisk(Json(Prefs("true", "false", "true"))));
  r = ReadRecord("u1");
  EXPECT_EQ(r.Get("preferences"), Json(Prefs("true", "false", "true")));
  EXPECT_FALSE(r.Get("userActionRequired").AsBool());

  // Ids that are not in the record are skipped, the rest applied.
  ASSERT_TRUE(WriteUserConsentToDisk(Json(std::string(R"([{"consentId": "UNKNOWN", "optIn": true},
                                                           {"consentId": ")") + kSecond + R"(", "optIn": true}])")));
  // The previous save left true, false, true. Only kSecond is submitted with a known id, so the
  // first and third keep their values and the result is true, true, true.
  EXPECT_EQ(ReadRecord("u1").Get("preferences"), Json(Prefs("true", "true", "true")));
  EXPECT_TRUE(Has(log, "UNKNOWN"));
  // The mirror follows.
  JsonValue mirror;
  std::string text;
  ASSERT_TRUE(ReadConsentFileText(W(AlternateFolder() + "/u1.json"), text));
  ASSERT_TRUE(mirror.Parse(text));
  EXPECT_EQ(mirror.Get("preferences"), Json(Prefs("true", "true", "true")));
}

TEST_F(ConsentFlowTest, SubmitWithoutAUserWritesNothing) {
  qeltest::LogCapture log;
  // Makes the dialog data but sets no user id, which is the state the call has to refuse.
  QELDialogData::GetInstance();
  EXPECT_FALSE(WriteUserConsentToDisk(Json(Prefs("true", "true", "true"))));
  EXPECT_TRUE(Has(log, "WriteUserConsentToDisk: No userId available"));
}

TEST_F(ConsentFlowTest, LoaderOfAnEndedFlowWritesNothing) {
  auto context = std::make_shared<ConsentFlowContext>();
  context->locale = "en";
  QELDialogData* data = QELDialogData::GetInstance();
  int fired = 0;
  data->SetDataReadyCallback([&] { ++fired; });
  {
    std::lock_guard<std::mutex> lock(context->lock);
    // Changed under the lock, since a loader reads the flag while holding it.
    context->live = false;  // the flow has ended
  }
  // Gives the loader a user it could publish, so the empty id checked below shows that publishing
  // was skipped.
  WriteUser("u7");
  getJsonData_Thread(context);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(data->HasConsentData());
  EXPECT_EQ(data->GetUserId(), "");
  // Without a record at all, nothing is made either.
  QELDialogData::GetInstance(kDestroy);
  getJsonData_Thread(context);
  // kGetOnly looks without creating; a plain GetInstance() would make the very object whose
  // absence is checked.
  EXPECT_EQ(QELDialogData::GetInstance(kGetOnly), nullptr);
}

TEST_F(ConsentFlowTest, LoaderPublishesEverythingAtOnce) {
  auto context = std::make_shared<ConsentFlowContext>();
  context->locale = "fr_CA";
  QELDialogData* data = QELDialogData::GetInstance();
  data->SetLocale("fr_CA");
  bool sawData = false;
  std::string sawUser;
  // The values are taken inside the callback, because checks made after the loader returns could
  // not show that user and data were both in place when it fired.
  data->SetDataReadyCallback([&] {
    sawData = data->HasConsentData();
    sawUser = data->GetUserId();
  });
  getJsonData_Thread(context);  // no ui.json: the helper is not found, so the anonymous user
  EXPECT_TRUE(sawData);
  EXPECT_EQ(sawUser, "UnNamed");
  EXPECT_EQ(data->GetConsentCopy().Get("locale").AsStdString(), "fr_CA");
  // Stops the test here if there was no request, before the next line indexes the list.
  ASSERT_FALSE(server_.Requests().empty());
  EXPECT_EQ(server_.Requests()[0].path, "/config/v1/kirn/fr_CA");  // no user without a token
}

// Without a record the data loads on a thread of its own, which outlives the
// flow; finalisation waits for it, and keeps the services of one that
// outlives the wait instead of destroying them under it.
TEST_F(ConsentFlowTest, FinalisationWaitsForTheLoaderThread) {
  auto context = std::make_shared<ConsentFlowContext>();
  context->locale = "en";
  QELDialogData::GetInstance();
  qeltest::LogCapture log;  // installed before the loader thread starts logging
  // Declared after the log and the context, so an early return releases the lock before either of
  // them is destroyed.
  std::unique_lock<std::mutex> held(context->lock);  // the loader stops at its publishing step
  // The load has to take the threaded path: an inline one would lock a mutex this thread already
  // holds.
  ASSERT_FALSE(StartConsentDataLoad(context));
  // The 20 ms must run out, as the loader cannot finish without the lock held here.
  EXPECT_FALSE(WaitForConsentLoaders(20));
  EXPECT_EQ(ConsentLoadersRunning(), 1);
  Finalize_QelSDKUI();
  EXPECT_TRUE(Has(log, "Finalize_QelSDKUI: background threads still running")) << log.Text();
  // Has to come before the long wait, or the loader would stay blocked for all of it.
  held.unlock();
  EXPECT_TRUE(WaitForConsentLoaders(60000));
  EXPECT_EQ(ConsentLoadersRunning(), 0);
  // Nothing is left to wait for.
  const std::size_t before = log.Text().size();
  Finalize_QelSDKUI();
  // The log still holds the line from the first finalisation, so the search starts at the size
  // taken before the second call.
  EXPECT_EQ(log.Text().find("background threads still running", before), std::string::npos) << log.Text();
}

TEST_F(ConsentFlowTest, LaunchWithCurrentConsentMakesNoRecord) {
  qeltest::LogCapture log;
  WriteUser("u1");
  // Just written, so fresh, and with nothing to ask: the status is 0 and the launch ends before
  // any dialog data is made.
  WriteRecord("u1", R"({"preferences": [{"consentId": "a", "optIn": true}], "userActionRequired": false})");
  EXPECT_EQ(RunDisplayDADialog(true, nullptr, "en"), 0);
  EXPECT_EQ(QELDialogData::GetInstance(kGetOnly), nullptr);
  EXPECT_TRUE(Has(log, "Dialog already shown at product launch"));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ConsentFlowTest, LocaleMismatchStillDismissesAtLaunch) {
  qeltest::LogCapture log;
  auto context = std::make_shared<ConsentFlowContext>();
  QELDialogData* data = QELDialogData::GetInstance();
  data->SetLocale("fr");
  data->SetActiveNotification(true);
  // The setters put in place by hand what a loader would publish, with a copy in "de" against the
  // requested "fr". The mismatch is only logged; the flow still goes on to skip the dialog and end
  // with 0.
  data->SetConsentCurrent();
  data->SetConsentCopy(Json(R"({"locale": "de", "copies": []})"));
  data->SetUserPreferences(Json("[]"));
  QELAfterUIInitialized(context);  // returns without a window: nothing to ask
  EXPECT_TRUE(Has(log, "Locale mismatch - requested 'fr' but cached 'de'"));
  EXPECT_TRUE(Has(log, "UserConsentWebPanel::ShowModal: Skipping dialog show"));
  EXPECT_TRUE(Has(log, "Display User Consent Panel done 0"));
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
