/*
 * Exercises the panel code from its pure helpers up to teardown under load. The table tests call
 * the size, colour and name functions directly; PanelTest sends host messages as JSON and checks
 * reply codes and manager state; PanelRoutingTest starts from a ready assistant, posts page
 * requests and looks at the tasks and scripts they cause. Calls that create or destroy panels go
 * through ui_.Run, because teardown is refused on a thread other than the creator's. The last test
 * keeps a worker pushing while the panels go away.
 */
#include "panels/QELPanel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/host/QelSDKUIMessageHandler.h"
#include "panels/AssistantSeams.h"
#include "panels/QELPanelManager.h"
#include "panels/QELPanelView.h"
#include "panels/testsupport_PanelFixture.h"
#include "tests/support/testsupport_LogCapture.h"
#include "webview/WebViewGlobals.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Code;
using qeltest::panels::Json;
using qeltest::panels::Send;

// Six numbers are expected back, in the order minimum, size, maximum. A side that is missing or
// below 1 takes the density's row, and a maximum of 300 under the minimum of 366 gives 32767.
TEST(PanelTables, SizesFromDensityAndArguments) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    int minW, minH, w, h, maxW, maxH;
  };
  const Case cases[] = {
      {"no size arguments", R"({"density": "high"})", true, 366, 220, 366, 772, 32767, 32767},
      {"low and medium rows", R"({"density": "low"})", true, 366, 220, 366, 772, 32767, 32767},
      {"width 500, height 0", R"({"density": "medium", "width": 500, "height": 0})", true, 366, 220, 500, 772, 32767,
       32767},
      {"maxWidth below the minimum", R"({"density": "high", "maxWidth": 300})", true, 366, 220, 366, 772, 32767,
       32767},
      {"own limits", R"({"density": "high", "minWidth": 400, "minHeight": 300, "maxWidth": 900, "maxHeight": 1000})",
       true, 400, 300, 366, 772, 900, 1000},
      {"negative sides fall back", R"({"density": "high", "width": -5, "height": -1})", true, 366, 220, 366, 772,
       32767, 32767},
      {"invalid density", R"({"density": "huge"})", false, 0, 0, 0, 0, 0, 0},
      {"density not a text", R"({"density": 2})", false, 0, 0, 0, 0, 0, 0},
      {"no density", R"({})", false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int minW = 0, minH = 0, w = 0, h = 0, maxW = 0, maxH = 0;
    ASSERT_EQ(QELPanelGetSizeConstraints(Json(c.args), minW, minH, w, h, maxW, maxH), c.ok) << c.name;
    // A refused density has no defined sizes, so the zeros in those rows are only fillers and are
    // not compared.
    if (!c.ok) continue;
    EXPECT_EQ((std::vector<int>{minW, minH, w, h, maxW, maxH}),
              (std::vector<int>{c.minW, c.minH, c.w, c.h, c.maxW, c.maxH}))
        << c.name;
  }
}

// "#12345" and "#1234567" sit one character either side of the only accepted length, 7.
// "Dark-Blue" pins the case-sensitive match.
TEST(PanelTables, BackgroundColours) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"#123456", "#123456"}, {"dark-blue", "#1A2233"}, {"dark-gray", "#1A2233"},
      {"light-gray", "#F0F0F0"}, {"#12345", ""}, {"#1234567", ""},        {"purple", ""},
      {"Dark-Blue", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ResolvePanelBackgroundColor(in), out) << "colour '" << in << "'";
}

// The cast to 9 is valid because the enum has a fixed underlying type; a value outside 0 to 3 must
// still give printable text.
TEST(PanelTables, StateNames) {
  EXPECT_STREQ(AssistantStateName(AssistantState::NoPanel), "NoPanel");
  EXPECT_STREQ(AssistantStateName(AssistantState::Creating), "Creating");
  EXPECT_STREQ(AssistantStateName(AssistantState::Active), "Active");
  EXPECT_STREQ(AssistantStateName(AssistantState::Destroying), "Destroying");
  EXPECT_STREQ(AssistantStateName(static_cast<AssistantState>(9)), "?");
}

