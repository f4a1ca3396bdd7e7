#pragma once
// Test-only: reaches the consent panel's page once it has loaded, to act on
// it as a person would (clicks through the browser stand-in) and to read it
// (scripts through the panel's own view).
//
// Threads: OnPageLoaded and OnClosing run on the dialog's thread; view_ and
// core_ are guarded by lock_ and the test thread uses them only while the
// page is open.
#include <mutex>
#include <string>

#include "panels/UserConsentWebPanel.h"
#include "platform/webview2/webview2.h"

namespace qeltest::panels {

class ConsentPanelDriver : public Tessaron::QELDesktopSDK::ConsentPanelObserver {
 public:
  ConsentPanelDriver() : scope_(this) {}

  void OnPageLoaded(QEL::WebView& view) override;
  void OnClosing(QEL::WebView& view) override;

  // Waits until a page is open and its dialog filled (content shown).
  bool WaitForFilledPage();
  bool Open();
  int PagesSeen();
  // The script's value as text, "<failed>" when it could not run.
  std::string Eval(const std::string& script);
  bool Click(const std::string& id);
  bool Screenshot(const std::string& name);

 private:
  std::mutex lock_;
  QEL::WebView* view_ = nullptr;  // guarded by lock_
  ICoreWebView2* core_ = nullptr; // guarded by lock_
  int pages_ = 0;                 // guarded by lock_
  Tessaron::QELDesktopSDK::ScopedConsentPanelObserver scope_;
};

}  // namespace qeltest::panels
