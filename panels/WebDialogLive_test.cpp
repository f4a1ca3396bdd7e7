// Web dialogs end to end: real windows on a product UI thread, Chromium
// through the WebView2 stand-in, pages of our own served on loopback, and
// the core library double recording the analytics events.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/analytics/testsupport_analytics.h"
#include "core/host/Exports.h"
#include "core/host/QelUITaskHandler.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "panels/QELDialogData.h"
#include "panels/QELDisplayWebDialog.h"
#include "panels/QelWebPanel.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/testsupport_user.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"
#include "tests/support/testsupport_Exports.h"
#include "webview/testsupport_PageServer.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using namespace std::chrono_literals;

// A page that waits for the test, with a caption-like bar, and answers what
// it is asked in its title.
const char* const kPage = R"(<html><body style="margin:0;background:#e8f0fe;font-family:sans-serif">
<div id=bar style="height:32px;background:#3367d6;color:white;padding:6px">Dialog title bar</div>
<h2 id=h style="margin:16px">Web dialog</h2><p id=p style="margin:16px">waiting</p>
<script>
function ask(target, args) {
  return QELHost.handleMessageFromUI(target, args).then(function (v) {
    window.answers = (window.answers || 0) + 1;
    document.title = 'answered:' + JSON.stringify(v === undefined ? null : v);
    document.getElementById('p').textContent = document.title;
  });
}
</script></body></html>)";

// A page that closes itself as soon as it has loaded.
const char* const kQuitPage = R"(<html><body style="background:#fde"><h2>Modal</h2><script>
window.addEventListener('load', function () {
  setTimeout(function () { QELHost.handleMessageFromUI('webcontaineruseraction', 'QEL_close'); }, 200);
});</script></body></html>)";

class WebDialogLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qeltest::platform::ChromiumPath().empty()) GTEST_SKIP() << "no browser engine";
    ASSERT_TRUE(pages_.ok());
    pages_.Add("/page", kPage);
    pages_.Add("/quit", kQuitPage);
    core_ = std::make_unique<qeltest::analytics::CoreLibraryLog>();
    registry_ = QelWebPanelModelessRegistry::GetInstance();
    // The product's own main window, which the flow finds and caches as the owner.
    mainWindow_ = ui_.Run([&] {
      product_ = QEL::Window::create();
      HWND h = product_->create_window(1280, 900, "product", nullptr);
      product_->show_window(true);
      return h;
    });
    ASSERT_TRUE(mainWindow_);
  }
  void TearDown() override {
    // What finalisation does with dialogs still open (the test may have finalised already).
    if (QelWebPanelModelessRegistry* registry = QelWebPanelModelessRegistry::GetInstance(kGetOnly)) registry->Shutdown();
    ui_.Run([&] {
      if (product_) product_->cleanup();
      product_.reset();
    });
    ui_.Stop();
    // The page requests started the task worker: it ends with the test, not at exit.
    QelUITaskHandler::GetInstance(kDestroy);
    core_.reset();
    ConfigurationManager::GetInstance(kDestroy);
    qeltest::platform::SetDpi(96);
    qeltest::platform::SetScreenSize(1920, 1080);
  }

  // The assistant address the flow wraps content in.
  void AssistantBase(const std::string& base) {
    std::u16string folder;
    ASSERT_TRUE(GetSdkDataFolder(folder));
    qeltest::WriteFile(WideToUtf8String(folder) + "/QelSDKGlobal.config", "{\"assistantURL\": \"" + base + "\"}");
    ConfigurationManager::GetInstance(kDestroy);
  }

  WebDialogRequest Request(const std::string& type, std::uint64_t flags = kDialogHasTitleBar | kDialogClosable |
                                                                          kDialogMovable | kDialogResizable) {
    WebDialogRequest r;
    r.url = pages_.Url("/content");
    r.type = type;
    r.title = "Dialog " + type;
    r.width = 480;
    r.height = 320;
    r.windowFlags = flags;
    return r;
  }

  // What the host handler stores before the flow runs.
  static void StoreAnalyticsContext() {
    JsonValue in;
    in.Parse(R"({"url":"http://product.example/dialog","dialog_display_at":"duringProductRun",
                 "lumaris_analytics_data":{"product_meta":{"ADDIN_PARENT_SESSIONID":"parent-session"}}})");
    QELDialogData::GetInstance()->SetAnalyticsContext(in);
  }

  int Open(const WebDialogRequest& r) {
    return ui_.Run([&] {
      StoreAnalyticsContext();
      return QELDisplayWebDialog(r);
    });
  }
  size_t Count() { return ui_.Run([&] { return registry_->Count(); }); }
  QelWebPanel* At(size_t i) { return ui_.Run([&] { return registry_->At(i); }); }
  bool WaitForCount(size_t n) { return qeltest::WaitFor([&] { return Count() == n; }, 30s); }

  std::string Eval(QelWebPanel* panel, const std::string& script) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    QEL::WebView* view = ui_.Run([&] { return panel->GetWebView(); });
    if (!view || !view->execute_javascript_async(script, [done](const QEL::JSResult& r) {
          done->set_value(r.status == 0 ? r.value : "<failed>");
        }))
      return "<failed>";
    if (result.wait_for(10s) != std::future_status::ready) return "<timeout>";
    return result.get();
  }
  bool WaitForValue(QelWebPanel* panel, const std::string& script, const std::string& expected) {
    std::string last;
    const bool ok = qeltest::WaitFor([&] { return (last = Eval(panel, script)) == expected; }, 20s);
    if (!ok) ADD_FAILURE() << script << " stayed " << last;
    return ok;
  }
  bool WaitForLoaded(QelWebPanel* panel) {
    return WaitForValue(panel, "typeof ask === 'function' && document.readyState === 'complete'", "true");
  }
  void Screenshot(QelWebPanel* panel, const std::string& name) {
    ICoreWebView2* core = ui_.Run([&]() -> ICoreWebView2* {
      ICoreWebView2Controller* controller = panel->GetWebView()->get_native_controller();
      ICoreWebView2* c = nullptr;
      if (controller && controller->get_CoreWebView2(&c) >= 0 && c) c->Release();
      return c;
    });
    ASSERT_TRUE(core);
    EXPECT_TRUE(qeltest::platform::CaptureViewPng(core, std::string(QEL_SCREENS_DIR) + "/" + name + ".png"))
        << name;
  }
  // The web dialog events the core double received, as "state" texts.
  std::vector<std::string> DialogStates() {
    std::vector<std::string> states;
    for (const auto& m : core_->Messages()) {
      const std::string text = m.data.dump();
      if (text.find("QelWebDialog") == std::string::npos) continue;
      states.push_back(text.find("\"close\"") != std::string::npos ? "close"
                       : text.find("\"open\"") != std::string::npos ? "open"
                                                                     : "?");
    }
    return states;
  }

  qeltest::PageServer pages_;
  std::unique_ptr<qeltest::analytics::CoreLibraryLog> core_;
  qeltest::LogCapture log_;
  qeltest::platform::UiThread ui_;
  QelWebPanelModelessRegistry* registry_ = nullptr;
  std::unique_ptr<QEL::Window> product_;
  HWND mainWindow_ = nullptr;
};

TEST_F(WebDialogLive, FramedDialogAnswersDeferredRequestsThenSubmits) {
  AssistantBase(pages_.Url("/page"));
  ASSERT_EQ(Open(Request("nonModal")), 0);
  ASSERT_EQ(Count(), 1u);
  QelWebPanel* panel = At(0);
  ASSERT_TRUE(WaitForLoaded(panel));
  EXPECT_NE(Eval(panel, "location.search").find("content=http%3A%2F%2F127.0.0.1"), std::string::npos)
      << "the content travels in the assistant address";
  Eval(panel, "ask('sessionid', {}); 1");
  ASSERT_TRUE(qeltest::WaitFor([&] { return Eval(panel, "document.title").rfind("answered:", 0) == 0; }, 20s))
      << log_.Text();
  char16_t title[64] = {};
  ui_.Run([&] { return GetWindowTextW(panel->WindowHandle(), reinterpret_cast<LPWSTR>(title), 64); });
  EXPECT_EQ(WideToUtf8String(title), "Dialog nonModal");
  Screenshot(panel, "webdialog_framed_answered");
  Eval(panel, "setTimeout(function () { ask('submit', {a: 1}); }, 0); 1");
  EXPECT_TRUE(WaitForCount(0));
  EXPECT_EQ(DialogStates(), (std::vector<std::string>{"open", "close"}));
}