// Adds the shortcuts the host-message tests share: sending a panel action, reaching the live panel
// objects and splitting an address.
class PanelTest : public qeltest::panels::RecordedPanelFixture {
 protected:
  // The query of an address as its raw "k=v" pairs, in order.
  static std::vector<std::string> Query(const std::string& address) {
    // The parts stay undecoded so that a test can see the percent-encoding itself. An address
    // without '?' gives an empty list.
    std::vector<std::string> parts;
    const size_t q = address.find('?');
    if (q == std::string::npos) return parts;
    std::string rest = address.substr(q + 1);
    size_t start = 0;
    // With <= a trailing '&' still shows: "a=1&" gives "a=1" and an empty last part instead of
    // hiding it.
    while (start <= rest.size()) {
      const size_t end = rest.find('&', start);
      parts.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return parts;
  }
  // Runs on the fixture's UI thread, so panels are created and destroyed by the same thread.
  // `extra` is the inside of a JSON object, without braces.
  JsonValue Panel(const std::string& action, const std::string& extra = "") {
    return ui_.Run([&] { return Send("Panel", PanelArgs(action, extra)); });
  }
  // Looks the host up without asking for a new one, so null is a normal result and is passed on.
  QELPanel* PanelObject() {
    auto* host = QelSDKUIMessageHandler::GetInstance(kGetOnly);
    return host ? static_cast<QELPanel*>(host->GetPanel()) : nullptr;
  }
  // The shared reference keeps the manager alive for a test that reads its state after Destroy;
  // null means the panel object holds none.
  std::shared_ptr<QELPanelManager> Manager() { return PanelObject() ? PanelObject()->Manager() : nullptr; }
  std::string Window() { return "\"mainWindow\": " + std::to_string(HostWindow()); }
};

// The keys come back sorted by name although "zeta" is given first. The number, the "_" key, the
// empty text, "assistantVer", "action" and "env" must all be missing. Encoding applies to names as
// well as values: "we&ird=key" becomes "we%26ird%3Dkey", and the space in "a b&c" becomes "%20".
TEST_F(PanelTest, AddressQueryOrderEncodingAndReferrer) {
  SetLumaris(true);
  JsonValue reply = Send("Panel", R"({"_action": "GetAssistantURL", "zeta": "a b&c", "alpha": "1",
      "we&ird=key": "v", "num": 5, "_hidden": "x", "assistantVer": "2", "action": "a", "env": "e", "empty": ""})");
  ASSERT_EQ(Code(reply), 0);
  const std::string address = reply.Get("assistantURL").AsStdString();
  EXPECT_EQ(address.rfind("https://assistant.example.test/panel?", 0), 0u) << address;
  EXPECT_EQ(Query(address), (std::vector<std::string>{
                                "alpha=1", "lumarissEnabled=true", "qel_referrer_id=P%201", "qel_referrer_name=Host",
                                "qel_referrer_session=S-42", "qel_referrer_type=desktop_application",
                                "qel_referrer_version=9.1", "we%26ird%3Dkey=v", "zeta=a%20b%26c"}))
      << address;

  // With Lumaris off the key is left out altogether, not sent as false.
  SetLumaris(false);
  reply = Send("Panel", R"({"_action": "GetAssistantURL"})");
  EXPECT_EQ(reply.Get("assistantURL").AsStdString().find("lumarissEnabled"), std::string::npos);
}

