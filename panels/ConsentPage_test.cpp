// The built-in consent page in the browser, driven as a person would:
// clicks and keys through the browser stand-in, with a bridge that answers
// the page's requests the way the consent panel does.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/JsonValue.h"
#include "core/runtime/ResourceLoader.h"
#include "panels/ConsentHtml.h"
#include "panels/DefaultConsentCopy.h"
#include "panels/UserConsentWebPanel.h"
#include "tests/support/testsupport_Common.h"
#include "webview/testsupport_LivePage.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using nlohmann::json;

// One message from the page as the bridge saw it. args is a null json when the page sent no text,
// and a discarded json when the text did not parse.
struct PageRequest {
  std::string name;
  json args;
};

// Answers "locale", "theme" and "consentdata" from its settings and keeps
// every request; "submit" and the title-bar messages get no reply.
class ScriptedConsentBridge : public QEL::WebViewBridge {
 public:
  using QEL::WebViewBridge::WebViewBridge;

  // The return code tells the page how the request went: 0 means that response holds the answer,
  // 10 that there is no consent data yet, and 1 that the message has no answer here. The request
  // is recorded before it is answered, so even the unanswered messages can be counted by a test.
  int handleMessageFromUI(const std::string& name, const std::string& args, std::string& response) override {
    std::lock_guard<std::mutex> lock(lock_);
    // The third argument turns exceptions off in the parser, so malformed text from the page is
    // stored as a discarded value and fails a later comparison instead of throwing inside the
    // callback.
    requests_.push_back({name, args.empty() ? json() : json::parse(args, nullptr, false)});
    if (name == "locale") {
      // dump() puts the locale in JSON quotes, so en goes out as "en" with its quotes. The page
      // has to take them off before it uses the value in its data request.
      response = json(locale_).dump();
      return 0;
    }
    if (name == "theme") {
      // Sent as it stands, unlike the locale: the theme is already JSON text, which lets a test
      // answer with null as well as with a quoted string.
      response = theme_;
      return 0;
    }
    if (name == "consentdata") {
      // The counter goes up before the comparison. With emptyAnswers_ at 2, requests 1 and 2 are
      // refused and request 3 gets the list; with 0 the first request is already answered.
      if (++consentAsks_ <= emptyAnswers_) return 10;  // no data yet
      response = consent_;
      return 0;
    }
    return 1;
  }

