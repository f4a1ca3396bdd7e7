/*
 * Checks the consent dialog at two levels. The first tests build a panel with no parent window and
 * call HandleMessageFromUI, SetConsentDataReady or GetUserConsentStatusToShow directly; the live
 * ones run ShowModal on a UI thread and act on the page in a real browser. Both levels share the
 * QELDialogData singleton, so a test puts the copy, choices or flags in place there before the
 * panel uses them. Outcomes are read back from reply codes, the panel's result, the saved
 * preferences and the captured log.
 */
#include "panels/UserConsentWebPanel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/runtime/Logger.h"
#include "panels/DefaultConsentCopy.h"
#include "panels/QELDialogData.h"
#include "panels/testsupport_ConsentFixture.h"
#include "panels/testsupport_ConsentPanelDriver.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"
#include "webview/WebViewUtils.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Json;

// Matches a substring of the text captured so far, so a fixed prefix of a log line is enough.
bool Has(qeltest::LogCapture& log, const std::string& text) { return log.Text().find(text) != std::string::npos; }

// These ids follow the order of the English copy's "copies" list: kSecond is entry 1 and kThird is
// entry 2. The page also uses them as element ids, so the live test can click them.
constexpr const char* kFirst = "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP";
constexpr const char* kSecond = "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP";
constexpr const char* kThird = "VORN_PUD_GO_TO_MARKET_DESKTOP";

// The copy is held in the JSON value by the time the folder is removed, so nothing is left on disk
// for the test to clear up.
JsonValue EnglishCopy() {
  std::u16string folder;
  JsonValue copy;
  GetDefaultCopyForLocale(folder, copy, "en");
  RemoveDefaultCopyFolder(folder);
  return copy;
}

class ConsentPanelTest : public qeltest::panels::ConsentTest {
 protected:
  // Looks the instance up on each call instead of keeping a reference, because one test destroys
  // the singleton between its cases.
  QELDialogData& Data() { return *QELDialogData::GetInstance(); }
  // A request as the bridge hands it over.
  JsonValue Request(const std::string& argsJson = "") {
    JsonValue r;
    r["target"] = "QELHost.x";
    r["requestId"] = "1";
    // An empty string leaves "args" out altogether, while "{}" adds an empty object.
    if (!argsJson.empty()) r["args"] = Json(argsJson);
    r["_replyToUI"] = true;
    return r;
  }
};

TEST_F(ConsentPanelTest, PageMessagesWithoutAWindow) {
  UserConsentWebPanel panel(nullptr);
  bool now = false;
  JsonValue r = Request();
  EXPECT_EQ(panel.HandleMessageFromUI("locale", r, now), 0);
  EXPECT_TRUE(now);
  EXPECT_EQ(r.AsStdString(), "en");

  // The reply overwrites the request in place, so each new message needs a fresh one.
  r = Request();
  EXPECT_EQ(panel.HandleMessageFromUI("theme", r, now), 0);
  EXPECT_TRUE(r.AsStdString() == "light-gray" || r.AsStdString() == "dark-gray") << r.ToStdString();

  // No data yet: null and 10; the requested locale is kept for later.
  r = Request(R"({"locale": "fr-CA"})");
  // Code 10 still comes with an immediate reply, here null. The locale from the arguments is
  // stored although there is no data, which the next "locale" request shows by answering "fr-CA".
  EXPECT_EQ(panel.HandleMessageFromUI("consentdata", r, now), 10);
  EXPECT_TRUE(now);
  EXPECT_TRUE(r.IsNull());
  r = Request();
  panel.HandleMessageFromUI("locale", r, now);
  EXPECT_EQ(r.AsStdString(), "fr-CA");

  // The title bar without a window: the handler's 10, and no reply.
  r = Request("{}");
  // The flag is still true from the "locale" request before, so finding it false proves that the
  // handler wrote it.
  EXPECT_EQ(panel.HandleMessageFromUI("QEL_titlebar_mouse_down", r, now), 10);
  EXPECT_FALSE(now);
  EXPECT_EQ(panel.HandleMessageFromUI("QEL_titlebar_mouse_up", r, now), 0);
  EXPECT_FALSE(now);
}