// A base that already has a query must be continued with '&', since a second '?' would spoil it.
// The other row checks just "http" because the built-in address is not fixed by this test; both
// must still carry the referrer.
TEST_F(PanelTest, AddressBaseVariants) {
  struct Case {
    const char* name;
    const char* settings;
    const char* prefix;
  };
  const Case cases[] = {
      {"base with a query gets '&'", R"({"assistantURL": "https://a.test/p?x=1"})", "https://a.test/p?x=1&"},
      {"empty setting falls back to the built-in address", R"({"assistantURL": ""})", "http"},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    const std::string address = Send("Panel", R"({"_action": "GetAssistantURL"})").Get("assistantURL").AsStdString();
    EXPECT_EQ(address.rfind(c.prefix, 0), 0u) << c.name << ": " << address;
    EXPECT_NE(address.find("qel_referrer_session=S-42"), std::string::npos) << c.name << ": " << address;
  }
}

// The rows run in order against one host, and earlier rows affect later ones: Destroy gives 2 near
// the start but 3 in the last row, once other requests have been handled. Reordering them changes
// the expected codes.
TEST_F(PanelTest, BadInputGivesItsCode) {
  const std::string window = Window();
  struct Case {
    const char* name;
    std::string data;
    int code;
  };
  const Case cases[] = {
      {"no _action", R"({})", 2},
      {"unknown action", R"({"_action": "Explode"})", 2},
      {"_action not a text", R"({"_action": 7})", 2},
      {"SendMessageToUI before any panel", R"({"_action": "SendMessageToUI", "panel_id": "assistant", "_msg": "x"})",
       3},
      {"Destroy before any panel", R"({"_action": "Destroy", "panel_id": "assistant"})", 2},
      {"IsVisible first", R"({"_action": "IsVisible", "panel_id": "assistant"})", 500},
      {"mainWindow 0", R"({"_action": "CreateAssistant", "mainWindow": 0})", 10},
      {"mainWindow not a number", R"({"_action": "CreateAssistant", "mainWindow": "12"})", 10},
      {"mainWindow not a window", R"({"_action": "CreateAssistant", "mainWindow": 123456789})", 10},
      {"invalid density", R"({"_action": "CreateAssistant", "density": "huge", )" + window + "}", 10},
      {"GetPosition of an unknown panel", R"({"_action": "GetPosition", "panel_id": "nope"})", 3},
      {"SetPosition of an unknown panel", R"({"_action": "SetPosition", "panel_id": "nope"})", 3},
      {"Destroy of an unknown panel", R"({"_action": "Destroy", "panel_id": "nope"})", 3},
  };
  for (const Case& c : cases) {
    JsonValue reply = ui_.Run([&] { return Send("Panel", c.data); });
    EXPECT_EQ(Code(reply), c.code) << c.name;
  }
  EXPECT_FALSE(Manager()) << "the last Destroy found no panel left and deleted the manager";
}

TEST_F(PanelTest, AssistantStateMachine) {
  qeltest::LogCapture log;
  const std::string window = Window();
  // The "panel_id" given here must lose: the assistant is always registered as "assistant", which
  // the reply confirms.
  JsonValue created = Panel("CreateAssistant", window + R"(, "embedded": true, "panel_id": "other")");
  ASSERT_EQ(Code(created), 0) << log.Text();
  EXPECT_EQ(created.Get("panel_id").AsStdString(), "assistant");
  // Held to the end of the test, so that State() can still be read after the panel object has let
  // go of its manager.
  auto manager = Manager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->State(), AssistantState::Active);
  EXPECT_FALSE(manager->IsAssistantShownAgain());
  qeltest::panels::ReadyView* view = views_.Last();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Config().shortcuts_mode, static_cast<std::uint32_t>(QEL::KeyboardShortcutsMode::BLOCK_LIST));
  EXPECT_EQ(view->Config().background_color, "#1A2233") << "the default colour is dark-blue";
  EXPECT_FALSE(view->Config().builtin_error_page);

  // Idempotent while Active: shown again, no new view.
  EXPECT_EQ(Code(Panel("CreateAssistant", window + R"(, "embedded": true)")), 0);
  EXPECT_TRUE(manager->IsAssistantShownAgain());
  EXPECT_EQ(views_.Count(), 1u);

  // Position before the view is ready, then what SetPosition stored.
  JsonValue pos = Panel("GetPosition", R"("panel_id": "assistant")");
  // The 800 by 600 is the view's initial rectangle, which stays until the web view reports ready
  // or SetPosition replaces it.
  EXPECT_EQ(pos.Get("width").AsInt(), 800);
  EXPECT_EQ(pos.Get("height").AsInt(), 600);
  EXPECT_EQ(Code(Panel("SetPosition", R"("panel_id": "assistant", "left": 5, "top": 6, "width": 300, "height": 400)")),
            0);
  pos = Panel("GetPosition", R"("panel_id": "assistant")");
  // Packs left 5 and top 6 into 5006, so one check covers both and a swap would show as 6005.
  EXPECT_EQ(pos.Get("left").AsInt() * 1000 + pos.Get("top").AsInt(), 5006);

  // A push before the bridge exists is not ready.
  EXPECT_EQ(Code(Panel("SendMessageToUI", R"("panel_id": "assistant", "_msg": "hello", "_arg": {"a": 1})")), 10);

  // Destroying the last panel deletes the manager; a new one starts afresh.
  JsonValue gone = Panel("Destroy", R"("panel_id": "assistant")");
  EXPECT_EQ(Code(gone), 0);
  EXPECT_EQ(gone.Get("panel_id").AsStdString(), "assistant");
  EXPECT_FALSE(Manager());
  // Read through the reference taken earlier: the manager dropped by the panel object must have
  // ended in NoPanel, not in Destroying.
  EXPECT_EQ(manager->State(), AssistantState::NoPanel);
  // The same push gave 10 while the panel existed without a bridge; with no panel at all it gives
  // 3.
  EXPECT_EQ(Code(Panel("SendMessageToUI", R"("panel_id": "assistant", "_msg": "x")")), 3);
}

