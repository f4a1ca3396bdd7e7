#pragma once

// The consent dialog flow behind the host message "DisplayDADialog".
//
// Lock rules: one flow runs at a time (g_flowActive, an atomic; a second
// request answers 10). Each flow has a ConsentFlowContext shared with its
// loader thread: context lock guards `live` and is held while the loader
// publishes into the dialog data and runs its data-ready callback, so a
// loader that outlives its flow writes nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/JsonValue.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

// One flow's own state, held by the flow and its loader.
struct ConsentFlowContext {
  std::mutex lock;
  bool live = true;  // guarded by lock; false once the flow ended
  std::string locale;
};

// The flow on the calling thread: 0, or 10 with an INFO line while another
// consent dialog is open. Never throws.
int RunDisplayDADialog(bool isActiveNotification, HWND mainWindow, const char* locale);
// 0 current consent, 11 fresh record needing action, 10 no fresh record.
int GetConsentStatus();
// "user_id" of ui.json, "UnNamed" when missing or empty.
std::string GetCachedUserName();
bool CanLoadConsentInline();
// Runs the loader inline (true) or on a thread of its own (false).
bool StartConsentDataLoad(const std::shared_ptr<ConsentFlowContext>& context);
// The loader: disk, helper, service or built-in texts, published into the
// dialog data while the flow lives. Any thread; 0.
int getJsonData_Thread(const std::shared_ptr<ConsentFlowContext>& context);
void ShowConsentOrWebPanel(const std::shared_ptr<ConsentFlowContext>& context);
void QELAfterUIInitialized(const std::shared_ptr<ConsentFlowContext>& context);
// Applies the submitted choices to the user's record (the default record
// when none is valid), clears "userActionRequired" and saves it.
bool WriteUserConsentToDisk(const JsonValue& preferences);
bool LocalesMatch(const std::string& a, const std::string& b);
// Loader threads still running (their flows may have ended).
int ConsentLoadersRunning();
// Waits up to `timeoutMs` for every loader thread to end and joins them;
// false when one still runs then. Any thread but a loader's.
bool WaitForConsentLoaders(std::int64_t timeoutMs);

// How long the loader waits for the helper's "GetUserID" (10000 ms).
std::int64_t ConsentHelperTimeoutMs();
class ScopedConsentHelperTimeout {
 public:
  explicit ScopedConsentHelperTimeout(std::int64_t ms);
  ~ScopedConsentHelperTimeout();
  ScopedConsentHelperTimeout(const ScopedConsentHelperTimeout&) = delete;
  ScopedConsentHelperTimeout& operator=(const ScopedConsentHelperTimeout&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace Tessaron::QELDesktopSDK