TEST_F(ConsentPanelTest, PageCannotReachTokensOrToolServers) {
  qeltest::LogCapture log;
  UserConsentWebPanel panel(nullptr);
  for (const char* name : {"accesstoken", "mcpExecute", "mcpServers", "mcpCancel", "mcpToken", "UpdateMCPServer",
                           "HandleProductMessage", "SetMcpAuthBypass", "OnUserUpdated"}) {
    // Flag and request are made anew for each name and start as false and non-null, so the checks
    // below show that this very call set both. An unknown name gets code 2 and an immediate null,
    // so the page is not left waiting.
    bool now = false;
    JsonValue r = Request(R"({"a": 1})");
    EXPECT_EQ(panel.HandleMessageFromUI(name, r, now), 2) << name;
    EXPECT_TRUE(r.IsNull()) << name;
    EXPECT_TRUE(now) << name;
  }
  EXPECT_TRUE(Has(log, "UserConsentWebPanel::HandleMessageFromUI - Unknown message type: 'accesstoken'"));
  // Commands of the task handler's own table still run at once.
  bool now = false;
  JsonValue r = Request();
  EXPECT_EQ(panel.HandleMessageFromUI("noop", r, now), 0);
}

TEST_F(ConsentPanelTest, ConsentDataIsTheSanitisedListWithStoredChoices) {
  JsonValue copy = EnglishCopy();
  // Traced through: the onclick attribute goes, the link keeps its tag and text but loses its
  // href, and the script goes with its content, leaving "<p>Read <a>this</a></p>".
  copy["richText"] = "<p onclick=\"x()\">Read <a href=\"javascript:alert(1)\">this</a><script>steal()</script></p>";
  copy["copies"][1]["consentText"] = "<img src=x onerror=alert(1)>Text";
  Data().SetConsentCopy(copy);
  // Gives the three entries three states: kFirst is absent, kSecond is true and kThird is null.
  // Just kSecond ends up with an "optIn".
  Data().SetUserPreferences(Json(std::string(R"([{"consentId": ")") + kSecond + R"(", "optIn": true},
                                                  {"consentId": ")" + kThird + R"(", "optIn": null}])"));
  UserConsentWebPanel panel(nullptr);
  bool now = false;
  JsonValue r = Request("{}");
  ASSERT_EQ(panel.HandleMessageFromUI("consentdata", r, now), 0);
  EXPECT_EQ(r.Get("richText").AsStdString(), "<p>Read <a>this</a></p>");
  const JsonValue& copies = r.Get("copies");
  ASSERT_EQ(copies.Size(), 3u);
  EXPECT_EQ(copies.At(1).Get("consentText").AsStdString(), "Text");
  EXPECT_FALSE(copies.At(0).HasMember("optIn"));  // no stored choice: the page uses "prechecked"
  EXPECT_TRUE(copies.At(1).Get("optIn").AsBool());
  EXPECT_FALSE(copies.At(2).HasMember("optIn"));  // a null choice is no choice
}

TEST_F(ConsentPanelTest, ConsentListFromStoredPreferences) {
  // Entry "a" is prechecked, "b" has no "prechecked" member, and the third entry has no
  // "consentId" to match on.
  const JsonValue copy = Json(R"({"copies": [{"consentId": "a", "prechecked": true}, {"consentId": "b"}, {"x": 1}]})");
  const JsonValue bare = Json(R"([{"consentId": "b", "optIn": true}, {"consentId": "b", "optIn": false}])");
  JsonValue wrapped;
  wrapped["preferences"] = bare;
  const JsonValue fromBare = UserConsentWebPanel::GetUserConsentStatusToShow(copy, bare);
  EXPECT_EQ(fromBare, UserConsentWebPanel::GetUserConsentStatusToShow(copy, wrapped));
  EXPECT_TRUE(fromBare.Get("copies").At(1).Get("optIn").AsBool());  // the first match counts
  // Once some choices are stored, an entry missing from them gets no "optIn", even though "a" is
  // prechecked.
  EXPECT_FALSE(fromBare.Get("copies").At(0).HasMember("optIn"));

  struct Case {
    const char* name;
    JsonValue stored;
  } none[] = {{"null", JsonValue()}, {"empty array", Json("[]")}, {"empty preferences", Json(R"({"preferences": []})")}};
  // With no stored choices at all, "optIn" is filled from "prechecked" instead: "a" becomes true,
  // and "b", which lacks the member, becomes false.
  for (const Case& c : none) {
    const JsonValue list = UserConsentWebPanel::GetUserConsentStatusToShow(copy, c.stored);
    EXPECT_TRUE(list.Get("copies").At(0).Get("optIn").AsBool()) << c.name;
    EXPECT_FALSE(list.Get("copies").At(1).Get("optIn").AsBool()) << c.name;
    // The member must really be there: a false value alone might also come from reading an absent
    // one.
    EXPECT_TRUE(list.Get("copies").At(1).HasMember("optIn")) << c.name;
  }
  EXPECT_TRUE(UserConsentWebPanel::GetUserConsentStatusToShow(Json(R"({"title": "t"})"), bare).IsNull());
  EXPECT_TRUE(UserConsentWebPanel::GetUserConsentStatusToShow(JsonValue(), bare).IsNull());
}

TEST_F(ConsentPanelTest, SubmitKeepsTheChoicesOnce) {
  // Called for its effect alone, so that the dialog data is there before the submit is kept in it.
  Data();
  UserConsentWebPanel panel(nullptr);
  bool now = true;
  // "selected" becomes "optIn": true for "a", false for "b", and null for "c", which did not say.
  JsonValue r = Request(R"({"consents": [{"consentId": "a", "selected": true}, {"consentId": "b", "selected": false},
                                        {"consentId": "c"}]})");
  EXPECT_EQ(panel.HandleMessageFromUI("submit", r, now), 0);
  EXPECT_FALSE(now);
  EXPECT_EQ(panel.GetResult(), 1);
  EXPECT_TRUE(Data().IsConsentSaved());
  EXPECT_EQ(Data().GetUserPreferences(), Json(R"([{"consentId": "a", "optIn": true}, {"consentId": "b", "optIn": false},
                                                  {"consentId": "c", "optIn": null}])"));
  // A second submit while the dialog closes changes nothing.
  r = Request(R"({"consents": []})");
  // An empty list would be visible if it replaced the first one: the size would drop from 3 to 0.
  panel.HandleMessageFromUI("submit", r, now);
  EXPECT_TRUE(Data().IsConsentSaved());
  EXPECT_EQ(Data().GetUserPreferences().Size(), 3u);
}