// Numbers are not reused. After "2" is destroyed two panels remain, yet the next one is "4", so an
// id still held by the host can never name a different panel.
TEST_F(PanelTest, PanelsWithoutIdAreNumbered) {
  const std::string window = Window();
  for (const char* expected : {"1", "2", "3"}) {
    JsonValue reply = Panel("Show", window + R"(, "embedded": true, "url": "about:blank")");
    EXPECT_EQ(Code(reply), 0) << expected;
    EXPECT_EQ(reply.Get("panel_id").AsStdString(), expected);
  }
  EXPECT_EQ(Manager()->PanelCount(), 3u);
  EXPECT_EQ(Code(Panel("Destroy", R"("panel_id": "2")")), 0);
  EXPECT_EQ(Manager()->PanelCount(), 2u);
  EXPECT_EQ(Panel("Show", window + R"(, "embedded": true)").Get("panel_id").AsStdString(), "4");
}

// Uses a manager of its own, because the host would drop its manager along with the last panel and
// the later request would meet a fresh one.
TEST_F(PanelTest, CreationRefusedOnceTeardownBegan) {
  const std::string window = Window();
  auto manager = std::make_shared<QELPanelManager>();
  JsonValue args = Json("{" + window + R"(, "embedded": true, "panel_id": "assistant"})");
  JsonValue reply;
  ASSERT_EQ(ui_.Run([&] { return manager->CreateAssistant(args, reply); }), 0);
  EXPECT_EQ(manager->State(), AssistantState::Active);
  // Both calls share one run on the UI thread, so nothing else can get between the teardown and
  // the new request.
  const int code = ui_.Run([&] {
    manager->DestroyAll();
    return manager->CreateAssistant(args, reply);
  });
  EXPECT_EQ(code, 10);
  // The refusal must leave no half-made state behind: neither Creating nor an entry in the panel
  // map.
  EXPECT_EQ(manager->State(), AssistantState::NoPanel);
  EXPECT_EQ(manager->PanelCount(), 0u);
}

