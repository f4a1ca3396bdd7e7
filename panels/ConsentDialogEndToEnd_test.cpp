// "DisplayDADialog" driven through the exports as a product would, from its
// UI thread: the helper double answers "GetUserID", a local preference
// service answers the fetch, the core-library double records
// "SetDADialogShown", and the dialog is used in the real browser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/host/CoreLibraryMessages.h"
#include "core/host/Exports.h"
#include "core/host/LibraryPathConfig.h"
#include "core/host/testsupport_SiblingDoubles.h"
#include "core/identity/QelSDKUtil.h"
#include "core/net/testsupport_CaBundle.h"
#include "core/net/testsupport_LocalServers.h"
#include "core/runtime/StringUtils.h"
#include "panels/ConsentDialogFlow.h"
#include "panels/PreferenceService.h"
#include "panels/QELDialogData.h"
#include "panels/UserConsentWebPanel.h"
#include "panels/testsupport_ConsentFixture.h"
#include "panels/testsupport_ConsentPanelDriver.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_shell.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/win32.h"
#include "tests/support/testsupport_LogCapture.h"

namespace Tessaron::QELDesktopSDK {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These ids name the choices in the service's answers and in the stored record, and they are also
// the element ids of the check boxes in the page, so one constant serves file checks and clicks
// alike.
constexpr const char* kFirst = "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP";
constexpr const char* kSecond = "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP";
constexpr const char* kThird = "VORN_PUD_GO_TO_MARKET_DESKTOP";
constexpr const char* kUser = "user-42";

LRESULT CALLBACK FrameProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(h, msg, wp, lp); }

// The parser runs without exceptions, so a missing or malformed file becomes a null value instead
// of a throw from the parse.
json ReadJson(const std::string& path) {
  std::ifstream in(path);
  json j = json::parse(in, nullptr, false);
  return j.is_discarded() ? json() : j;
}

bool Has(qeltest::LogCapture& log, const std::string& text) { return log.Text().find(text) != std::string::npos; }