TEST_F(ConsentPanelTest, EmptySubmitIsNotSaved) {
  Data();
  UserConsentWebPanel panel(nullptr);
  bool now = true;
  JsonValue r = Request(R"({"consents": []})");
  EXPECT_EQ(panel.HandleMessageFromUI("submit", r, now), 0);
  EXPECT_FALSE(Data().IsConsentSaved());
  EXPECT_TRUE(Data().GetUserPreferences().IsArray());
  // The dialog closes with 1 although nothing was saved, so a result of 1 does not mean that
  // choices exist; IsConsentSaved tells that.
  EXPECT_EQ(panel.GetResult(), 1);
}

TEST_F(ConsentPanelTest, DismissedBeforeTheWindowSkipsIt) {
  qeltest::LogCapture log;
  // The flags go in before SetConsentDataReady, which decides on them whether to dismiss.
  Data().SetActiveNotification(true);
  Data().SetConsentCurrent();
  UserConsentWebPanel panel(nullptr);
  panel.SetConsentDataReady();
  EXPECT_TRUE(panel.IsDismissed());
  EXPECT_EQ(panel.ShowModal(), 0);
  EXPECT_TRUE(Has(log, "UserConsentWebPanel::ShowModal: Skipping dialog show due to profile redirection"));
  // A dismissed panel answers the page with null and closes again.
  bool now = false;
  JsonValue r;
  // Code 0 sets this apart from the 10 that a panel still open gives when it has no data.
  EXPECT_EQ(panel.HandleMessageFromUI("consentdata", r, now), 0);
  EXPECT_TRUE(r.IsNull());
}

