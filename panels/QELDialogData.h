#pragma once

// Lock rules: lock_ guards preferences_, consentCopy_, dataReadyCallback_,
// dialogueConfig_, analyticsContext_ and requestStopwatch_; getters of those
// return copies taken under it. The data-ready callback runs with no lock
// held; callbackLock_ guards only the count of callbacks running, and
// clearing the callback waits on callbackDone_ until that count is 0. The
// plain members (strings, numbers, flags) are written by one thread at a
// time in the flows' order and read after the data is ready.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/runtime/JsonValue.h"
#include "core/runtime/Singleton.h"
#include "core/runtime/StdMutex.h"
#include "core/runtime/SystemUtils.h"
#include "platform/win32/user.h"

namespace Tessaron::QELDesktopSDK {

enum UserConsentPanelMode : std::int32_t { kConsentPanel = 0, kWebsitePanel = 1 };

// Window flag bits of a web dialog.
enum DialogWindowFlag : std::uint64_t {
  kDialogHasTitleBar = 1,
  kDialogClosable = 2,
  kDialogResizable = 4,
  kDialogMovable = 8,
};

// The one shared record of the dialog being shown (consent dialog or web
// dialog). Every operation may be called on any thread and never throws.
class QELDialogData : public Singleton {
 public:
  // Mode 0 gets or creates, 1 gets only (null when none), 2 destroys (null).
  static QELDialogData* GetInstance(int mode = kGetOrCreate);

  QELDialogData();
  ~QELDialogData() override;

  void SetLocale(const std::string& locale);  // an empty locale keeps the current one
  std::string GetLocale() const { return locale_; }
  void SetParentWindow(HWND window) { parentWindow_ = window; }
  HWND GetParentWindow() const { return parentWindow_; }
  void SetActiveNotification(bool on) { activeNotification_ = on; }
  bool IsActiveNotification() const { return activeNotification_; }
  void SetConsentCurrent() { consentCurrent_ = true; }
  bool IsActiveNotificationWithCurrentConsent() const { return activeNotification_ && consentCurrent_; }
  void SetProfileRedirect(bool on) { profileRedirect_ = on; }
  bool IsProfileRedirect() const { return profileRedirect_; }
  void SetConsentSaved(bool on) { consentSaved_ = on; }
  bool IsConsentSaved() const { return consentSaved_; }
  void SetUserId(const std::string& id) { userId_ = id; }
  std::string GetUserId() const { return userId_; }

  void SetUserPreferences(const JsonValue& preferences);
  JsonValue GetUserPreferences() const;
  void SetConsentCopy(const JsonValue& copy);
  JsonValue GetConsentCopy() const;
  // Preferences and copy both non-null.
  bool HasConsentData() const;

  // Replaces the callback; an empty function clears it. Clearing waits for
  // a callback that is running on another thread, so whatever it reaches
  // can be released as soon as this returns.
  void SetDataReadyCallback(std::function<void()> callback);
  // Runs the callback, when one is set, on the calling thread without any
  // lock of this record held. Returns whether one ran.
  bool FireDataReadyCallback();

  void SetPanelMode(std::int32_t mode) { panelMode_ = mode; }
  std::int32_t GetPanelMode() const { return panelMode_; }
  void SetLoadUrl(const std::string& url) { loadUrl_ = url; }
  std::string GetLoadUrl() const { return loadUrl_; }
  void SetDialogType(const std::string& type) { dialogType_ = type; }
  std::string GetDialogType() const { return dialogType_; }
  bool IsModal() const { return dialogType_ == "modal"; }
  void SetSize(std::int32_t width, std::int32_t height) {
    width_ = width;
    height_ = height;
  }
  std::int32_t GetWidth() const { return width_; }
  std::int32_t GetHeight() const { return height_; }
  void SetPosition(std::int32_t x, std::int32_t y) {
    posX_ = x;
    posY_ = y;
  }
  std::int32_t GetPosX() const { return posX_; }
  std::int32_t GetPosY() const { return posY_; }
  void SetTitle(const std::string& title) { title_ = title; }
  std::string GetTitle() const { return title_; }
  void SetWindowFlags(std::uint64_t flags) { windowFlags_ = flags; }
  // True when every bit of the mask is set.
  bool HasWindowFlags(std::uint64_t mask) const { return (windowFlags_ & mask) == mask; }

  // A copy of the stopwatch started with the request.
  Deadline GetRequestStopwatch() const;
  // "dialogueConfig" of the request when it is an object, else null.
  void SetDialogueConfig(const JsonValue& request);
  // The dialogue config, leaving null in its place.
  JsonValue TakeDialogueConfig();
  // Empties the context, restarts the stopwatch and fills "url",
  // "dialog_display_at" and (when not empty) "lumaris_analytics_data".
  void SetAnalyticsContext(const JsonValue& request);
  std::string GetAnalyticsUrl() const;
  std::string GetDialogDisplayAt() const;
  // A copy of the context's "lumaris_analytics_data", null when absent.
  JsonValue GetLumarisAnalyticsData() const;

 private:
  std::string locale_ = "en";
  std::string userId_;
  HWND parentWindow_ = nullptr;
  bool activeNotification_ = false;
  bool consentCurrent_ = false;
  bool profileRedirect_ = false;
  bool consentSaved_ = false;

  mutable StdMutex lock_;
  JsonValue preferences_;                      // guarded by lock_
  JsonValue consentCopy_;                      // guarded by lock_
  std::function<void()> dataReadyCallback_;    // guarded by lock_

  std::mutex callbackLock_;
  std::condition_variable callbackDone_;
  int callbacksRunning_ = 0;                   // guarded by callbackLock_

  std::int32_t panelMode_ = kConsentPanel;
  std::string loadUrl_;
  std::string dialogType_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t posX_ = 0;
  std::int32_t posY_ = 0;
  std::string title_;
  std::uint64_t windowFlags_ = 0;
  Deadline requestStopwatch_{1000};            // guarded by lock_
  JsonValue analyticsContext_;                 // guarded by lock_
  JsonValue dialogueConfig_;                   // guarded by lock_
};

}  // namespace Tessaron::QELDesktopSDK