TEST_F(WebDialogLive, CloseRequestsOfThePage) {
  AssistantBase(pages_.Url("/page"));
  struct Case {
    const char* name;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"close", "ask('close');"},
      {"dismiss", "ask('dismiss');"},
      {"QEL_close as text", "ask('webcontaineruseraction', 'QEL_close');"},
      {"QEL_close in args", "ask('webcontaineruseraction', {args: 'QEL_close'});"},
      {"close marker in upper case", "location.href = '/away/TESSARON.LUMARIS.WINDOW.CLOSE?x=1';"},
      {"close marker in lower case", "location.href = '/tessaron.lumaris.window.close';"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Open(Request("palette")), 0) << c.name;
    QelWebPanel* panel = At(0);
    ASSERT_TRUE(WaitForLoaded(panel)) << c.name;
    Eval(panel, std::string("setTimeout(function () { ") + c.script + " }, 0); 1");
    EXPECT_TRUE(WaitForCount(0)) << c.name;
  }
}

TEST_F(WebDialogLive, TwoModelessDialogsGetTheirOwnReplies) {
  AssistantBase(pages_.Url("/page"));
  ASSERT_EQ(Open(Request("palette")), 0);
  ASSERT_EQ(Open(Request("nonModal")), 0);
  ASSERT_EQ(Count(), 2u);
  QelWebPanel* first = At(0);
  QelWebPanel* second = At(1);
  const std::uint64_t firstId = first->Id();
  ASSERT_TRUE(WaitForLoaded(first));
  ASSERT_TRUE(WaitForLoaded(second));
  // The second dialog opened last; the first one's answer still reaches the first.
  Eval(first, "ask('sessionid', {}); 1");
  ASSERT_TRUE(qeltest::WaitFor([&] { return Eval(first, "document.title").rfind("answered:", 0) == 0; }, 20s));
  EXPECT_EQ(Eval(second, "document.title"), "");
  Screenshot(first, "webdialog_palette_first_of_two");
  Screenshot(second, "webdialog_framed_second_of_two");
  Eval(first, "setTimeout(function () { ask('submit'); }, 0); 1");
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_EQ(At(0), second);
  // A reply for the closed dialog is dropped, the open one is untouched.
  JsonValue late;
  late["target"] = "QELHost.sessionid";
  late["requestId"] = "late";
  QelWebPanel::OnAsyncResult(firstId, late, JsonValue());
  ASSERT_EQ(Eval(second, "ask('sessionid', {}); 1"), "1") << "the second page still runs\n" << log_.Text();
  EXPECT_TRUE(qeltest::WaitFor([&] { return Eval(second, "document.title").rfind("answered:", 0) == 0; }, 20s))
      << log_.Text();
}

TEST_F(WebDialogLive, TitleBarDragFollowsTheMovableFlag) {
  AssistantBase(pages_.Url("/page"));
  ASSERT_EQ(Open(Request("palette", kDialogClosable | kDialogMovable)), 0);
  QelWebPanel* movable = At(0);
  ASSERT_TRUE(WaitForLoaded(movable));
  Eval(movable, "ask('webcontaineruseraction', 'QEL_titlebar_mouse_down'); 1");
  EXPECT_TRUE(qeltest::WaitFor([&] { return log_.Text().find("QEL_titlebar_mouse_down -> start_drag_operation") !=
                                            std::string::npos; }, 20s));
  Eval(movable, "ask('webcontaineruseraction', 'QEL_titlebar_mouse_up'); setTimeout(function () { ask('close'); }, 0); 1");
  ASSERT_TRUE(WaitForCount(0));

  ASSERT_EQ(Open(Request("palette", kDialogClosable)), 0);
  QelWebPanel* fixed = At(0);
  ASSERT_TRUE(WaitForLoaded(fixed));
  QEL::WebViewRect before;
  ui_.Run([&] { return QEL::Window::get_window_rect_from_handle(fixed->WindowHandle(), before); });
  Eval(fixed, "ask('webcontaineruseraction', 'QEL_titlebar_mouse_down'); 1");
  EXPECT_TRUE(qeltest::WaitFor([&] { return log_.Text().find("QEL_titlebar_mouse_down ignored (movable=false)") !=
                                            std::string::npos; }, 20s));
  QEL::WebViewRect after;
  ui_.Run([&] { return QEL::Window::get_window_rect_from_handle(fixed->WindowHandle(), after); });
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
}

