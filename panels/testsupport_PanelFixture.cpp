#include "panels/testsupport_PanelFixture.h"

#include <filesystem>
#include <future>

#include "core/host/Exports.h"
#include "core/net/CoreLibraryMessages.h"
#include "core/net/LibraryPathConfig.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/SdkFolders.h"
#include "core/runtime/StringUtils.h"
#include "core/host/QelSDKUIMessageHandler.h"
#include "panels/PanelEntryPoints.h"
#include "panels/QELPanel.h"
#include "panels/QELPanelManager.h"
#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/win32.h"

namespace qeltest::panels {

using namespace Tessaron::QELDesktopSDK;
namespace fs = std::filesystem;

JsonValue Json(const std::string& text) {
  JsonValue v;
  EXPECT_TRUE(v.Parse(text)) << text;
  return v;
}

void PanelFixture::SetUp() {
  ASSERT_TRUE(PanelSubsystemPanels().HasPanels());
  Finalize_QelSDKUI();
  ReleaseLibrarySenders();
  ResetLibraryPathConfig();
  ResetSdkDataFolderCache();
  const std::string data = root_.str() + "/RoamingAppData/Tessaron/QELSDK", kit = dir_.str() + "/kit";
  fs::create_directories(data);
  qeltest::PlaceDouble("QelSDKCore", "v2", kit);
  qeltest::PlaceDouble("LumarisCore", "v1", kit);
  const std::string host = WideToUtf8String(HostExecutableFolder());
  qeltest::WriteFile(data + "/slp.json",
                     nlohmann::json{{"ProductLibraryPath", {{host, {{"QEL", kit}}}}}}.dump());
  replies_ = {{"GetSessionId", {{"_returnCode", 0}, {"session_id", "S-42"}}},
              {"GetProductInfo",
               {{"_returnCode", 0},
                {"product_id", "P 1"},
                {"product_name", "Host"},
                {"product_build_id", "9.1"},
                {"product_line_name", ""}}},
              {"IsLumarisEnabledForAssistant", {{"_returnCode", 10}}}};
  core_.Set({{"replies", replies_}});
  WriteSettings("{\"LogLevel\": 5, \"assistantURL\": \"https://assistant.example.test/panel\"}");
}

void PanelFixture::TearDown() {
  Finalize_QelSDKUI();
  ui_.Run([&] {
    for (auto& w : windows_) w->cleanup();
    windows_.clear();
  });
  ReleaseLibrarySenders();
  ResetLibraryPathConfig();
  ResetSdkDataFolderCache();
}

void PanelFixture::WriteSettings(const std::string& json) {
  qeltest::WriteFile(root_.str() + "/RoamingAppData/Tessaron/QELSDK/QelSDKGlobal.config", json);
  ConfigurationManager::GetInstance(kDestroy);
}

void PanelFixture::SetLumaris(bool enabled) {
  replies_["IsLumarisEnabledForAssistant"] = {{"_returnCode", enabled ? 0 : 10}};
  core_.Set({{"replies", replies_}});
}

std::int64_t PanelFixture::HostWindow() {
  HWND w = ui_.Run([&] {
    windows_.push_back(QEL::Window::create());
    return windows_.back()->create_window(800, 900, "host", nullptr);
  });
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(w));
}

std::string PanelFixture::PanelArgs(const std::string& action, const std::string& extra) {
  return "{\"_action\": \"" + action + "\"" + (extra.empty() ? "" : ", " + extra) + "}";
}

void RecordedPanelFixture::TearDown() {
  QELPanelView::SetTaskSinkForTesting(nullptr);
  PanelFixture::TearDown();
}

ReadyView* RecordedPanelFixture::CreateReadyAssistant(const std::string& extra) {
  QELPanelView::SetTaskSinkForTesting([this](const std::string& target, JsonValue& request, bool queued) {
    std::lock_guard l(m_);
    tasks_.push_back({target, request.ToStdString(), queued});
    return 0;
  });
  const std::string args = "\"mainWindow\": " + std::to_string(HostWindow()) + ", \"embedded\": true" + extra;
  const int code = Code(ui_.Run([&] { return Send("Panel", PanelArgs("CreateAssistant", args)); }));
  EXPECT_EQ(code, 0) << args;
  view_ = code == 0 ? views_.Last() : nullptr;
  EXPECT_NE(view_, nullptr);
  if (!view_) return nullptr;
  ui_.Run([&] {
    view_->BecomeReady();
    view_->Loaded(true);
    return 0;
  });
  return view_;
}

void RecordedPanelFixture::Post(const std::string& message) {
  ui_.Run([&] {
    view_->Post(message, view_->get_current_url());
    return 0;
  });
}

bool RecordedPanelFixture::ScriptHas(const std::string& text) {
  for (const auto& s : view_->Started())
    if (s.find(text) != std::string::npos) return true;
  return false;
}

std::vector<RecordedPanelFixture::Task> RecordedPanelFixture::Tasks() {
  std::lock_guard l(m_);
  return tasks_;
}

void ChromiumPanelFixture::SetUp() {
  if (qeltest::platform::ChromiumPath().empty()) GTEST_SKIP() << "no browser engine";
  PanelFixture::SetUp();
}

void ChromiumPanelFixture::TearDown() {
  if (qeltest::platform::ChromiumPath().empty()) return;
  PanelFixture::TearDown();
}

std::shared_ptr<QELPanelView> ChromiumPanelFixture::View() {
  auto* host = QelSDKUIMessageHandler::GetInstance(kGetOnly);
  auto* panel = host ? static_cast<QELPanel*>(host->GetPanel()) : nullptr;
  auto manager = panel ? panel->Manager() : nullptr;
  return manager ? manager->GetPanel("assistant") : nullptr;
}

std::string ChromiumPanelFixture::Eval(const std::string& script) {
  auto view = View();
  if (!view || !view->GetWebView()) return "<no view>";
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  if (!view->GetWebView()->execute_javascript_async(
          script, [done](const QEL::JSResult& r) { done->set_value(r.status == 0 ? r.value : "<failed>"); }))
    return "<failed>";
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<timeout>";
  return result.get();
}

bool ChromiumPanelFixture::WaitForValue(const std::string& script, const std::string& expected, std::string* last) {
  std::string seen;
  const bool ok = qeltest::WaitFor([&] { return (seen = Eval(script)) == expected; }, std::chrono::seconds(30));
  if (last) *last = seen;
  return ok;
}

ICoreWebView2* ChromiumPanelFixture::Core() {
  auto view = View();
  return ui_.Run([&]() -> ICoreWebView2* {
    ICoreWebView2Controller* controller = view ? view->GetWebView()->get_native_controller() : nullptr;
    ICoreWebView2* core = nullptr;
    if (controller && controller->get_CoreWebView2(&core) >= 0 && core) core->Release();  // the view keeps its own
    return core;
  });
}

bool ChromiumPanelFixture::Screenshot(const std::string& name) {
  return qeltest::platform::CaptureViewPng(Core(), std::string(QEL_SCREENS_DIR) + "/" + name + ".png");
}

}  // namespace qeltest::panels