  // Call this before the page starts, since the page asks for these values as it fills the dialog.
  // It does not clear the recorded requests or the count of data requests, so a second call in one
  // test would go on from the earlier count.
  void Set(const std::string& locale, const std::string& themeJson, const std::string& consentJson, int emptyAnswers = 0) {
    std::lock_guard<std::mutex> lock(lock_);
    locale_ = locale;
    theme_ = themeJson;
    consent_ = consentJson;
    emptyAnswers_ = emptyAnswers;
  }
  // Returns copies, so a test can look through them without holding the lock while the page goes
  // on sending.
  std::vector<PageRequest> Requests(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<PageRequest> out;
    for (const auto& r : requests_)
      if (r.name == name) out.push_back(r);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<PageRequest> requests_;  // guarded by lock_
  std::string locale_ = "en";          // guarded by lock_
  std::string theme_ = "\"light-gray\"";
  std::string consent_;
  int emptyAnswers_ = 0;
  int consentAsks_ = 0;
};

std::string ConsentPage() {
  std::vector<std::uint8_t> bytes;
  LoadModuleResource(bytes, "", "23,107");
  return std::string(bytes.begin(), bytes.end());
}

// The consent list the panel sends for a locale's built-in copy, with no
// stored choices.
std::string DefaultList(const std::string& locale) {
  // The folder string starts empty, which makes the call below extract the archive. The copy is in
  // memory once that call returns, so the folder can be deleted straight away.
  std::u16string folder;
  JsonValue copy;
  GetDefaultCopyForLocale(folder, copy, locale);
  RemoveDefaultCopyFolder(folder);
  JsonValue list = UserConsentWebPanel::GetUserConsentStatusToShow(copy, JsonValue());
  // The HTML is sanitized on the list itself, before it becomes text, so the page under test is
  // given the texts in their sanitized form.
  SanitizeConsentCopyHtml(list);
  return list.ToStdString();
}

// With the view passing all shortcuts on, a key that fails to arrive in BlockedKeysAndTitleBar
// must have been stopped by the page.
QEL::WebViewConfig PageConfig() {
  QEL::WebViewConfig config;
  // The page's own key policy is under test, not the view's.
  config.shortcuts_mode = static_cast<std::uint32_t>(QEL::KeyboardShortcutsMode::ALLOW_ALL);
  return config;
}

// Gives each test a page and a bridge of its own, so recorded requests and the data request count
// start from nothing. The usual order is Open, then clicks and checks, then WaitForSubmits before
// LastSubmit.
class ConsentPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = std::make_unique<qeltest::LivePage>(PageConfig(), [](QEL::WebView* v) {
      return std::make_unique<ScriptedConsentBridge>(v);
    });
    // A machine without a browser engine skips the tests, while an engine that starts but never
    // becomes ready fails them.
    if (!page_->Started()) GTEST_SKIP() << "no browser engine";
    ASSERT_TRUE(page_->Ready());
    // The layout checks in LongListScrollsAndKeepsOkInView compare against this height of 550, so
    // the two have to change together.
    page_->view().resize(QEL::WebViewRect{0, 0, 800, 550});
  }
  // Also runs after a skip in SetUp. The bridge belongs to the page, so references from bridge()
  // end here too.
  void TearDown() override { page_.reset(); }

  ScriptedConsentBridge& bridge() { return page_->bridgeAs<ScriptedConsentBridge>(); }

  // Loads the page, starts it as the panel's start script does and waits
  // for the dialog to be filled.
  void Open(const std::string& locale, const std::string& theme, const std::string& consent, int emptyAnswers = 0) {
    bridge().Set(locale, theme, consent, emptyAnswers);
    // A failed assertion in this helper returns from the helper alone. The calling test carries
    // on, and its own checks then fail as well.
    ASSERT_TRUE(page_->LoadHtml(ConsentPage()));
    // The comma expression makes the script's value a plain string, whatever the start function
    // returns.
    page_->Eval("window.initializeConsentModal(), 'started'");
    // The page shows the container once it has its data, so this is the point from which the texts
    // and the list can be read. On a failure the last value seen is printed.
    ASSERT_TRUE(page_->WaitForValue("String(document.getElementById('content-container').hidden)", "false"))
        << page_->LastValue();
  }
  std::string Value(const std::string& script) { return page_->Eval(script); }
  // Eval gives back text, so booleans are turned into strings in the page and compared as "true"
  // or "false".
  bool Checked(const std::string& id) { return Value("String(document.getElementById('" + id + "').checked)") == "true"; }
  bool WaitForSubmits(size_t n) {
    return qeltest::WaitFor([&] { return bridge().Requests("submit").size() >= n; });
  }
  // Needs at least one recorded submit, because back() on an empty vector is undefined. Wait with
  // WaitForSubmits first.
  json LastSubmit() { return bridge().Requests("submit").back().args; }

  std::unique_ptr<qeltest::LivePage> page_;
};

// These follow the order of the built-in copy: kFirst has order 1 and is the one the default rule
// ticks and locks.
constexpr const char* kFirst = "VORN_PUD_CONTRACTUAL_NECESSITY_DESKTOP";
constexpr const char* kSecond = "VORN_PUD_OPTIMIZATION_IMPROVEMENT_DESKTOP";
constexpr const char* kThird = "VORN_PUD_GO_TO_MARKET_DESKTOP";