TEST_F(WebDialogLive, SizeAndPlacementFollowTheDisplayScaleAndTheParent) {
  AssistantBase(pages_.Url("/page"));
  qeltest::platform::SetDpi(144);
  qeltest::platform::SetScreenSize(3840, 2160);
  std::unique_ptr<QEL::Window> product;
  HWND parent = ui_.Run([&] {
    product = QEL::Window::create();
    HWND h = product->create_window(2400, 1600, "product", nullptr);
    product->set_position(100, 200);
    return h;
  });
  ASSERT_TRUE(parent);
  WebDialogRequest r = Request("palette");
  r.width = 0;
  r.height = 0;
  r.hasParentWindow = true;
  r.parentWindow = reinterpret_cast<std::intptr_t>(parent);
  r.posX = 10;
  r.posY = 20;
  ASSERT_EQ(Open(r), 0);
  QelWebPanel* panel = At(0);
  QEL::WebViewRect rect;
  ASSERT_TRUE(ui_.Run([&] { return QEL::Window::get_window_rect_from_handle(panel->WindowHandle(), rect); }));
  EXPECT_EQ(rect.width, 1800);
  EXPECT_EQ(rect.height, 1200);
  EXPECT_EQ(rect.x, 110);
  EXPECT_EQ(rect.y, 220);
  ui_.Run([&] { registry_->Shutdown(); });
  EXPECT_EQ(Count(), 0u);
  ui_.Run([&] {
    product->cleanup();
    product.reset();
  });
}

TEST_F(WebDialogLive, ModalDialogRunsUntilThePageClosesIt) {
  AssistantBase(pages_.Url("/quit"));
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
  std::function<void()> call = [&] {
    StoreAnalyticsContext();
    result = QELDisplayWebDialog(Request("modal"));
    done = true;
  };
  ui_.Post(&call);
  ASSERT_TRUE(qeltest::WaitFor([&] { return done.load(); }, 30s)) << log_.Text();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(DialogStates(), (std::vector<std::string>{"open", "close"}));
  EXPECT_NE(log_.Text().find("QelWebPanel::Show: Modal event loop exited"), std::string::npos);
}

TEST_F(WebDialogLive, EmptyAssistantBaseShowsTheContentItself) {
  AssistantBase("");
  WebDialogRequest r = Request("palette");
  r.url = pages_.Url("/page");
  ASSERT_EQ(Open(r), 0);
  QelWebPanel* panel = At(0);
  ASSERT_TRUE(WaitForLoaded(panel));
  EXPECT_EQ(Eval(panel, "location.href"), pages_.Url("/page"));
}

// The host's message from its own thread: the library moves it to the
// product's UI thread, and every bad input gets its code without a hang.
TEST_F(WebDialogLive, HostMessagesFromAnotherThreadAndBadInput) {
  AssistantBase(pages_.Url("/page"));
  ASSERT_EQ(ui_.Run([] { return Initialize_QelSDKUI(); }), 0);
  auto send = [](const std::string& data) { return qeltest::ReplyCode(qeltest::Send("DisplayWebDialog", data)); };
  const std::string url = pages_.Url("/content");
  const std::string hugeTitle(100000, 'T');
  struct Case {
    const char* name;
    std::string data;
    int code;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"a palette", R"({"type":"palette","width":300,"height":200,"url":")" + url + "\"}", 0, true},
      {"missing url", R"({"width":300,"height":200})", 3, false},
      {"url not a string", R"({"url":7,"width":300,"height":200})", 3, false},
      {"negative width", R"({"width":-5,"height":200,"url":")" + url + "\"}", 3, false},
      {"enormous size and position",
       R"({"width":1e12,"height":99999999999,"posX":-2147483648,"posY":1e15,"url":")" + url + "\"}", 0, true},
      {"unknown type", R"({"type":"sideways","width":300,"height":200,"url":")" + url + "\"}", 0, true},
      {"dialogueConfig not an object", R"({"dialogueConfig":"x","width":300,"height":200,"url":")" + url + "\"}", 0,
       true},
      {"dialogueConfig with control keys",
       R"({"dialogueConfig":{"_returnCode":1,"_x":"y","theme":"dark"},"width":300,"height":200,"url":")" + url + "\"}",
       0, true},
      {"parent that is not a window", R"({"parentWindow":123456789,"width":300,"height":200,"url":")" + url + "\"}",
       0, true},
      {"huge title", R"({"title":")" + hugeTitle + R"(","width":300,"height":200,"url":")" + url + "\"}", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.data), c.code) << c.name;
    EXPECT_EQ(Count(), c.shown ? 1u : 0u) << c.name;
    if (QelWebPanel* shown = c.shown ? At(0) : nullptr)
      EXPECT_EQ(GetWindowThreadProcessId(shown->WindowHandle(), nullptr), ui_.id()) << c.name << ": on the UI thread";
    if (std::string(c.name) == "dialogueConfig with control keys") {
      // The handler's stored configuration reaches the assistant address.
      ASSERT_TRUE(WaitForLoaded(At(0)));
      const std::string query = Eval(At(0), "location.search");
      EXPECT_NE(query.find("theme=dark"), std::string::npos) << query;
      EXPECT_NE(query.find("notitle=true"), std::string::npos) << query;
      EXPECT_EQ(query.find("_x"), std::string::npos) << query;
    }
    registry_->Shutdown();
    EXPECT_EQ(Count(), 0u) << c.name;
  }

  // A session's end leaves modeless dialogs open; finalisation, here from
  // the host's thread, closes them on their own thread first ("close" sent).
  ASSERT_EQ(send(cases[0].data), 0);
  ASSERT_EQ(Count(), 1u);
  FreeMessage_QelSDKUI(ProcessMessage_QelSDKUI("OnUnInitialize", "{}"));
  EXPECT_EQ(Count(), 1u) << "OnUnInitialize leaves web dialogs open";
  const size_t before = DialogStates().size();
  EXPECT_EQ(Finalize_QelSDKUI(), 0);
  EXPECT_EQ(QelWebPanelModelessRegistry::GetInstance(kGetOnly), nullptr);
  const std::vector<std::string> states = DialogStates();
  ASSERT_EQ(states.size(), before + 1);
  EXPECT_EQ(states.back(), "close");
}

