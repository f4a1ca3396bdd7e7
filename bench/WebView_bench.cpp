// The web view's costs against the floor of driving the same browser over
// its pipe directly:
// - initialize to ready against launching the browser and opening a page;
// - a page-to-native message and its scripted reply against a raw binding
//   call and an evaluate.
// Run all four; the "ratio" counters of the second of each pair are the
// ones to watch (fastest iteration against fastest iteration).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/webview2/testsupport_webview2.h"
#include "platform/win32/testsupport_files.h"
#include "platform/win32/testsupport_ui_thread.h"
#include "webview/WebView.h"
#include "webview/WebViewUtils.h"
#include "webview/Window.h"

namespace {

using Clock = std::chrono::steady_clock;
using qeltest::platform::RawDevToolsBrowser;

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
  qeltest::platform::UiThread ui;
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

constexpr int kRoundTrips = 200;

// The fastest iteration: the machine's other load only ever adds time.
struct Fastest {
  double ns = 0;
  void Add(double v) {
    if (ns == 0 || v < ns) ns = v;
  }
};

void BM_RawLaunchAndOpenPage(benchmark::State& state) {
  Fastest best;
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
    best.Add(Ns(d));
    b.reset();
  }
  g_launchFloorNs = best.ns;
}

void BM_InitializeToReady(benchmark::State& state) {
  qeltest::platform::ScopedFolderRoot folders(Folder("view"));
  Fastest best;
  for (auto _ : state) {
    auto start = Clock::now();
    HostedView h;
    if (!h.Start()) {
      state.SkipWithError("view did not become ready");
      return;
    }
    auto d = Clock::now() - start;
    state.SetIterationTime(Ns(d) / 1e9);
    best.Add(Ns(d));
  }
  QEL::WebViewUtils::join_cache_cleanup_threads(10000);
  if (g_launchFloorNs > 0) state.counters["ratio"] = best.ns / g_launchFloorNs;
}

// Each binding call is answered with an evaluate that calls the binding
// again: one page-to-native message and one reply per round.
void BM_RawBindingRoundTrip(benchmark::State& state) {
  auto b = RawDevToolsBrowser::Launch(Folder("rawmsg"));
  std::string s = b ? OpenPage(*b) : "";
  if (s.empty() || !b->Call("Runtime.enable", "{}", s) ||
      !b->Call("Runtime.addBinding", R"({"name":"qelbench"})", s)) {
    state.SkipWithError("browser did not start");
    return;
  }
  Fastest best;
  for (auto _ : state) {
    auto start = Clock::now();
    b->Call("Runtime.evaluate", R"JS({"expression":"qelbench('0')"})JS", s);
    for (int i = 1; i <= kRoundTrips; ++i) {
      if (!b->WaitEvent("Runtime.bindingCalled")) {
        state.SkipWithError("binding not called");
        return;
      }
      if (i < kRoundTrips)
        b->Call("Runtime.evaluate",
                nlohmann::json{{"expression", "qelbench('" + std::to_string(i) + "')"}}.dump(), s);
    }
    auto d = Clock::now() - start;
    state.SetIterationTime(Ns(d) / 1e9);
    best.Add(Ns(d) / kRoundTrips);
  }
  g_roundTripFloorNs = best.ns;
}

// Each page message is answered with a script that posts the next one.
void BM_MessageRoundTrip(benchmark::State& state) {
  qeltest::platform::ScopedFolderRoot folders(Folder("viewmsg"));
  HostedView h;
  std::mutex m;
  std::condition_variable cv;
  int received = 0;
  h.view->set_script_message_callback([&](const std::string&, const std::string&) {
    int n;
    {
      std::lock_guard<std::mutex> l(m);
      n = ++received;
    }
    cv.notify_all();
    if (n % kRoundTrips != 0)
      h.view->execute_javascript_async_on_main_thread("window.chrome.webview.postMessage('ping')", nullptr);
  });
  if (!h.Start() || !h.ui.Run([&] { return h.view->add_script_message_handler("qel"); }) ||
      !h.ui.Run([&] { return h.view->load_html("<p>bench</p>", ""); })) {
    state.SkipWithError("view did not become ready");
    return;
  }
  // The document-start shim is in place once the page has loaded.
  auto loaded = [&] {
    for (int i = 0; i < 200; ++i) {
      std::mutex lm;
      std::condition_variable lcv;
      bool done = false, ok = false;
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
  Fastest best;
  int target = 0;
  for (auto _ : state) {
    target += kRoundTrips;
    auto start = Clock::now();
    h.view->execute_javascript_async_on_main_thread("window.chrome.webview.postMessage('ping')", nullptr);
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return received >= target; })) {
      state.SkipWithError("no reply");
      return;
    }
    auto d = Clock::now() - start;
    state.SetIterationTime(Ns(d) / 1e9);
    best.Add(Ns(d) / kRoundTrips);
  }
  h.view->set_script_message_callback(nullptr);
  if (g_roundTripFloorNs > 0) state.counters["ratio"] = best.ns / g_roundTripFloorNs;
}

}  // namespace

BENCHMARK(BM_RawLaunchAndOpenPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitializeToReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBindingRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