TEST_F(ConsentPageTest, LightThemeShowsTheDialogAndSubmitsTheTicks) {
  Open("en", "\"light-gray\"", DefaultList("en"));
  EXPECT_EQ(Value("document.body.className"), "light-theme");
  EXPECT_EQ(Value("document.querySelector('#title-bar .title-bar-text').textContent"), "Privacy Settings");
  EXPECT_EQ(Value("document.getElementById('modal-subtitle').textContent"), "We care about your privacy");
  EXPECT_EQ(Value("document.getElementById('select-all-link').textContent"), "Select all");
  EXPECT_EQ(Value("document.getElementById('ok-button').textContent"), "OK");
  EXPECT_EQ(Value("document.querySelectorAll('#consent-list li').length"), "3");
  // The default rule: the first consent ticked and read-only.
  EXPECT_TRUE(Checked(kFirst));
  EXPECT_EQ(Value(std::string("String(document.getElementById('") + kFirst + "').disabled)"), "true");
  EXPECT_FALSE(Checked(kSecond));
  // Service links leave for the default browser.
  EXPECT_EQ(Value("Array.from(document.querySelectorAll('#rich-text a')).map(a => a.target + ' ' + a.rel).join('|')"),
            "_blank noopener noreferrer|_blank noopener noreferrer");
  // Browsers may keep the blanks around a custom property's value, hence the trim().
  EXPECT_EQ(Value("getComputedStyle(document.body).getPropertyValue('--tavel-accent').trim()"), "#0696D7");
  EXPECT_TRUE(page_->Screenshot("consent-page-light"));

  ASSERT_TRUE(page_->Click(kSecond));
  ASSERT_TRUE(page_->Click(kThird));
  ASSERT_TRUE(page_->Click(kThird));  // ticked, then unticked again
  ASSERT_TRUE(page_->Click(kFirst));  // read-only: no change
  EXPECT_TRUE(Checked(kFirst));
  EXPECT_TRUE(Checked(kSecond));
  EXPECT_FALSE(Checked(kThird));
  ASSERT_TRUE(page_->Click("ok-button"));
  ASSERT_TRUE(WaitForSubmits(1));
  // Each shown entry is reported, ticked or not, in list order. kSecond was clicked once and is
  // true, kThird twice and is back to false, and the disabled kFirst still counts as selected.
  EXPECT_EQ(LastSubmit(), json::parse(std::string(R"({"consents": [{"consentId": ")") + kFirst +
                                      R"(", "selected": true}, {"consentId": ")" + kSecond +
                                      R"(", "selected": true}, {"consentId": ")" + kThird + R"(", "selected": false}]})"));
  // The locale reply went back into the data request, quotes removed.
  ASSERT_FALSE(bridge().Requests("consentdata").empty());
  // nlohmann reads a list of pairs that start with a string as an object, so the expected value is
  // {"locale": "en"}.
  EXPECT_EQ(bridge().Requests("consentdata")[0].args, json({{"locale", "en"}}));
}

TEST_F(ConsentPageTest, DarkThemeAndSelectAll) {
  Open("en-US", "\"dark-gray\"", DefaultList("en-US"));
  EXPECT_EQ(Value("document.body.className"), "dark-theme");
  // Computed colours come back in rgb() form whatever notation the style sheet uses: rgb(30, 30,
  // 30) is #1e1e1e and rgb(45, 45, 45) is #2d2d2d.
  EXPECT_EQ(Value("getComputedStyle(document.body).backgroundColor"), "rgb(30, 30, 30)");
  EXPECT_EQ(Value("getComputedStyle(document.getElementById('title-bar')).backgroundColor"), "rgb(45, 45, 45)");
  EXPECT_TRUE(page_->Screenshot("consent-page-dark"));
  ASSERT_TRUE(page_->Click("select-all-link"));
  EXPECT_TRUE(Checked(kSecond));
  EXPECT_TRUE(Checked(kThird));
  ASSERT_TRUE(page_->Click("ok-button"));
  ASSERT_TRUE(WaitForSubmits(1));
  const json submitted = LastSubmit();
  ASSERT_EQ(submitted["consents"].size(), 3u);
  // The first consent was ticked by the default rule and the other two by the link, so all three
  // are true.
  for (const auto& c : submitted["consents"]) EXPECT_EQ(c["selected"], true) << c.dump();
}