TEST_F(ConsentPanelTest, ProfileRedirectOpensTheBrowserOnlyWhenItCan) {
  // A dismissal takes both an https address and a shell that accepts it. In the three other cases
  // the dialog stays, with result 0.
  struct Case {
    const char* name;
    const char* url;
    bool shellAccepts;
    bool dismissed;
  } cases[] = {{"opened", "https://profile.example.invalid/me", true, true},
               {"shell refuses", "https://profile.example.invalid/me", false, false},
               {"not https", "http://profile.example.invalid/me", true, false},
               {"no address", "", true, false}};
  for (const Case& c : cases) {
    WriteSettings(std::string(R"({"userPrefProfileURL": ")") + c.url + "\"}");
    // The order matters: the settings are written first, then the old instance is destroyed, and
    // the redirect flag is set on the new one. Destroying it later would lose the flag.
    QELDialogData::GetInstance(kDestroy);
    Data().SetProfileRedirect(true);
    std::vector<std::u16string> opened;
    // Takes the place of the real shell for this iteration and answers as the case says, so no
    // browser opens.
    QEL::WebViewUtils::ScopedShellOpen shell([&](const std::u16string& u) {
      opened.push_back(u);
      return c.shellAccepts;
    });
    UserConsentWebPanel panel(nullptr);
    panel.SetConsentDataReady();
    EXPECT_EQ(panel.IsDismissed(), c.dismissed) << c.name;
    EXPECT_EQ(panel.GetResult(), c.dismissed ? 1 : 0) << c.name;
  }
}

// ------------------------------------------------------- in the browser

class LiveConsentPanelTest : public ConsentPanelTest {
 protected:
  // The base set-up runs first because GTEST_SKIP returns from this function; the test body is
  // then not run.
  void SetUp() override {
    ConsentPanelTest::SetUp();
    if (qeltest::platform::ChromiumPath().empty()) GTEST_SKIP() << "no browser";
  }
  // Runs a panel's ShowModal on a UI thread of its own; the future gives its result.
  std::future<int> Show() {
    // Shared because std::function needs a copyable callable and std::promise can't be copied.
    auto done = std::make_shared<std::promise<int>>();
    auto result = done->get_future();
    // Kept in a member because Post takes its address, so it must outlive this call. The panel is
    // built, shown and destroyed inside the job, which keeps it on one thread as its lock rules
    // ask.
    job_ = [this, done] {
      UserConsentWebPanel panel(nullptr);
      if (before_) before_(panel);
      done->set_value(panel.ShowModal());
    };
    ui_.Post(&job_);
    return result;
  }
  // A bounded wait makes a dialog that never closes fail the test, where a plain get() would block
  // for good.
  static bool Within(std::future<int>& f, std::chrono::seconds s) { return f.wait_for(s) == std::future_status::ready; }

  qeltest::platform::UiThread ui_;
  std::function<void()> job_;
  // Optional hook, run on the UI thread between the panel's construction and ShowModal; set it
  // before calling Show.
  std::function<void(UserConsentWebPanel&)> before_;
  qeltest::panels::ConsentPanelDriver driver_;
};

TEST_F(LiveConsentPanelTest, SubmitInThePageClosesWithTheChoices) {
  Data().SetConsentCopy(EnglishCopy());
  Data().SetUserPreferences(Json(std::string(R"([{"consentId": ")") + kThird + R"(", "optIn": true}])"));
  std::future<int> result = Show();
  ASSERT_TRUE(driver_.WaitForFilledPage());
  EXPECT_EQ(driver_.Eval(std::string("String(document.getElementById('") + kThird + "').checked)"), "true");
  // Each click flips a box: kSecond goes from off to on, and kThird from its stored on to off.
  // kFirst is not touched, so the true expected for it below is its prechecked state.
  ASSERT_TRUE(driver_.Click(kSecond));
  ASSERT_TRUE(driver_.Click(kThird));
  ASSERT_TRUE(driver_.Click("ok-button"));
  ASSERT_TRUE(Within(result, std::chrono::seconds(20)));
  EXPECT_EQ(result.get(), 1);
  EXPECT_TRUE(Data().IsConsentSaved());
  EXPECT_EQ(Data().GetUserPreferences(),
            Json(std::string(R"([{"consentId": ")") + kFirst + R"(", "optIn": true}, {"consentId": ")" + kSecond +
                 R"(", "optIn": true}, {"consentId": ")" + kThird + R"(", "optIn": false}])"));
}