TEST_F(PanelTest, AssistantRequestsWhileCreatingOrDestroyingAreNotReady) {
  // Host messages that arrive while the assistant is being made or torn
  // down (re-entering from inside its web view's creation and its hiding).
  const std::string window = Window();
  const std::string create = PanelArgs("CreateAssistant", window + R"(, "embedded": true)");
  struct Seen {
    std::string name;
    int code;
    AssistantState state;
  };
  std::vector<Seen> seen;
  // Records instead of asserting, because it runs deep inside another panel call; the results are
  // compared once that call has returned. The state is read after the nested request, to show that
  // the refusal did not change it.
  auto note = [&](const std::string& name, const std::string& data) {
    const int code = Code(Send("Panel", data));
    auto manager = Manager();
    seen.push_back({name, code, manager ? manager->State() : AssistantState::NoPanel});
  };
  // Runs inside the outer creation, on the same thread. The manager's lock must therefore be
  // recursive, or this nested request would hang.
  views_.on_create = [&] { note("CreateAssistant while Creating", create); };
  ASSERT_EQ(Code(ui_.Run([&] { return Send("Panel", create); })), 0);
  // Cleared so that a later web view does not send the nested request again.
  views_.on_create = nullptr;
  EXPECT_EQ(views_.Count(), 1u) << "one assistant";
  EXPECT_EQ(Manager()->State(), AssistantState::Active);

  // Destroying hides the web view first, and that call is the moment used to send requests in the
  // middle of a teardown. Showing it is of no interest here.
  views_.Last()->on_set_visible = [&](bool visible) {
    if (visible) return;
    note("CreateAssistant while Destroying", create);
    note("Destroy while Destroying", PanelArgs("Destroy", R"("panel_id": "assistant")"));
  };
  ASSERT_EQ(Code(Panel("Destroy", R"("panel_id": "assistant")")), 0);
  EXPECT_FALSE(Manager()) << "the destroy that ran removed the only panel";
  EXPECT_EQ(views_.Count(), 1u);

  // One entry from creation and two from hiding. Exactly three also means the web view was hidden
  // only once.
  ASSERT_EQ(seen.size(), 3u);
  const AssistantState during[] = {AssistantState::Creating, AssistantState::Destroying, AssistantState::Destroying};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].code, 10) << seen[i].name;
    EXPECT_EQ(seen[i].state, during[i]) << seen[i].name << ": the state is left alone";
  }
}

// Panel "x1" is shown and destroyed in between, yet must not appear in the expected list: only the
// assistant is reported. The Hide action and Show with "hide" both have to come out as "hide".
TEST_F(PanelTest, AnalyticsOfTheAssistantReachTheCoreLibrary) {
  SetLumaris(true);
  const std::string window = Window();
  ASSERT_EQ(Code(Panel("CreateAssistant", window + R"(, "embedded": true)")), 0);
  ASSERT_EQ(Code(Panel("Hide", R"("panel_id": "assistant")")), 0);
  ASSERT_EQ(Code(Panel("Show", R"("panel_id": "assistant")")), 0);
  ASSERT_EQ(Code(Panel("Show", R"("panel_id": "assistant", "hide": true)")), 0);
  ASSERT_EQ(Code(Panel("Show", R"("panel_id": "x1", "embedded": true, )" + window)), 0);
  ASSERT_EQ(Code(Panel("Destroy", R"("panel_id": "x1")")), 0);
  ASSERT_EQ(Code(Panel("Destroy", R"("panel_id": "assistant")")), 0);
  std::vector<std::string> seen;
  for (const auto& m : core_.Log()) {
    // Each logged call is searched as text, so the test does not depend on how the message is
    // nested. The quotes around the states keep a longer word from matching.
    const std::string text = m.dump();
    for (const char* api : {"PanelCreateAssistant", "PanelShow", "PanelDestroy"})
      if (text.find(api) != std::string::npos) {
        std::string state;
        for (const char* s : {"\"create\"", "\"hide\"", "\"open\"", "\"close\""})
          if (text.find(s) != std::string::npos) state = s;
        seen.push_back(std::string(api) + " " + state);
      }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PanelCreateAssistant \"create\"", "PanelShow \"hide\"",
                                            "PanelShow \"open\"", "PanelShow \"hide\"", "PanelDestroy \"close\""}));
  // The default listeners and the Lumaris listener were registered, then removed.
  bool lumarisAdded = false, lumarisRemoved = false;
  // An entry for OnLumarisAvailable counts as a removal when it carries "remove": true and as a
  // registration otherwise; both must turn up.
  for (const auto& e : lumaris_.Messages("EventListener")) {
    const std::string text = e.dump();
    if (text.find("OnLumarisAvailable") == std::string::npos) continue;
    (text.find("\"remove\":true") != std::string::npos ? lumarisRemoved : lumarisAdded) = true;
  }
  EXPECT_TRUE(lumarisAdded);
  EXPECT_TRUE(lumarisRemoved);
}