TEST_F(ConsentPageTest, ThemeReplies) {
  Open("en", "null", DefaultList("en"));
  EXPECT_EQ(Value("document.body.className"), "light-theme");
  // The theme may come as a plain string, as an object with a color, or as JSON text of either.
  // Case and outer blanks do not matter, and a name containing "dark" gives the dark theme; the
  // other values here give light. The body class carries over from case to case, so "object
  // without color", which follows a dark case, also shows that the class is set back.
  struct Case {
    const char* name;
    const char* argument;  // JavaScript expression
    const char* expected;
  } cases[] = {
      {"nothing", "undefined", "light-theme"},
      {"null", "null", "light-theme"},
      {"plain Dark", "'Dark'", "dark-theme"},
      {"dark-gray with blanks", "'  DARK-GRAY '", "dark-theme"},
      {"light-gray", "'light-gray'", "light-theme"},
      {"object dark-blue", "({color: 'dark-blue'})", "dark-theme"},
      {"object light", "({color: 'light'})", "light-theme"},
      {"JSON text with color", "'{\"color\": \"Midnight-Dark\"}'", "dark-theme"},
      {"JSON text of a string", "'\"dark\"'", "dark-theme"},
      {"object without color", "({shade: 'dark'})", "light-theme"},
      {"number", "42", "light-theme"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Value(std::string("window.applyTheme(") + c.argument + "), document.body.className"), c.expected) << c.name;
}

TEST_F(ConsentPageTest, LongListScrollsAndKeepsOkInView) {
  JsonValue copy;
  ASSERT_TRUE(copy.Parse(DefaultList("en")));
  JsonValue& copies = copy["copies"];
  // The default list brings orders 1 to 3, so the 27 entries added here, 4 to 30, make the 30 that
  // are counted below.
  for (int i = 4; i <= 30; ++i) {
    JsonValue e;
    e["consentId"] = "EXTRA_" + std::to_string(i);
    e["consentName"] = "Extra consent number " + std::to_string(i);
    e["consentText"] = std::string("A longer explanation of what this consent allows, repeated to wrap onto a second "
                                   "line of the dialog so the list grows well past the window's height. ") +
                       std::to_string(i);
    e["order"] = i;
    e["optIn"] = (i % 3 == 0);
    copies.Insert(e);
  }
  Open("en", "\"light-gray\"", copy.ToStdString());
  EXPECT_EQ(Value("document.querySelectorAll('#consent-list li').length"), "30");
  // Content taller than the visible box means that the list scrolls within itself. Together with
  // the two checks on 550 below, it shows that the dialog does not grow past the window and push
  // the button out.
  EXPECT_EQ(Value("(function(){var l=document.getElementById('consent-list');return String(l.scrollHeight>l.clientHeight);})()"),
            "true");
  EXPECT_EQ(Value("String(document.getElementById('ok-button').getBoundingClientRect().bottom <= 550)"), "true");
  EXPECT_EQ(Value("String(document.body.scrollHeight <= 550)"), "true");
  EXPECT_TRUE(page_->Screenshot("consent-page-long"));
}

TEST_F(ConsentPageTest, JapaneseTexts) {
  Open("ja", "\"light-gray\"", DefaultList("ja"));
  std::u16string folder;
  JsonValue ja;
  // The expected texts are read from the same default copy that feeds the page, so a changed
  // translation does not need a change here.
  GetDefaultCopyForLocale(folder, ja, "ja");
  RemoveDefaultCopyFolder(folder);
  EXPECT_EQ(Value("document.querySelector('#title-bar .title-bar-text').textContent"), ja.Get("title").AsStdString());
  EXPECT_EQ(Value("document.getElementById('ok-button').textContent"), ja.Get("okButtonText").AsStdString());
  EXPECT_EQ(Value("document.documentElement.lang"), "ja") << "the page's language follows its texts";
  EXPECT_TRUE(page_->Screenshot("consent-page-ja"));
}

TEST_F(ConsentPageTest, ListRules) {
  // The entries are out of order on purpose. The one without an order comes first, then 2, 3 and
  // 5; the one with "display" false is left out although it has order 1 and is prechecked.
  const std::string list = R"({"title": "T", "copies": [
      {"consentId": "later", "consentName": "Later", "consentText": "", "order": 5},
      {"consentId": "hidden", "consentName": "Hidden", "display": false, "order": 1, "prechecked": true},
      {"consentId": "fixed", "consentName": "Fixed", "enabled": false, "prechecked": true, "order": 2},
      {"consentId": "stored", "consentName": "Stored", "prechecked": true, "optIn": false, "order": 3},
      {"consentId": "noorder", "consentName": "No order", "prechecked": true}]})";
  Open("en", "\"light-gray\"", list);
  EXPECT_EQ(Value("Array.from(document.querySelectorAll('#consent-list input')).map(b => b.id).join(',')"),
            "noorder,fixed,stored,later");
  // A null result from the page reaches the test as an empty string.
  EXPECT_EQ(Value("document.getElementById('hidden')"), "");  // not shown
  EXPECT_TRUE(Checked("fixed"));
  EXPECT_EQ(Value("getComputedStyle(document.getElementById('fixed').closest('li')).opacity"), "0.5");
  EXPECT_FALSE(Checked("stored"));  // the stored choice wins over "prechecked"
  EXPECT_TRUE(Checked("noorder"));
  // Missing texts fall back to the built-in ones.
  EXPECT_EQ(Value("document.getElementById('modal-subtitle').textContent"), "We care about your privacy");
  EXPECT_EQ(Value("document.getElementById('rich-text').textContent"), "Privacy information not available");
  ASSERT_TRUE(page_->Click("select-all-link"));
  ASSERT_TRUE(page_->Click("ok-button"));
  ASSERT_TRUE(WaitForSubmits(1));
  // Select all turned on "stored" and "later" and left the disabled "fixed" ticked. The hidden
  // entry is not reported, even though it is prechecked.
  EXPECT_EQ(LastSubmit(), json::parse(R"({"consents": [{"consentId": "noorder", "selected": true},
      {"consentId": "fixed", "selected": true}, {"consentId": "stored", "selected": true},
      {"consentId": "later", "selected": true}]})"));
}

