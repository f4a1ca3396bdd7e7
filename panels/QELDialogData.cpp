/*
 * Holds what the flows collect about the dialog on show and hands it to whoever draws it, on
 * whichever thread that is. Writers build or copy a JSON value first and swap it in under lock_,
 * and readers take copies under the same lock. The data-ready callback follows its own path:
 * FireDataReadyCallback counts itself as running, calls a copy with no lock held and counts down,
 * while SetDataReadyCallback({}) waits for that count to reach 0.
 */
#include "panels/QELDialogData.h"

namespace Tessaron::QELDesktopSDK {

namespace {
// The record whose callback the calling thread is running, so a callback
// that clears itself does not wait for its own end.
thread_local const QELDialogData* t_firing = nullptr;
}  // namespace

QELDialogData* QELDialogData::GetInstance(int mode) {
  return GetSingleton<QELDialogData>(mode, "QELDialogData", 18);
}

QELDialogData::QELDialogData() = default;

QELDialogData::~QELDialogData() {
  // A callback still running elsewhere must not outlive the record it uses.
  SetDataReadyCallback({});
}

void QELDialogData::SetLocale(const std::string& locale) {
  if (!locale.empty()) locale_ = locale;
}

void QELDialogData::SetUserPreferences(const JsonValue& preferences) {
  // The copy is made before the lock is taken, so a large JSON tree does not hold up other
  // threads; only the move happens under lock_.
  JsonValue copy(preferences);
  StdMutexLock lock(&lock_);
  preferences_ = std::move(copy);
}

JsonValue QELDialogData::GetUserPreferences() const {
  StdMutexLock lock(&lock_);
  return preferences_;
}

void QELDialogData::SetConsentCopy(const JsonValue& copy) {
  JsonValue c(copy);
  StdMutexLock lock(&lock_);
  consentCopy_ = std::move(c);
}

JsonValue QELDialogData::GetConsentCopy() const {
  StdMutexLock lock(&lock_);
  return consentCopy_;
}

bool QELDialogData::HasConsentData() const {
  StdMutexLock lock(&lock_);
  return preferences_.Type() != JsonType::Null && consentCopy_.Type() != JsonType::Null;
}

void QELDialogData::SetDataReadyCallback(std::function<void()> callback) {
  const bool clearing = !callback;
  {
    StdMutexLock lock(&lock_);
    dataReadyCallback_ = std::move(callback);
  }
  // Replacing one callback with another returns at once, even while the old one still runs; only a
  // clear waits. A callback that clears itself has t_firing equal to this and must return here,
  // since its own count cannot drop before it ends.
  if (!clearing || t_firing == this) return;
  std::unique_lock<std::mutex> lock(callbackLock_);
  callbackDone_.wait(lock, [this] { return callbacksRunning_ == 0; });
}

bool QELDialogData::FireDataReadyCallback() {
  std::function<void()> callback;
  {
    StdMutexLock lock(&lock_);
    if (!dataReadyCallback_) return false;
    // A copy is run, so the callback may replace or clear dataReadyCallback_ without destroying
    // the function it is executing.
    callback = dataReadyCallback_;
    // Counted before the lock is let go, so a clear that follows waits.
    std::lock_guard<std::mutex> running(callbackLock_);
    ++callbacksRunning_;
  }
  // The previous value is put back afterwards, so a callback that fires again from inside itself
  // is still known as running when the inner call returns.
  const QELDialogData* outer = t_firing;
  t_firing = this;
  try {
    callback();
  } catch (...) {
    // A panel's failure stays with the panel.
  }
  t_firing = outer;
  {
    std::lock_guard<std::mutex> running(callbackLock_);
    --callbacksRunning_;
  }
  callbackDone_.notify_all();
  return true;
}

Deadline QELDialogData::GetRequestStopwatch() const {
  StdMutexLock lock(&lock_);
  return requestStopwatch_;
}

void QELDialogData::SetDialogueConfig(const JsonValue& request) {
  const JsonValue& config = request.Get("dialogueConfig");
  JsonValue value = config.IsObject() ? config : JsonValue();
  StdMutexLock lock(&lock_);
  dialogueConfig_ = std::move(value);
}

JsonValue QELDialogData::TakeDialogueConfig() {
  StdMutexLock lock(&lock_);
  JsonValue out = std::move(dialogueConfig_);
  // A moved-from value has no promised content, so null is stored explicitly for the next take.
  dialogueConfig_ = JsonValue();
  return out;
}

void QELDialogData::SetAnalyticsContext(const JsonValue& request) {
  JsonValue context;
  context.SetEmptyObject();
  const JsonValue& url = request.Get("url");
  context["url"] = url.IsString() ? url.AsStdString() : std::string();
  const JsonValue& at = request.Get("dialog_display_at");
  context["dialog_display_at"] = at.IsString() ? at.AsStdString() : std::string("duringProductRun");
  const JsonValue& lumaris = request.Get("lumaris_analytics_data");
  if ((lumaris.IsObject() || lumaris.IsArray()) && lumaris.Size() > 0) context["lumaris_analytics_data"] = lumaris;
  StdMutexLock lock(&lock_);
  analyticsContext_ = JsonValue();
  // Context and stopwatch change under one lock, so the time measured belongs to the request whose
  // data is stored.
  requestStopwatch_ = Deadline(1000);
  analyticsContext_ = std::move(context);
}

std::string QELDialogData::GetAnalyticsUrl() const {
  StdMutexLock lock(&lock_);
  return analyticsContext_.Get("url").AsStdString();
}

std::string QELDialogData::GetDialogDisplayAt() const {
  StdMutexLock lock(&lock_);
  const JsonValue& at = analyticsContext_.Get("dialog_display_at");
  // Before the first SetAnalyticsContext the context is null and has no such member, so the
  // default is needed here as well.
  return at.IsString() ? at.AsStdString() : std::string("duringProductRun");
}

JsonValue QELDialogData::GetLumarisAnalyticsData() const {
  StdMutexLock lock(&lock_);
  return analyticsContext_.Get("lumaris_analytics_data");
}

}  // namespace Tessaron::QELDesktopSDK