// CreateWebView installs the shared logger before it asks the factory for a view, so the fixture's
// stand-alone views are enough to see it set and then cleared.
TEST_F(PanelTest, DeletingTheManagerClearsTheWebViewLogger) {
  const std::string window = Window();
  ASSERT_EQ(Code(Panel("CreateAssistant", window + R"(, "embedded": true)")), 0);
  EXPECT_TRUE(QEL::WebViewGlobals::instance().has_logger());
  ASSERT_EQ(Code(Panel("Destroy", R"("panel_id": "assistant")")), 0);
  EXPECT_FALSE(QEL::WebViewGlobals::instance().has_logger());
}

TEST_F(PanelTest, UnInitializeOffTheCreatorThreadLeavesThePanels) {
  qeltest::LogCapture log;
  const std::string window = Window();
  ASSERT_EQ(Code(Panel("CreateAssistant", window + R"(, "embedded": true)")), 0);
  // Sent without ui_.Run on purpose. The message still answers 0 although the teardown was
  // ignored, which is why the log and the panel count are checked too.
  EXPECT_EQ(Code(Send("OnUnInitialize", R"({"last_session": true})")), 0);  // the test thread, not the UI thread
  EXPECT_NE(log.Text().find("QELPanel::Destroy: Called on non-main thread - ignoring the request"), std::string::npos);
  ASSERT_TRUE(Manager());
  EXPECT_EQ(Manager()->PanelCount(), 1u);
  // The same teardown on the creator's thread goes through and removes the manager.
  EXPECT_EQ(ui_.Run([&] { return PanelObject()->Destroy(); }), 0);
  EXPECT_FALSE(Manager());
}

// Page requests: handlers first, then the task handler; replies and pushes carry no control keys.
class PanelRoutingTest : public PanelTest {
 protected:
  // A failed assertion here keeps the test body from running, so each routing test can rely on
  // view_ and a connected bridge. The offline text is given at creation for the offline-page test.
  void SetUp() override {
    PanelTest::SetUp();
    ASSERT_TRUE(CreateReadyAssistant(R"(, "_offlineText": "Offline")"));
  }
};

// The page posts "QELHost.sessionid" and the task sees "sessionid". No handler marked the request
// "_sameThread", so it is queued, with the panel's id added for the later reply.
TEST_F(PanelRoutingTest, RequestsWithoutHandlerBecomeTasks) {
  Post(R"({"target": "QELHost.sessionid", "requestId": "r1", "args": {"k": 1}})");
  const auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].target, "sessionid");
  EXPECT_TRUE(tasks[0].queued);
  const JsonValue request = Json(tasks[0].request);
  EXPECT_EQ(request.Get("panel_id").AsStdString(), "assistant");
  EXPECT_TRUE(request.Get("_replyToUI").AsBool());
  EXPECT_EQ(request.Get("requestId").AsStdString(), "r1");
}

TEST_F(PanelRoutingTest, DeferredRepliesAndPushesCarryNoControlKeys) {
  Post(R"({"target": "QELHost.sessionid", "requestId": "r2", "args": {}})");
  // Built by hand with the two members ReplyToUI insists on; without "target" and "requestId" the
  // answer would be dropped.
  JsonValue task = Json(R"({"target": "QELHost.sessionid", "requestId": "r2", "panel_id": "assistant"})");
  PanelObject()->ReplyToUI(task, Json(R"({"_returnCode": 0, "_replyToUI": true, "session_id": "S"})"));
  EXPECT_TRUE(ScriptHas("\"session_id\"")) << "the reply reached the page";
  EXPECT_FALSE(ScriptHas("_replyToUI"));
  EXPECT_FALSE(ScriptHas("_returnCode"));

  // Pushes strip control keys as replies do, so "_internal" must not reach the page.
  EXPECT_EQ(PanelObject()->SendMessageToAssistant("lumaris", Json(R"({"_internal": 1, "available": true})")), 0);
  EXPECT_TRUE(ScriptHas("\"available\""));
  EXPECT_FALSE(ScriptHas("_internal"));
  EXPECT_EQ(SendMessageToAssistant("mcpServers", Json(R"({"servers": []})")), 0) << "through the seam";
}