// Surrounds the dialog with a whole product: doubles for the core library and the helper in kit_,
// a local preference service, and a UI thread that owns the frame window. SetUp builds these from
// the outside in, and TearDown finalises the library before it stops the thread and resets the
// process-wide state.
class ConsentDialogEndToEnd : public qeltest::panels::ConsentTest {
 protected:
  void SetUp() override {
    ConsentTest::SetUp();
    ASSERT_TRUE(service_.ok());
    // Senders, library paths and the helper object outlive a single test, so they are reset first;
    // otherwise this test could go on using the previous test's kit folder.
    ReleaseLibrarySenders();
    ResetLibraryPathConfig();
    QelSDKUtil::GetInstance(kDestroy);
    kit_ = Root() + "/kit";
    qeltest::PlaceDouble("QelSDKCore", "v2", kit_);
    fs::copy_file(QEL_HELPER_EXE, kit_ + "/QelSDKUtil", fs::copy_options::overwrite_existing);
    QelSDKUtilServices helper;
    // The path is captured by value in the lambda below, because the helper services are used long
    // after SetUp has returned.
    const std::u16string helperPath = Utf8ToWideString(kit_ + "/QelSDKUtil");
    helper.findHelper = [helperPath] { return helperPath; };
    QelSDKUtil::SetServices(helper);
    const std::string host = WideToUtf8String(HostExecutableFolder());
    // The library path is listed under the folder of the running test executable, which is the
    // host here, and leads to the kit folder with the doubles.
    qeltest::WriteFile(DataFolder() + "/slp.json", json{{"ProductLibraryPath", {{host, {{"QEL", kit_}}}}}}.dump());
    core_.Set({{"replies", {{"SetDADialogShown", {{"_returnCode", 0}}}}}});
    helperScript_ = Root() + "/helper-script.json";
    helperRecord_ = Root() + "/helper-record.jsonl";
    ::setenv("QEL_HELPER_SCRIPT", helperScript_.c_str(), 1);
    // These are the defaults: a helper that knows kUser, and settings with just the service
    // address. A test that needs something else calls Helper or Settings again before Display,
    // which writes the file anew.
    Helper(json::object());
    Settings("");

    product_ = std::make_unique<qeltest::platform::UiThread>();
    // A window belongs to the thread that creates it, so the frame is created on the product's
    // thread, where the exports are initialised and the dialog request later runs.
    frame_ = product_->Run([] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &FrameProc;
      wc.lpszClassName = u"ConsentHostFrame";
      RegisterClassW(&wc);
      return CreateWindowExW(0, u"ConsentHostFrame", u"Product", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 1600, 900,
                             nullptr, nullptr, nullptr, nullptr);
    });
    ASSERT_NE(frame_, nullptr);
    ASSERT_EQ(product_->Run([] { return Initialize_QelSDKUI(); }), 0);
  }
  void TearDown() override {
    // A loader may outlive its dialog; the library is finalised after it.
    EXPECT_TRUE(qeltest::WaitFor([] { return ConsentLoadersRunning() == 0; }, std::chrono::seconds(60)));
    // TearDown also runs when an assertion stopped SetUp early, so the product thread may not
    // exist.
    if (product_) {
      product_->Run([] { return Finalize_QelSDKUI(); });
      // DestroyWindow works just from the thread that created the window, hence the detour through
      // Run.
      product_->Run([this] { return DestroyWindow(frame_); });
      product_.reset();
    }
    QelSDKUtil::GetInstance(kDestroy);
    QelSDKUtil::SetServices(QelSDKUtilServices());
    ReleaseLibrarySenders();
    ResetLibraryPathConfig();
    ::unsetenv("QEL_HELPER_SCRIPT");
    ConsentTest::TearDown();
  }

  // The settings file with the preference service and `more` members.
  void Settings(const std::string& more) {
    // `more` is raw JSON text without a leading comma. For example, "EnableUtilFallback": 1 gives
    // {"configSvcURL": "<base>", "EnableUtilFallback": 1}.
    WriteSettings(R"({"configSvcURL": ")" + service_.Base() + "\"" + (more.empty() ? "" : ", " + more) + "}");
  }
  void Helper(json steps) {
    steps["record"] = helperRecord_;
    // A test that scripts another command still needs an identity for the loader, so an answer
    // naming kUser is added unless the test brings its own.
    if (!steps.contains("GetUserID"))
      steps["GetUserID"] = {{"reply", {{"user_info", {{"user_id", kUser}}}}}, {"tokenExp", 4102444800}};
    qeltest::WriteFile(helperScript_, steps.dump());
  }
  // The helper's record holds one JSON object per line. Calls are picked by the text
  // "command=<method>" in their arguments and unreadable lines are skipped. If the helper was not
  // started there is no file to read and the list is empty, which is how a test shows that no call
  // was made.
  std::vector<json> HelperCalls(const std::string& method) {
    std::vector<json> out;
    std::ifstream in(helperRecord_);
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["argv"].dump().find("command=" + method) != std::string::npos) out.push_back(j);
    }
    return out;
  }

  // "DisplayDADialog" sent on the product's UI thread; the future holds the reply.
  std::future<json> Display(bool atLaunch, const std::string& locale) {
    // std::function needs a callable that can be copied and a promise can only be moved, so the
    // job holds it through a shared pointer.
    auto done = std::make_shared<std::promise<json>>();
    auto reply = done->get_future();
    // JSON has no type for a window handle, so it travels as a 64-bit integer.
    const json request = {{"isActiveNotification", atLaunch},
                          {"mainWindow", static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(frame_))},
                          {"locale", locale}};
    // Post receives the address of the job, so the job lives in the fixture and not on this stack.
    // A second Display would overwrite it while the first may still be running; use one at a time.
    job_ = [done, request] {
      char* out = ProcessMessage_QelSDKUI("DisplayDADialog", request.dump().c_str());
      json j = out ? json::parse(out, nullptr, false) : json();
      // The reply belongs to the library and goes back through its own free function. json::parse
      // has copied what it needs by then.
      FreeMessage_QelSDKUI(out);
      done->set_value(j);
    };
    product_->Post(&job_);
    return reply;
  }
  // The bounded wait makes a dialog that hangs fail the test instead of blocking it for ever.
  static bool Within(std::future<json>& f, std::chrono::seconds s) { return f.wait_for(s) == std::future_status::ready; }

  std::string RecordPath(const std::string& user) const { return ConsentFolder() + "/" + user + ".json"; }
  // ui.json has to name the same user, because GetConsentStatus looks the record up through it.
  // With actionRequired false the status is 0 (nothing to ask), with true it is 11 (the user must
  // still decide).
  void WriteFreshRecord(bool actionRequired) {
    qeltest::WriteFile(DataFolder() + "/ui.json", json{{"user_id", kUser}}.dump());
    json record = {{"userId", kUser},
                   {"preferences", json::array({{{"consentId", kFirst}, {"optIn", true}},
                                                {{"consentId", kSecond}, {"optIn", false}},
                                                {{"consentId", kThird}, {"optIn", false}}})},
                   {"userActionRequired", actionRequired}};
    qeltest::WriteFile(RecordPath(kUser), record.dump());
  }
  bool BrowserAvailable() { return !qeltest::platform::ChromiumPath().empty(); }

  qeltest::panels::PreferenceServer service_;
  qeltest::TempDir doublesDir_;
  // Members are initialised in the order they are declared, so doublesDir_ has to stay above this
  // line.
  qeltest::DoubleScript core_{"QelSDKCore", doublesDir_};
  std::string kit_, helperScript_, helperRecord_;
  std::unique_ptr<qeltest::platform::UiThread> product_;
  HWND frame_ = nullptr;
  std::function<void()> job_;
  qeltest::panels::ConsentPanelDriver driver_;
};