// Pages that flood the bridge, leave mid-request or are not the dialog's own.
TEST_F(WebDialogLive, FloodsForeignDocumentsAndNavigationMidRequest) {
  AssistantBase(pages_.Url("/page"));
  ASSERT_EQ(Open(Request("palette")), 0);
  QelWebPanel* panel = At(0);
  ASSERT_TRUE(WaitForLoaded(panel));
  Eval(panel, "for (var i = 0; i < 300; i++) ask('sessionid', {i: i}); 1");
  EXPECT_TRUE(WaitForValue(panel, "window.answers", "300")) << "every request of a flood is answered";

  // A request whose page has gone by the time its answer comes.
  Eval(panel, "ask('sessionid', {}); location.href = '/page?again'; 1");
  ASSERT_TRUE(WaitForValue(panel, "location.search", "?again"));
  EXPECT_EQ(Count(), 1u);

  // A document of another origin that the page went to on its own is not
  // the dialog's: its close request is not carried out.
  qeltest::PageServer other;
  ASSERT_TRUE(other.ok());
  other.Add("/page", kPage);
  Eval(panel, "location.href = '" + other.Url("/page") + "'; 1");
  ASSERT_TRUE(WaitForValue(panel, "location.port", std::to_string(std::stoi(other.Url("").substr(17)))));
  ASSERT_TRUE(WaitForLoaded(panel));
  Eval(panel, "ask('close').then(function () { window.closeAnswered = true; }); 1");
  EXPECT_TRUE(WaitForValue(panel, "window.closeAnswered === true", "true"));
  EXPECT_EQ(Count(), 1u) << "a foreign document cannot close the dialog";
}

// Without a product window of its own the process has only the dialogs:
// a second dialog is not owned by the first, so it outlives it.
TEST_F(WebDialogLive, DialogsNeverOwnEachOtherWithoutAProductWindow) {
  ui_.Run([&] {
    product_->cleanup();
    product_.reset();
  });
  AssistantBase(pages_.Url("/page"));
  ASSERT_EQ(Open(Request("palette")), 0);
  ASSERT_EQ(Open(Request("nonModal")), 0);
  QelWebPanel* first = At(0);
  QelWebPanel* second = At(1);
  EXPECT_NE(ui_.Run([&] { return GetWindow(second->WindowHandle(), GW_OWNER); }), first->WindowHandle());
  ASSERT_TRUE(WaitForLoaded(first));
  Eval(first, "setTimeout(function () { ask('close'); }, 0); 1");
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_EQ(At(0), second);
  EXPECT_TRUE(WaitForLoaded(second));
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