// Checks both ends: the page receives the token, while the line that SendMessageToUIInt logs for
// the same push must not contain it.
TEST_F(PanelRoutingTest, AccessTokenPushNeverReachesTheLog) {
  qeltest::LogCapture log;
  ASSERT_TRUE(Manager());
  Manager()->BroadcastAccessToken("tok-SECRET-123");
  EXPECT_TRUE(ScriptHas("tok-SECRET-123")) << "the page gets it";
  EXPECT_EQ(log.Text().find("tok-SECRET-123"), std::string::npos) << log.Text();
}

// The outer call marks the request "_sameThread" and the nested one is refused with 2. The request
// therefore becomes a single task that is run directly instead of queued.
TEST_F(PanelRoutingTest, UserActionNamingItselfStopsAfterOneLevel) {
  Post(R"({"target": "QELHost.webcontaineruseraction", "requestId": "u1", "args": "webcontaineruseraction"})");
  const auto tasks = Tasks();
  ASSERT_EQ(tasks.size(), 1u) << "passed on once, with no endless recursion";
  EXPECT_FALSE(tasks[0].queued) << "runs at once on the page's thread";
}

TEST_F(PanelRoutingTest, ExternalHandlersThroughTheSeam) {
  static std::atomic<int> calls{0};
  // The callback captures nothing and so needs a static counter; resetting it lets the test be
  // repeated in one process.
  calls = 0;
  CallbackRecord handler = MakeFunctionCallback([](void*& arg) {
    // The callback's argument is the request pointer that RunHandler passes in, so writing to it
    // writes the answer.
    auto* request = static_cast<JsonValue*>(arg);
    (*request)["answer"] = 42;
    (*request)["_sameThread"] = true;
    ++calls;
    // Returning 0 ends the request, which is why no task may appear below.
    return 0;
  });
  ASSERT_TRUE(AddAssistantExternalHandler("assistant", "mcpExecute", handler));
  // Registration fails for an unknown panel; a handler is not kept for one that might be created
  // later.
  EXPECT_FALSE(AddAssistantExternalHandler("nope", "mcpExecute", handler));
  Post(R"({"target": "QELHost.mcpExecute", "requestId": "m1", "args": {}})");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ScriptHas("\"answer\"")) << "a handler that ends the request on the same thread answers at once";
  EXPECT_TRUE(Tasks().empty());
}

TEST_F(PanelRoutingTest, OfflinePageReloadAndRetryFlag) {
  // The remote page fails: the offline page is shown and initialised.
  ui_.Run([&] {
    // Stands for the remote page's failed load, which makes the view load the offline page. The
    // Loaded(true) that follows is then the offline page's own load, and only that one starts its
    // scripts.
    view_->Loaded(false, "net::ERR_CONNECTION_REFUSED");
    return 0;
  });
  const std::string data = view_->get_current_url();
  ASSERT_EQ(data.rfind(QELFallbackPage::kDataPrefix, 0), 0u);
  ui_.Run([&] {
    view_->Loaded(true);
    return 0;
  });
  EXPECT_TRUE(ScriptHas("setOfflineText"));
  EXPECT_FALSE(ScriptHas("showRetryFailureMessage(retryText)")) << "no retry message on a first failure";

  // Reload refused: answered to the page (which stops its spinner), not passed to the host.
  view_->ClearRecords();
  // Makes the next load_url fail, so the reload gives 7 and the offline page stays to receive the
  // answer.
  view_->refuse_loads = true;
  Post(R"({"target": "QELHost.FallbackReloadPage", "requestId": "f0", "args": {}})");
  view_->refuse_loads = false;
  EXPECT_TRUE(ScriptHas("\"code\":7")) << "the reload's outcome goes back to the page";
  // Reload started: the page goes away, so its answer is dropped with it.
  Post(R"({"target": "QELHost.FallbackReloadPage", "requestId": "f1", "args": {}})");
  EXPECT_TRUE(Tasks().empty());
  // It fails again: this time the retry message.
  ui_.Run([&] {
    // Two loads in turn: the remote page fails again, then the offline page succeeds. The retry
    // message belongs to the second.
    view_->Loaded(false, "refused");
    view_->Loaded(true);
    return 0;
  });
  EXPECT_TRUE(ScriptHas("showRetryFailureMessage(retryText)"));

  // A reload that succeeds clears the flag: a later failure is a first one.
  Post(R"({"target": "QELHost.FallbackReloadPage", "requestId": "f2", "args": {}})");
  ui_.Run([&] {
    view_->Loaded(true);  // the remote page
    // Without this the retry message recorded earlier would still be found and the last check
    // would fail for the wrong reason.
    view_->ClearRecords();
    view_->Loaded(false, "refused");
    view_->Loaded(true);
    return 0;
  });
  EXPECT_FALSE(ScriptHas("showRetryFailureMessage(retryText)"));
}

