// The web view's costs against the floor of driving the same browser over
// its pipe directly:
// - initialize to ready against launching the browser and opening a page;
// - a page-to-native message and its scripted reply against a raw binding
//   call and an evaluate.
// Run all four; the "ratio" counters of the second of each pair are the
// ones to watch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/webview2/testing_webview2.h"
#include "platform/win32/testing_files.h"
#include "platform/win32/testing_ui_thread.h"
#include "webview/WebView.h"
#include "webview/WebViewUtils.h"
#include "webview/Window.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel_platform::testing::RawDevToolsBrowser;

double g_launchFloorNs = 0;
double g_roundTripFloorNs = 0;

std::string Folder(const char* name) {
  auto p = std::filesystem::temp_directory_path() / ("qel-webview-bench-" + std::to_string(GetCurrentProcessId())) / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// A page session opened over the pipe; "" when it failed.
std::string OpenPage(RawDevToolsBrowser& b) {
  auto t = b.Call("Target.createTarget", R"({"url":"about:blank"})");
  if (!t) return {};
  std::string id = nlohmann::json::parse(*t).value("targetId", "");
  auto s = b.Call("Target.attachToTarget", nlohmann::json{{"targetId", id}, {"flatten", true}}.dump());
  if (!s) return {};
  return nlohmann::json::parse(*s).value("sessionId", "");
}

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// One view on a window of a UI thread; ready when the browser is.
struct HostedView {
  qel_testing::UiThread ui;
  std::unique_ptr<QEL::Window> window = QEL::Window::create();
  std::unique_ptr<QEL::WebView> view;
  HWND hwnd = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;

  HostedView() {
    hwnd = ui.Run([&] { return window->create_window(800, 600, "Bench", nullptr); });
    view = QEL::WebView::create(QEL::WebViewConfig());
  }
  bool Start() {
    view->set_ready_callback([&] {
      std::lock_guard<std::mutex> l(m);
      ready = true;
      cv.notify_all();
    });
    if (!ui.Run([&] { return view->initialize(hwnd); })) return false;
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return ready; });
  }
  ~HostedView() {
    ui.Run([&] {
      view.reset();
      window->cleanup();
    });
    ui.Stop();
  }
};

void BM_RawLaunchAndOpenPage(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    std::string folder = Folder("raw");
    auto start = Clock::now();
    auto b = RawDevToolsBrowser::Launch(folder);
    if (!b || OpenPage(*b).empty()) {
      state.SkipWithError("browser did not start");
      return;
    }
    auto d = Clock::now() - start;
    state.SetIterationTime(Ns(d) / 1e9);
    total += Ns(d);
    b.reset();
  }
  g_launchFloorNs = total / static_cast<double>(state.iterations());
}

void BM_InitializeToReady(benchmark::State& state) {
  qel_platform::testing::ScopedFolderRoot folders(Folder("view"));
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    HostedView h;
    if (!h.Start()) {
      state.SkipWithError("view did not become ready");
      return;
    }
    auto d = Clock::now() - start;
    state.SetIterationTime(Ns(d) / 1e9);
    total += Ns(d);
  }
  QEL::WebViewUtils::join_cache_cleanup_threads(10000);
  double ns = total / static_cast<double>(state.iterations());
  if (g_launchFloorNs > 0) state.counters["ratio"] = ns / g_launchFloorNs;
}

void BM_RawBindingRoundTrip(benchmark::State& state) {
  auto b = RawDevToolsBrowser::Launch(Folder("rawmsg"));
  std::string s = b ? OpenPage(*b) : "";
  if (s.empty() || !b->Call("Runtime.enable", "{}", s) ||
      !b->Call("Runtime.addBinding", R"({"name":"qelbench"})", s)) {
    state.SkipWithError("browser did not start");
    return;
  }
  auto start = Clock::now();
  for (auto _ : state) {
    b->Call("Runtime.evaluate", R"JS({"expression":"qelbench('ping')"})JS", s);
    if (!b->WaitEvent("Runtime.bindingCalled")) {
      state.SkipWithError("binding not called");
      return;
    }
    b->Call("Runtime.evaluate", R"JS({"expression":"window.__pong = (window.__pong || 0) + 1"})JS", s);
  }
  g_roundTripFloorNs = Ns(Clock::now() - start) / static_cast<double>(state.iterations());
}

void BM_MessageRoundTrip(benchmark::State& state) {
  qel_platform::testing::ScopedFolderRoot folders(Folder("viewmsg"));
  HostedView h;
  std::mutex m;
  std::condition_variable cv;
  int replies = 0;
  h.view->set_script_message_callback([&](const std::string&, const std::string&) {
    h.view->execute_javascript_async_on_main_thread("window.__pong = (window.__pong || 0) + 1",
                                                     [&](const QEL::JSResult&) {
                                                       std::lock_guard<std::mutex> l(m);
                                                       ++replies;
                                                       cv.notify_all();
                                                     });
  });
  if (!h.Start() || !h.ui.Run([&] { return h.view->add_script_message_handler("qel"); }) ||
      !h.ui.Run([&] { return h.view->load_html("<p>bench</p>", ""); })) {
    state.SkipWithError("view did not become ready");
    return;
  }
  // The document-start shim is in place once the page has loaded.
  auto loaded = [&] {
    for (int i = 0; i < 200; ++i) {
      bool ok = false;
      std::mutex lm;
      std::condition_variable lcv;
      bool done = false;
      h.view->execute_javascript_async_on_main_thread("typeof window.chrome.webview.postMessage",
                                                       [&](const QEL::JSResult& r) {
                                                         std::lock_guard<std::mutex> l(lm);
                                                         ok = r.value == "function";
                                                         done = true;
                                                         lcv.notify_all();
                                                       });
      std::unique_lock<std::mutex> l(lm);
      lcv.wait_for(l, std::chrono::seconds(5), [&] { return done; });
      if (ok) return true;
    }
    return false;
  };
  if (!loaded()) {
    state.SkipWithError("page did not load");
    return;
  }
  int expected = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    ++expected;
    h.view->execute_javascript_async_on_main_thread("window.chrome.webview.postMessage('ping')", nullptr);
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return replies >= expected; })) {
      state.SkipWithError("no reply");
      return;
    }
  }
  double ns = Ns(Clock::now() - start) / static_cast<double>(state.iterations());
  h.view->set_script_message_callback(nullptr);
  if (g_roundTripFloorNs > 0) state.counters["ratio"] = ns / g_roundTripFloorNs;
}

}  // namespace

BENCHMARK(BM_RawLaunchAndOpenPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitializeToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBindingRoundTrip)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageRoundTrip)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