TEST_F(ConsentPageTest, NoCopiesSubmitsAnEmptyList) {
  // A reply without "copies" still opens the dialog, and OK sends an empty array rather than
  // leaving the key out.
  Open("en", "\"light-gray\"", R"({"title": "Only texts", "richText": "<p>Intro</p>"})");
  EXPECT_EQ(Value("document.querySelectorAll('#consent-list li').length"), "0");
  ASSERT_TRUE(page_->Click("ok-button"));
  ASSERT_TRUE(WaitForSubmits(1));
  EXPECT_EQ(LastSubmit(), json::parse(R"({"consents": []})"));
}

TEST_F(ConsentPageTest, EveryEntryHiddenSubmitsNothing) {
  // Entry "a" is prechecked but hidden, so a page that submitted from the data instead of from the
  // shown boxes would report it here.
  Open("en", "\"light-gray\"", R"({"copies": [{"consentId": "a", "display": false, "prechecked": true},
                                                {"consentId": "b", "display": false}]})");
  EXPECT_EQ(Value("document.querySelectorAll('#consent-list li').length"), "0");
  EXPECT_EQ(Value("document.getElementById('ok-button').textContent"), "OK");
  ASSERT_TRUE(page_->Click("ok-button"));
  ASSERT_TRUE(WaitForSubmits(1));
  EXPECT_EQ(LastSubmit(), json::parse(R"({"consents": []})"));
}

TEST_F(ConsentPageTest, DataArrivingOnTheThirdCheckFillsTheDialog) {
  Open("fr-CA", "\"light-gray\"", DefaultList("fr-CA"), 2);
  // Two refusals and one answer make exactly three data requests. The locale is asked for at least
  // once for each of them, so that count is only bounded from below.
  EXPECT_EQ(bridge().Requests("consentdata").size(), 3u);
  EXPECT_GE(bridge().Requests("locale").size(), 3u);
  EXPECT_EQ(Value("document.getElementById('consent-list').children.length"), "3");
}

TEST_F(ConsentPageTest, BlockedKeysAndTitleBar) {
  Open("en", "\"light-gray\"", DefaultList("en"));
  const int loads = page_->Loads();
  // This listener is added after the page's own, so it records just the keys that the page let
  // through.
  page_->Eval("window.__keys = []; window.addEventListener('keydown', function (e) { window.__keys.push(e.key); }); 1");
  struct Key {
    const char* key;
    int modifiers;
  } keys[] = {{"r", 2}, {"u", 2}, {"f", 2}, {"j", 2}, {"p", 2}, {"r", 4}, {"F5", 0}, {"F12", 0}, {"a", 0}, {"c", 2}};
  for (const Key& k : keys) ASSERT_TRUE(page_->Key(k.key, k.modifiers)) << k.key;
  // Of the ten keys sent, two arrive. "c" with modifier 2 passes while "r" with the same modifier
  // does not, so the page decides by key and not by modifier alone.
  EXPECT_EQ(Value("window.__keys.join(',')"), "a,c");
  EXPECT_EQ(page_->Loads(), loads);  // nothing reloaded

  ASSERT_TRUE(page_->Click("title-bar"));
  // The release comes after the press, so once it has been recorded the press can be checked
  // without waiting.
  ASSERT_TRUE(qeltest::WaitFor([&] { return bridge().Requests("QEL_titlebar_mouse_up").size() == 1; }));
  EXPECT_EQ(bridge().Requests("QEL_titlebar_mouse_down").size(), 1u);
}

TEST_F(ConsentPageTest, RequestIdsWithoutASecureContext) {
  Open("en", "\"light-gray\"", DefaultList("en"));
  // Browsers offer crypto.randomUUID in secure contexts only, so the page must have one that works
  // outside them too.
  EXPECT_EQ(Value("typeof crypto.randomUUID"), "function");
  // The pattern is that of a version 4 UUID: groups of 8, 4, 4, 4 and 12 hex digits, the third
  // starting with 4 and the fourth with 8, 9, a or b.
  EXPECT_EQ(Value("String(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(crypto.randomUUID()))"),
            "true");
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