// Without a web view the code is 10; with one but no stored address it is 3; with both the load
// starts and gives 0.
TEST(FallbackPage, ReloadCodesAndShowingCheck) {
  qeltest::LogCapture log;
  QELFallbackPage page;
  qeltest::panels::ReadyView view;
  EXPECT_EQ(page.ReloadOriginal(nullptr), 10);
  EXPECT_EQ(page.ReloadOriginal(&view), 3);
  EXPECT_NE(log.Text().find("QELFallbackPage::ReloadOriginal: No original URL stored"), std::string::npos);
  page.SetOriginalUrl("https://a.test/");
  EXPECT_EQ(page.ReloadOriginal(&view), 0);
  // The flag is already up once a reload has started. Only a successful remote load takes it down,
  // so a failure in between counts as a failed retry.
  EXPECT_TRUE(page.RetryFailed());
  ASSERT_TRUE(page.IsLoaded());
  // The prefix alone must not count as the offline page: any data address could carry it.
  view.load_url(std::string(QELFallbackPage::kDataPrefix) + "QUJD");
  EXPECT_FALSE(page.IsShowing(&view)) << "another data address with the same prefix";
  page.ShowOnWebView(&view);
  EXPECT_TRUE(page.IsShowing(&view));
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK

namespace Tessaron::QELDesktopSDK {
namespace {

// The worker keeps pushing while the panels are torn down on their own
// thread and "OnUnInitialize" arrives on yet another: no side meets a freed
// manager or view.
TEST_F(PanelRoutingTest, TeardownWhileTheWorkerPushes) {
  std::atomic<bool> stop{false};
  std::atomic<int> pushes{0};
  std::thread worker([&] {
    // The push codes are ignored because they change as the panels go away; what matters is that
    // each call returns.
    while (!stop.load()) {
      JsonValue payload;
      payload["n"] = pushes.load();
      if (QELPanel* panel = PanelObject()) panel->SendMessageToAssistant("mcpServers", payload);
      SendMessageToAssistant("lumaris", payload);
      ++pushes;
    }
  });
  // A failed assertion returns early: the worker still ends and is joined.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& worker;
    // Declared after the worker and so destroyed before it. Destroying a std::thread that is still
    // joinable would end the process.
    ~Join() {
      stop = true;
      if (worker.joinable()) worker.join();
    }
  } join{stop, worker};
  // Waits until the worker is demonstrably running, so the teardown really overlaps with pushes.
  ASSERT_TRUE(qeltest::WaitFor([&] { return pushes.load() > 20; }, std::chrono::seconds(10)));
  std::thread other([&] { Send("OnUnInitialize", R"({"last_session": true})"); });
  other.join();
  EXPECT_EQ(Manager()->PanelCount(), 1u) << "refused off the creator thread";
  EXPECT_EQ(ui_.Run([&] { return PanelObject()->Destroy(); }), 0);
  const int before = pushes.load();
  // Another 20 pushes after the teardown show that the worker copes with the manager being gone,
  // not just with its removal.
  ASSERT_TRUE(qeltest::WaitFor([&] { return pushes.load() > before + 20; }, std::chrono::seconds(10)));
  stop = true;
  // Joined before the final checks so they see a quiet state; the guard then finds nothing left to
  // join.
  worker.join();
  EXPECT_FALSE(Manager());
  // With no manager this function gives 2, whereas the "SendMessageToUI" host message gives 3 when
  // the panel is missing.
  EXPECT_EQ(SendMessageToAssistant("lumaris", JsonValue()), 2);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
