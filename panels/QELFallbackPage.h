#pragma once

// The built-in offline page a panel shows when its remote page cannot load.
// Owned by its panel view and used on the thread that drives the view's web
// view (the parent window's thread); no lock of its own.

#include <string>

#include "webview/WebView.h"

namespace Tessaron::QELDesktopSDK {

class QELFallbackPage {
 public:
  static constexpr const char* kResource = "23,109";
  static constexpr const char* kDataPrefix = "data:text/html;charset=utf-8;base64,";

  // Builds the data address from the resource once; false when it is
  // missing or empty (tried again on the next call).
  bool LoadHtmlFromResource();
  bool IsLoaded();
  void ShowOnWebView(QEL::WebView* view);
  bool IsShowing(QEL::WebView* view) const;
  // Starts the script that hands theme, texts and title-bar choice to the page.
  void InitializeOnWebView(QEL::WebView* view);
  // 0 navigation started, 3 no remote address, 7 navigation refused, 10 no web view.
  int ReloadOriginal(QEL::WebView* view);
  // The script InitializeOnWebView runs; building it with the retry message
  // clears the retry flag.
  std::string BuildInitScript();

  void SetHideTitleBar(bool hide) { hideTitleBar_ = hide; }
  void SetOfflineText(const std::string& text) { offlineText_ = text; }
  void SetRetryText(const std::string& text) { retryText_ = text; }
  void SetOriginalUrl(const std::string& address) { remoteAddress_ = address; }
  void SetThemeColor(const std::string& color) { themeColor_ = color; }
  // A successful load of the remote page: a later failure is a first one again.
  void OnRemotePageLoaded() { retryFailed_ = false; }

  bool RetryFailed() const { return retryFailed_; }
  const std::string& DataAddress() const { return dataAddress_; }
  const std::string& OriginalUrl() const { return remoteAddress_; }

 private:
  bool retryFailed_ = false;
  bool hideTitleBar_ = false;
  std::string offlineText_;
  std::string retryText_;
  std::string dataAddress_;
  std::string remoteAddress_;
  std::string themeColor_;
};

}  // namespace Tessaron::QELDesktopSDK