TEST_F(ConsentDialogEndToEnd, TicksInThePageAreStoredMirroredAndReported) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no browser";
  // This test writes no record beforehand, so the loader has to take the identity from the helper
  // and the choices from the service.
  std::future<json> reply = Display(false, "en-US");
  ASSERT_TRUE(driver_.WaitForFilledPage());
  // The service's copy and choices are what the page shows.
  EXPECT_EQ(driver_.Eval("document.querySelector('#title-bar .title-bar-text').textContent"), "Service title");
  EXPECT_EQ(driver_.Eval(std::string("String(document.getElementById('") + kThird + "').checked)"), "true");
  EXPECT_EQ(driver_.Eval(std::string("String(document.getElementById('") + kSecond + "').checked)"), "false");
  EXPECT_TRUE(driver_.Screenshot("consent-dialog-host"));
  // Both clicks turn a box away from what the service sent: the second goes from off to on, the
  // third from on to off. Storing the service's choices unchanged would therefore not match
  // `want`.
  ASSERT_TRUE(driver_.Click(kSecond));  // ticked
  ASSERT_TRUE(driver_.Click(kThird));   // unticked
  ASSERT_TRUE(driver_.Click("ok-button"));
  ASSERT_TRUE(Within(reply, std::chrono::seconds(30)));
  EXPECT_EQ(reply.get()["_returnCode"], 0);

  const json want = json::array({{{"consentId", kFirst}, {"optIn", true}},
                                 {{"consentId", kSecond}, {"optIn", true}},
                                 {{"consentId", kThird}, {"optIn", false}}});
  // The flow writes the record before it returns, and the reply follows after that, so the files
  // can be read without waiting.
  const json record = ReadJson(RecordPath(kUser));
  EXPECT_EQ(record["preferences"], want) << record.dump();
  EXPECT_EQ(record["userActionRequired"], false);
  EXPECT_TRUE(record["lastUpdated"].is_number());
  EXPECT_EQ(ReadJson(AlternateFolder() + "/" + kUser + ".json")["preferences"], want);
  const auto shown = core_.Messages("SetDADialogShown");
  ASSERT_EQ(shown.size(), 1u);
  const json sent = shown[0]["data"];
  EXPECT_EQ(sent["DialogShown"], true);
  EXPECT_EQ(sent["preferences"], want);
  // Identity came from the helper and went to the service with its token.
  EXPECT_EQ(ReadJson(DataFolder() + "/ui.json")["user_id"], kUser);
  const auto requests = service_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, std::string("/config/v1/kirn/en-US/") + kUser);
  // rfind with position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(requests[0].authorization.rfind("Bearer ", 0), 0u);
  // kGetOnly does not create the object, so null means that the flow destroyed it at its end.
  EXPECT_EQ(QELDialogData::GetInstance(kGetOnly), nullptr);  // the flow's record is gone
}