TEST_F(LiveConsentPanelTest, FailuresEndTheDialog) {
  struct Case {
    const char* name;
    // Sets the failure up and returns a guard whose deleter undoes it, so one pointer type serves
    // for every kind of failure.
    std::function<std::unique_ptr<void, void (*)(void*)>()> arrange;
    const char* line;
  };
  using Guard = std::unique_ptr<void, void (*)(void*)>;
  auto fault = [](qeltest::platform::WebView2Call call, HRESULT hr) {
    return [call, hr] {
      qeltest::platform::FailWebView2Call(call, hr);
      // The pointer is never dereferenced. It just has to be non-null, since unique_ptr doesn't
      // call its deleter for null.
      return Guard(reinterpret_cast<void*>(1), [](void*) { qeltest::platform::ClearWebView2Faults(); });
    };
  };
  Case cases[] = {
      {"browser cannot start",
       [] {
         auto* path = new qeltest::platform::ScopedChromiumPath("/nonexistent/chromium");
         return Guard(path, [](void* p) { delete static_cast<qeltest::platform::ScopedChromiumPath*>(p); });
       },
       "UserConsentWebPanel: [ERROR] Load error"},
      {"page cannot be handed over", fault(qeltest::platform::WebView2Call::NavigateToString, E_FAIL),
       "UserConsentWebPanel: Failed to load HTML content after WebView ready"},
      {"page bridge cannot be set up", fault(qeltest::platform::WebView2Call::AddWebMessageReceived, E_FAIL),
       "UserConsentWebPanel: Failed to set up communication bridge"},
      {"browser starts but never answers (watchdog)",
       [this] {
         // A "browser" that starts and then says nothing on its pipe.
         const std::string mute = Root() + "/mute-browser.sh";
         // The script sleeps for 20 seconds, well past the 3000 ms watchdog set below, so the
         // watchdog is what ends this case.
         qeltest::WriteFile(mute, "#!/bin/sh\nexec sleep 20\n");
         std::filesystem::permissions(mute, std::filesystem::perms::owner_all);
         auto* path = new qeltest::platform::ScopedChromiumPath(mute);
         return Guard(path, [](void* p) { delete static_cast<qeltest::platform::ScopedChromiumPath*>(p); });
       },
       "UserConsentWebPanel: [TIMEOUT]"},
  };
  // Shortens the default of 20000 ms so that the mute browser is given up well inside the
  // 30-second wait below.
  ScopedConsentPanelWatchdog watchdog(3000);
  for (Case& c : cases) {
    // A new capture for each case keeps a line logged by an earlier one from satisfying the
    // checks.
    qeltest::LogCapture log;
    Guard guard = c.arrange();
    std::future<int> result = Show();
    ASSERT_TRUE(Within(result, std::chrono::seconds(30))) << c.name;
    // A failed load ends like a dismissal, with 1; the log lines are what tell the cases apart.
    EXPECT_EQ(result.get(), 1) << c.name;
    EXPECT_TRUE(Has(log, c.line)) << c.name << "\n" << log.Text();
    EXPECT_TRUE(Has(log, "UserConsentWebPanel::HandleNavigationTimeout: Navigation timeout on non-macOS platform"))
        << c.name;
  }
}

TEST_F(LiveConsentPanelTest, DismissalFromAnotherThreadBeforeTheWindowIsApplied) {
  std::thread other;
  before_ = [&](UserConsentWebPanel& panel) {
    // Dismissed from elsewhere while the panel is still making its window.
    other = std::thread([&panel] { panel.DismissConsentDialog(); });
    // Joining here means the dismissal is complete before ShowModal starts, so it has to be
    // remembered and applied later. The dialog then ends with 1, not the 0 of a skipped one.
    other.join();
  };
  std::future<int> result = Show();
  ASSERT_TRUE(Within(result, std::chrono::seconds(20)));
  EXPECT_EQ(result.get(), 1);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
