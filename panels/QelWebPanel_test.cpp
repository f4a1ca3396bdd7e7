/*
 * Checks the parts of web dialogs that can be judged from inputs and results: size and placement
 * arithmetic, the choice of window kind, the merging of assistant arguments, the refusal of an
 * empty request and the choice of a parent window. The larger tests walk a table of named cases
 * and print the name when one fails. Only the parent test creates windows, so it alone runs its
 * body on a UI thread helper.
 */
#include "panels/QelWebPanel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/host/WebDialogs.h"
#include "panels/QELDialogData.h"
#include "panels/QELDisplayWebDialog.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "platform/win32/testsupport_user.h"
#include "tests/support/testsupport_LogCapture.h"
#include "tests/support/testsupport_Common.h"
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
  // The fallback is scaled like a requested side: 0 becomes 1200, then 1200 * 1.5 = 1800. The
  // clamp comes before the scale, so 2000000000 becomes 32767 and then 65534, above the clamp's
  // own limit.
  const std::vector<SideCase> sides = {
      {"zero width at 144 dpi", 0, 1200, 1.5, 1800},
      {"zero height at 144 dpi", 0, 800, 1.5, 1200},
      {"negative side", -5, 800, 1.0, 800},
      {"enormous side is clamped before scaling", 2000000000, 800, 2.0, 65534},
      {"plain", 640, 1200, 1.25, 800},
  };
  for (const SideCase& c : sides)
    EXPECT_EQ(QelWebPanel::ScaledSide(c.side, c.fallback, c.scale), c.expected) << c.name;

  // The parent is given as origin and size, the work area as edges. Centring 400 x 300 on the
  // parent gives 100 + (1000 - 400) / 2 = 400 and 200 + (800 - 300) / 2 = 450.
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
  // The flag decides whether a position counts, not its values: posX 10 is ignored when the flag
  // is false. Sides of 0 are centred as 1200 x 800, so x is (1920 - 1200) / 2 = 360. The far-off
  // case expects a cap at 2^30 - 1 instead of the plain sum 2147483100.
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
    // A refused placement promises nothing about x and y, so they are compared only after success.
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
  // Modal wins over the missing title. Without modal, a nonModal dialog turns into a palette once
  // its title is gone, and an unknown type ends as a framed window.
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
  // The config tries to replace the address and to pass on a reserved and an empty name; the
  // address argument must win and both names must be dropped. hideTitleBar also yields notitle, as
  // the string "true" and not a boolean.
  config.Parse(R"({"hideTitleBar": true, "_secret": "x", "content": "http://elsewhere/", "": 1})");
  const JsonValue args = BuildAssistantArgs("http://127.0.0.1/c", config);
  EXPECT_EQ(args.Get("content").AsStdString(), "http://127.0.0.1/c");
  EXPECT_TRUE(args.Get("hideTitleBar").AsBool());
  EXPECT_EQ(args.Get("notitle").AsStdString(), "true");
  EXPECT_FALSE(args.HasMember("_secret"));
  EXPECT_FALSE(args.HasMember(""));

  const JsonValue bare = BuildAssistantArgs("http://127.0.0.1/c", JsonValue());
  EXPECT_EQ(bare.MemberNames(), std::vector<std::string>{"content"});
  // A notitle set by the config itself must come through unchanged.
  JsonValue own;
  own.Parse(R"({"notitle": "false"})");
  EXPECT_EQ(BuildAssistantArgs("u", own).Get("notitle").AsStdString(), "false");
}

TEST(QELDisplayWebDialogTest, EmptyAddressIsRefused) {
  WebDialogRequest request;
  // The code 3 sets this refusal apart from the 7 that Show returns for a dialog that was not
  // shown.
  EXPECT_EQ(QELDisplayWebDialog(request), 3);
}

TEST(QELDisplayWebDialogTest, ParentChoice) {
  qeltest::platform::UiThread ui;
  // A window can be destroyed only by the thread that created it, so creation, checks and cleanup
  // share this one call.
  ui.Run([] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"QoSplashWindowClass";
    RegisterClassExW(&wc);
    wc.lpszClassName = u"ProductMainWindow";
    RegisterClassExW(&wc);
    auto make = [](const char16_t* cls) {
      return CreateWindowExW(0, cls, u"w", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
    };
    HWND main = make(u"ProductMainWindow");
    HWND given = make(u"ProductMainWindow");
    HWND splash = make(u"QoSplashWindowClass");
    ASSERT_TRUE(main && given && splash);
    HWND notAWindow = reinterpret_cast<HWND>(static_cast<std::intptr_t>(0x7ffff123));
    struct Case {
      const char* name;
      HWND given, cached, expected;
    };
    // A handle that is not a window falls back to the cached one, but a splash window does not: it
    // gives no parent even when a usable main window is cached.
    const std::vector<Case> cases = {
        {"the given window", given, main, given},
        {"the cached main window", nullptr, main, main},
        {"a handle that is not a window", notAWindow, main, main},
        {"a splash window given", splash, main, nullptr},
        {"a splash window cached", nullptr, splash, nullptr},
        {"none", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(ChooseDialogParent(c.given, c.cached), c.expected) << c.name;
    for (HWND h : {given, main, splash}) DestroyWindow(h);
  });
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
