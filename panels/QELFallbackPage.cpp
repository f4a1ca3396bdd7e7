/*
 * Shows an offline page built into the module when the real page cannot be used, and leads back
 * from it. ShowOnWebView loads the page as a data address that is built once and kept,
 * InitializeOnWebView injects a script with the theme and texts, and ReloadOriginal tries the
 * remote address again. The retryFailed_ flag links the last two: a reload sets it, and the next
 * script built uses it up.
 */
#include "panels/QELFallbackPage.h"

#include <cstdint>
#include <vector>

#include "core/runtime/JsonValue.h"
#include "core/runtime/Logger.h"
#include "core/runtime/Redact.h"
#include "core/runtime/ResourceLoader.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {
// JSON quoting adds the quotes and escapes, so a text such as say \"hi\" becomes \"say
// \\\"hi\\\"\" and cannot end the script's string early.
std::string JsLiteral(const std::string& text) { return JsonValue(text).ToStdString(); }
}  // namespace

bool QELFallbackPage::LoadHtmlFromResource() {
  std::vector<std::uint8_t> bytes;
  if (LoadModuleResource(bytes, "", kResource) == 0 || bytes.empty()) {
    QEL_LOG_ERROR("QELFallbackPage::LoadHtmlFromResource: Failed to load offline.html from resources");
    return false;
  }
  dataAddress_ = std::string(kDataPrefix) + Base64Encode(bytes.data(), bytes.size());
  QEL_LOG_DEBUG("QELFallbackPage::LoadHtmlFromResource: Loaded offline.html from resource, size: %zu bytes",
                bytes.size());
  return true;
}

// The resource is read on first use. A failed read leaves dataAddress_ empty, so the next call
// tries again.
bool QELFallbackPage::IsLoaded() { return !dataAddress_.empty() || LoadHtmlFromResource(); }

void QELFallbackPage::ShowOnWebView(QEL::WebView* view) {
  if (view == nullptr) {
    QEL_LOG_ERROR("QELFallbackPage::ShowOnWebView: WebView is null");
    return;
  }
  if (!IsLoaded()) {
    QEL_LOG_ERROR("QELFallbackPage::ShowOnWebView: Failed to load fallback HTML content from resource");
    return;
  }
  if (!view->load_url(dataAddress_))
    QEL_LOG_ERROR("QELFallbackPage::ShowOnWebView: Failed to load fallback page via Data URI");
}

bool QELFallbackPage::IsShowing(QEL::WebView* view) const {
  if (view == nullptr || dataAddress_.empty()) return false;
  const std::string current = view->get_current_url();
  // The prefix test alone would accept another data page, so the whole address must match as well.
  return current.rfind(kDataPrefix, 0) == 0 && current == dataAddress_;
}

std::string QELFallbackPage::BuildInitScript() {
  std::string s;
  s += "(function(){var attempts=0;";
  s += "var theme=" + JsLiteral(themeColor_) + ";";
  s += "var offlineText=" + JsLiteral(offlineText_) + ";";
  s += "var retryText=" + JsLiteral(retryText_) + ";";
  // The page shows it itself when the panel answers a reload as failed.
  s += "window.qelRetryText=retryText;";
  s += "var themeDone=false,textDone=false,retryDone=false,titleDone=false;";
  // Each step runs once its page function exists and then sets its own flag, so later rounds
  // repeat only what is still open. An empty theme or text counts as done, because an empty string
  // is false in JavaScript.
  s += "function step(){var done=true;";
  s += "if(theme&&!themeDone){if(typeof window.applyTheme==='function'){window.applyTheme(theme);themeDone=true;}"
       "else done=false;}";
  s += "if(offlineText&&!textDone){if(typeof window.setOfflineText==='function'){window.setOfflineText(offlineText);"
       "textDone=true;}else done=false;}";
  if (retryFailed_) {
    s += "if(retryText&&!retryDone){if(typeof window.showRetryFailureMessage==='function'){"
         "window.showRetryFailureMessage(retryText);retryDone=true;}else done=false;}";
    // Building the script has this side effect: a second call without a reload in between leaves
    // the retry message out.
    retryFailed_ = false;
  }
  if (hideTitleBar_)
    s += "if(!titleDone){if(typeof window.hideTitleBar==='function'){window.hideTitleBar();titleDone=true;}"
         "else done=false;}";
  // The first try is followed by up to 60 more at 50 ms apart, about three seconds in all, before
  // the script gives up with an error in the console.
  s += "if(!done){if(attempts<60){attempts++;setTimeout(step,50);}"
       "else{console.error('QELFallbackPage: Initialization incomplete after retries');}}";
  s += "else{console.log('QELFallbackPage: Fallback page initialized');}}";
  // The load event does not come again for a page that is already complete, so that case starts at
  // once.
  s += "if(document.readyState==='complete')step();else window.addEventListener('load',step);})();";
  return s;
}

void QELFallbackPage::InitializeOnWebView(QEL::WebView* view) {
  if (view == nullptr) {
    QEL_LOG_ERROR("QELFallbackPage::InitializeOnWebView: WebView is null");
    return;
  }
  // The result handler captures nothing, so it does not depend on this object still existing when
  // the script ends.
  view->execute_javascript_async_on_main_thread(BuildInitScript(), [](const QEL::JSResult& result) {
    if (result.status != 0)
      QEL_LOG_ERROR("QELFallbackPage::InitializeOnWebView: JavaScript execution failed: %s", result.error.c_str());
    else
      QEL_LOG_DEBUG("QELFallbackPage::InitializeOnWebView: Initialization script injected");
  });
}

int QELFallbackPage::ReloadOriginal(QEL::WebView* view) {
  if (view == nullptr) {
    QEL_LOG_ERROR("QELFallbackPage::ReloadOriginal: WebView is null");
    return 10;
  }
  if (remoteAddress_.empty()) {
    QEL_LOG_ERROR("QELFallbackPage::ReloadOriginal: No original URL stored");
    return 3;
  }
  const std::string shown = RedactUrlCredentials(remoteAddress_);
  QEL_LOG_INFO("QELFallbackPage::ReloadOriginal: Attempting to reload original URL: %s", shown.c_str());
  // Set before the load, so that if the fallback page comes back, its next script shows the retry
  // message. It stays set even when load_url accepts the address.
  retryFailed_ = true;
  if (!view->load_url(remoteAddress_)) {
    QEL_LOG_ERROR("QELFallbackPage::ReloadOriginal: Failed to load URL synchronously: %s", shown.c_str());
    return 7;
  }
  return 0;
}

}  // namespace Tessaron::QELDesktopSDK
