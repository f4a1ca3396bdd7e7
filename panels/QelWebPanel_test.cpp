#include "panels/QelWebPanel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/host/UiEntryPoints.h"
#include "panels/QELDialogData.h"
#include "panels/QELDisplayWebDialog.h"
#include "panels/testsupport_ConsentFixture.h"
#include "platform/webview2/testing_webview2.h"
#include "platform/win32/testing_ui_thread.h"
#include "platform/win32/testing_user.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "webview/testsupport_PageServer.h"

namespace Tessaron::QELDesktopSDK {
namespace {

TEST(QelWebPanelGeometry, SizesAndPlacement) {
  EXPECT_DOUBLE_EQ(QelWebPanel::ScaleForDpi(144), 1.5);
  EXPECT_DOUBLE_EQ(QelWebPanel::ScaleForDpi(0), 1.0);
  struct SideCase {
    const char* name;
    int side, fallback;
    double scale;
    int expected;
  };
  const std::vector<SideCase> sides = {
      {"zero width at 144 dpi", 0, 1200, 1.5, 1800},
      {"zero height at 144 dpi", 0, 800, 1.5, 1200},
      {"negative side", -5, 800, 1.0, 800},
      {"enormous side is clamped before scaling", 2000000000, 800, 2.0, 65534},
      {"plain", 640, 1200, 1.25, 800},
  };
  for (const SideCase& c : sides)
    EXPECT_EQ(QelWebPanel::ScaledSide(c.side, c.fallback, c.scale), c.expected) << c.name;

  const QEL::WebViewRect parent{100, 200, 1000, 800};
  const RECT area{0, 0, 1920, 1040};
  struct PosCase {
    const char* name;
    bool given;
    int posX, posY, width, height;
    const QEL::WebViewRect* parent;
    const RECT* area;
    bool placed;
    int x, y;
  };
  const std::vector<PosCase> positions = {
      {"relative to the parent", true, 10, 20, 400, 300, &parent, nullptr, true, 110, 220},
      {"given without a parent", true, 10, 20, 400, 300, nullptr, &area, true, 10, 20},
      {"centred on the parent", false, 10, -1, 400, 300, &parent, nullptr, true, 400, 450},
      {"centred on the work area", false, -1, -1, 400, 300, nullptr, &area, true, 760, 370},
      {"default size centred", false, -1, -1, 0, 0, nullptr, &area, true, 360, 120},
      {"empty work area", false, -1, -1, 400, 300, nullptr, nullptr, false, 0, 0},
      {"far-off position does not wrap", true, 2147483000, 2147483000, 1, 1, &parent, nullptr, true, 1073741823,
       1073741823},
  };
  for (const PosCase& c : positions) {
    int x = 0, y = 0;
    EXPECT_EQ(QelWebPanel::ComputePosition(c.given, c.posX, c.posY, c.width, c.height, 1.0, c.parent, c.area, x, y),
              c.placed)
        << c.name;
    if (!c.placed) continue;
    EXPECT_EQ(x, c.x) << c.name;
    EXPECT_EQ(y, c.y) << c.name;
  }
}

TEST(QelWebPanelGeometry, WindowKind) {
  struct Case {
    const char* name;
    bool modal;
    const char* type;
    bool noTitle;
    WebDialogWindowKind kind;
  };
  const std::vector<Case> cases = {
      {"modal", true, "modal", false, WebDialogWindowKind::Modal},
      {"modal without a title", true, "modal", true, WebDialogWindowKind::Modal},
      {"palette with a title", false, "palette", false, WebDialogWindowKind::Palette},
      {"nonModal without a title", false, "nonModal", true, WebDialogWindowKind::Palette},
      {"nonModal with a title", false, "nonModal", false, WebDialogWindowKind::Framed},
      {"unknown type", false, "sideways", false, WebDialogWindowKind::Framed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QelWebPanel::SelectWindowKind(c.modal, c.type, c.noTitle), c.kind) << c.name;
}

TEST(QELDisplayWebDialogTest, AssistantArguments) {
  JsonValue config;
  config.Parse(R"({"hideTitleBar": true, "_secret": "x", "content": "http://elsewhere/", "": 1})");
  const JsonValue args = BuildAssistantArgs("http://127.0.0.1/c", config);
  EXPECT_EQ(args.Get("content").AsStdString(), "http://127.0.0.1/c");
  EXPECT_TRUE(args.Get("hideTitleBar").AsBool());
  EXPECT_EQ(args.Get("notitle").AsStdString(), "true");
  EXPECT_FALSE(args.HasMember("_secret"));
  EXPECT_FALSE(args.HasMember(""));

  const JsonValue bare = BuildAssistantArgs("http://127.0.0.1/c", JsonValue());
  EXPECT_EQ(bare.MemberNames(), std::vector<std::string>{"content"});
  JsonValue own;
  own.Parse(R"({"notitle": "false"})");
  EXPECT_EQ(BuildAssistantArgs("u", own).Get("notitle").AsStdString(), "false");
}

TEST(QELDisplayWebDialogTest, EmptyAddressIsRefused) {
  WebDialogRequest request;
  EXPECT_EQ(QELDisplayWebDialog(request), 3);
}

TEST(QELDisplayWebDialogTest, ParentChoice) {
  qel_testing::UiThread ui;
  ui.Run([] {
    HWND main = CreateWindowExW(0, u"STATIC", u"main", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                                nullptr);
    HWND given = CreateWindowExW(0, u"STATIC", u"given", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
    HWND notAWindow = reinterpret_cast<HWND>(static_cast<std::intptr_t>(0x7ffff123));
    EXPECT_EQ(ChooseDialogParent(given, main), given) << "the given window";
    EXPECT_EQ(ChooseDialogParent(nullptr, main), main) << "the cached main window";
    EXPECT_EQ(ChooseDialogParent(notAWindow, main), main) << "a handle that is not a window";
    EXPECT_EQ(ChooseDialogParent(nullptr, nullptr), nullptr) << "none";
    DestroyWindow(given);
    DestroyWindow(main);
  });
}

class QelWebPanelLive : public consenttest::ConsentTest {};

// A modeless dialog in Chromium, wrapped in our own assistant page, whose
// page asks the bridge to submit.
TEST_F(QelWebPanelLive, ModelessPageSubmitsAndCloses) {
  if (qel_platform::testing::ChromiumPath().empty()) GTEST_SKIP() << "no browser engine";
  qeltest::PageServer pages;
  ASSERT_TRUE(pages.ok());
  pages.Add("/dialog", R"(<html><body style="background:#def"><h1 id=t>Dialog</h1><script>
    window.addEventListener('load', function () {
      setTimeout(function () { QELHost.handleMessageFromUI('submit', {a: 1}); }, 300);
    });</script></body></html>)");
  WriteSettings("{\"assistantURL\": \"" + pages.Url("/dialog") + "\"}");
  qeltest::LogCapture log;
  qel_testing::UiThread ui;
  WebDialogRequest request;
  request.url = pages.Url("/dialog");
  request.type = "nonModal";
  request.title = "Live dialog";
  request.width = 400;
  request.height = 300;
  request.windowFlags = kDialogHasTitleBar | kDialogClosable | kDialogMovable;
  EXPECT_EQ(ui.Run([&] { return QELDisplayWebDialog(request); }), 0);
  QelWebPanelModelessRegistry* registry = QelWebPanelModelessRegistry::GetInstance();
  EXPECT_EQ(ui.Run([&] { return registry->Count(); }), 1u);
  EXPECT_TRUE(qeltest::WaitFor([&] { return ui.Run([&] { return registry->Count(); }) == 0; },
                               std::chrono::seconds(30)))
      << log.Text();
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
