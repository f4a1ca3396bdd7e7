#include "platform/webview2/webview2.h"

#include <cstdlib>

#include "platform/webview2/testing_webview2.h"

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(LPVOID p) { std::free(p); }

HRESULT CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* versionInfo) {
  if (!versionInfo) return E_POINTER;
  *versionInfo = nullptr;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

namespace qel_platform::testing {
namespace {
std::string g_path;
}
void SetChromiumPath(const std::string& path) { g_path = path; }
std::string ChromiumPath() { return g_path; }
std::string ScopedChromiumPath::ChromiumPathSetting() { return g_path; }
void FailWebView2Call(WebView2Call, HRESULT, int) {}
void ClearWebView2Faults() {}
bool ClickView(ICoreWebView2*, int, int, uint32_t) { return false; }
bool TypeText(ICoreWebView2*, const std::string&, uint32_t) { return false; }
bool PressKeyInView(ICoreWebView2*, const std::string&, int, uint32_t) { return false; }
bool CaptureViewPng(ICoreWebView2*, const std::string&, uint32_t) { return false; }
std::string ViewUrl(ICoreWebView2*) { return {}; }
int BrowserProcessId(ICoreWebView2*) { return 0; }
int BrowserProcessId(ICoreWebView2Environment*) { return 0; }
bool KillBrowser(ICoreWebView2*) { return false; }
int LiveBrowserCount() { return 0; }
std::optional<std::string> SendDevToolsCommand(ICoreWebView2*, const std::string&, const std::string&, uint32_t) {
  return std::nullopt;
}
struct RawDevToolsBrowser::Impl {};
std::unique_ptr<RawDevToolsBrowser> RawDevToolsBrowser::Launch(const std::string&) { return nullptr; }
RawDevToolsBrowser::RawDevToolsBrowser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawDevToolsBrowser::~RawDevToolsBrowser() = default;
std::optional<std::string> RawDevToolsBrowser::Call(const std::string&, const std::string&, const std::string&,
                                                    uint32_t) {
  return std::nullopt;
}
std::optional<std::string> RawDevToolsBrowser::WaitEvent(const std::string&, uint32_t) { return std::nullopt; }
}  // namespace qel_platform::testing