TEST_F(ConsentDialogEndToEnd, FreshRecordAtLaunchShowsNothing) {
  // A fresh record without a pending action gives status 0. At launch the flow then returns before
  // it creates dialog data or a loader, so there is no page, no request and no message to the
  // core. No browser is needed.
  WriteFreshRecord(false);
  std::future<json> reply = Display(true, "en");
  ASSERT_TRUE(Within(reply, std::chrono::seconds(10)));
  EXPECT_EQ(reply.get()["_returnCode"], 0);
  EXPECT_EQ(driver_.PagesSeen(), 0);
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_TRUE(core_.Messages("SetDADialogShown").empty());
  EXPECT_EQ(QELDialogData::GetInstance(kGetOnly), nullptr);
}

TEST_F(ConsentDialogEndToEnd, UnchangedSubmitStillClearsTheActionFlag) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no browser";
  // This gives status 11, so the shortcut for product launch is not taken although the record is
  // fresh.
  WriteFreshRecord(true);  // fresh, but the user must still decide
  Age(RecordPath(kUser), 60);
  // With the texts on disk nothing is fetched: the data is loaded inline.
  qeltest::WriteFile(ConsentFolder() + "/en.json",
                     json::parse(qeltest::panels::PreferenceServer::DefaultAnswer("en"))["consentCopy"].dump());
  std::future<json> reply = Display(true, "en");
  ASSERT_TRUE(driver_.WaitForFilledPage());
  // Nothing was ticked or unticked. The submit must still be saved, because saving is what clears
  // userActionRequired; otherwise the dialog would come back at the next launch.
  ASSERT_TRUE(driver_.Click("ok-button"));
  ASSERT_TRUE(Within(reply, std::chrono::seconds(30)));
  EXPECT_EQ(ReadJson(RecordPath(kUser))["userActionRequired"], false);
  EXPECT_EQ(core_.Messages("SetDADialogShown").size(), 1u);
  // The next launch asks nothing.
  EXPECT_EQ(GetConsentStatus(), 0);
}

TEST_F(ConsentDialogEndToEnd, ProfileRedirectOpensTheDefaultBrowser) {
  fs::create_directories(Root() + "/certs");
  const qeltest::net::TestCertificates certs = qeltest::net::MakeTestCertificates(Root() + "/certs");
  ASSERT_TRUE(certs.ok);
  qeltest::net::LocalHttpServer profile(&certs);
  ASSERT_TRUE(profile.ok());
  // The test's own authority has to be known before the request goes out, or the certificate of
  // the local server would not be accepted.
  qeltest::net::SetCaBundle(certs.caPem);
  // The recorder takes the call that would open a real browser, so the test can read the address
  // from it.
  qeltest::platform::ScopedShellExecuteRecorder shell;
  // Status 0 is a precondition here: the loader considers the redirect just when the consent is
  // current.
  WriteFreshRecord(false);
  const std::string url = profile.Url("/status/200");
  Settings(R"("userPrefProfileURL": ")" + url + "\"");
  // With isActiveNotification set, status 0 would end the request at once and the redirect would
  // not be reached.
  std::future<json> reply = Display(false, "en");  // from the product's menu
  ASSERT_TRUE(Within(reply, std::chrono::seconds(30)));
  qeltest::net::SetCaBundle("");
  EXPECT_EQ(reply.get()["_returnCode"], 0);
  const auto calls = qeltest::platform::ShellExecuteCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(WideToUtf8String(calls[0].file), url);
  EXPECT_EQ(WideToUtf8String(calls[0].operation), "open");
  // The user made no choice in the dialog, so there is nothing to report to the core.
  EXPECT_TRUE(core_.Messages("SetDADialogShown").empty());
}

TEST_F(ConsentDialogEndToEnd, BrowserThatCannotStartFallsBackToTheHelpersDialog) {
  qeltest::LogCapture log;
  Settings(R"("EnableUtilFallback": 1)");
  Helper({{"DisplayDADialog", {{"exit", 0}}}});
  // No program exists at this path, so the browser's start fails on any machine, with or without a
  // browser installed.
  qeltest::platform::ScopedChromiumPath noBrowser("/nonexistent/chromium");
  std::future<json> reply = Display(false, "de-DE");
  ASSERT_TRUE(Within(reply, std::chrono::seconds(30)));  // the host's thread returns
  EXPECT_EQ(reply.get()["_returnCode"], 0);
  const auto calls = HelperCalls("DisplayDADialog");
  ASSERT_EQ(calls.size(), 1u) << log.Text();
  EXPECT_EQ(calls[0]["input"]["locale"], "de-DE");
  EXPECT_EQ(calls[0]["input"]["an"], false);
  // The helper showed its own dialog, so this flow has no submitted choices; it neither notifies
  // the core nor writes a record.
  EXPECT_TRUE(core_.Messages("SetDADialogShown").empty());
  // The helper's thread logs its end after it has closed the dialog.
  EXPECT_TRUE(qeltest::WaitFor([&] { return Has(log, "Dialog with QelSdkUtil thread completed with result 0"); }));
  EXPECT_TRUE(Has(log, "UserConsent not saved.")) << log.Text();
}

TEST_F(ConsentDialogEndToEnd, BrowserThatCannotStartWithoutFallbackEndsTheDialog) {
  // Same failure as in the test before, but the settings do not enable the fallback: the dialog
  // ends, the helper is not asked to show one, and the product still gets 0.
  qeltest::platform::ScopedChromiumPath noBrowser("/nonexistent/chromium");
  std::future<json> reply = Display(false, "en");
  ASSERT_TRUE(Within(reply, std::chrono::seconds(30)));
  EXPECT_EQ(reply.get()["_returnCode"], 0);
  EXPECT_TRUE(HelperCalls("DisplayDADialog").empty());
}

TEST_F(ConsentDialogEndToEnd, ServiceDownGivesTheBuiltInTexts) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no browser";
  // Nothing listens on this port, so the fetch fails. The shorter timeout below limits how long
  // the page can stay without its data.
  WriteSettings(R"({"configSvcURL": "http://127.0.0.1:)" + std::to_string(qeltest::panels::ClosedLoopbackPort()) +
                R"(/config/v1"})");
  ScopedPreferenceServiceTimeout timeout(2000);
  std::future<json> reply = Display(false, "ja");
  ASSERT_TRUE(driver_.WaitForFilledPage());
  EXPECT_EQ(driver_.Eval("document.querySelectorAll('#consent-list li').length"), "3");
  EXPECT_EQ(driver_.Eval(std::string("String(document.getElementById('") + kFirst + "').disabled)"), "true");
  // The check asks just that the button does not read "Done", so it does not depend on the wording
  // of the Japanese text.
  EXPECT_NE(driver_.Eval("document.getElementById('ok-button').textContent"), "Done");
  EXPECT_TRUE(driver_.Screenshot("consent-dialog-builtin-ja"));
  ASSERT_TRUE(driver_.Click("ok-button"));
  ASSERT_TRUE(Within(reply, std::chrono::seconds(30)));
  // The default record took the submitted choices.
  const json record = ReadJson(RecordPath(kUser));
  // OK was clicked without touching a box, so these are the defaults: the first choice, whose box
  // is locked, is on and the second is off.
  EXPECT_EQ(record["preferences"][0]["optIn"], true) << record.dump();
  EXPECT_EQ(record["preferences"][1]["optIn"], false);
  EXPECT_EQ(record["userActionRequired"], false);
}

TEST_F(ConsentDialogEndToEnd, SecondRequestWhileOpenAnswersTen) {
  if (!BrowserAvailable()) GTEST_SKIP() << "no browser";
  qeltest::LogCapture log;
  std::future<json> first = Display(false, "en");
  ASSERT_TRUE(driver_.WaitForFilledPage());
  // Sent from the test's own thread, because the product's thread is inside the modal dialog. The
  // flow refuses it on its active flag alone, so the answer 10 comes back while the first dialog
  // stays open.
  char* out = ProcessMessage_QelSDKUI("DisplayDADialog", R"({"isActiveNotification": false, "locale": "fr"})");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(json::parse(out)["_returnCode"], 10);
  FreeMessage_QelSDKUI(out);
  EXPECT_TRUE(Has(log, "a consent dialog is already open"));
  EXPECT_TRUE(driver_.Open());  // the open one stays
  ASSERT_TRUE(driver_.Click("ok-button"));
  ASSERT_TRUE(Within(first, std::chrono::seconds(30)));
  EXPECT_EQ(first.get()["_returnCode"], 0);
  // One page in total shows that the refused request did not open a second one.
  EXPECT_EQ(driver_.PagesSeen(), 1);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
