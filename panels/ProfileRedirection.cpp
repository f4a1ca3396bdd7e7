/*
 * Decides whether to send a user to a profile page, from configuration, the current dialog's state
 * and, on request, a network probe. The cheap checks come first and can settle the matter without
 * a probe. The probe runs on its own thread and reports through a shared slot, on which the caller
 * waits for a limited time.
 */
#include "panels/ProfileRedirection.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/net/CurlDownloader.h"
#include "core/runtime/ConfigurationManager.h"
#include "core/runtime/Logger.h"
#include "core/runtime/StdThread.h"
#include "panels/QELDialogData.h"
#include "panels/UserConsentStore.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// The answer slot the probe thread shares with the waiting caller.
struct ProbeSlot {
  // Held by shared_ptr on both sides, so a probe that ends after the caller gave up still writes
  // to live memory.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;  // guarded by lock
  bool answer = false;    // guarded by lock
};

}  // namespace

ProfileRedirection::ProfileRedirection(std::int64_t probeWaitMs, std::int64_t probeTimeoutMs)
    : probeWaitMs_(probeWaitMs), probeTimeoutMs_(probeTimeoutMs) {}

ProfileRedirection::~ProfileRedirection() = default;

bool ProfileRedirection::GetProfileURL(std::string& url) {
  QELString value;
  if (ConfigurationManager* config = ConfigurationManager::GetInstance())
    config->GetString(value, "userPrefProfileURL", ConfigScope::Global, false, "");
  url = value.ToStdString();
  return !url.empty();
}

bool ProfileRedirection::Decide(const std::string& userId, bool probe) {
  QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
  if (data && data->IsActiveNotification()) return false;
  // Redirection is on by default; only a setting that is present and converts to 0 turns it off.
  bool flag = true;
  if (ConfigurationManager* config = ConfigurationManager::GetInstance()) {
    const JsonValue setting = config->Get("userPrefProfileRedirect", ConfigScope::Global);
    if (setting.Type() != JsonType::Null) flag = setting.AsInt64() != 0;
  }
  std::string url;
  const bool hasUrl = GetProfileURL(url);
  QEL_LOG_DEBUG("ProfileRedirection: flag=%d, url=%d, url='%s'", flag ? 1 : 0, hasUrl ? 1 : 0, url.c_str());
  if (!flag || !hasUrl || userId.empty() || userId == kAnonymousUser) return false;
  const bool redirect = probe ? IsURLReachable() : true;
  QEL_LOG_INFO("ProfileRedirection: Profile redirection is %d", redirect ? 1 : 0);
  return redirect;
}

bool ProfileRedirection::IsURLReachable() {
  std::string url;
  if (!GetProfileURL(url)) return false;
  auto slot = std::make_shared<ProbeSlot>();
  const std::int64_t timeoutMs = probeTimeoutMs_;
  StdThread thread;
  // Calls the static ProbeAddress, so overriding ProbeURL does not change this path.
  const auto started = thread.Start(MakeFunctionCallback([slot, url, timeoutMs](void*&) {
    SetThreadName("QelProfileProbe");
    const bool answer = ProbeAddress(url, timeoutMs);
    {
      std::lock_guard<std::mutex> lock(slot->lock);
      slot->answer = answer;
      slot->finished = true;
    }
    slot->done.notify_all();
    return 0;
  }));
  // With no thread running, nothing would set finished, and the wait below would use up its full
  // time.
  if (started <= 0) return false;
  std::unique_lock<std::mutex> lock(slot->lock);
  // The predicate covers spurious wake-ups and an answer stored before the wait begins; a negative
  // limit counts as 0, which still accepts an answer already there.
  if (!slot->done.wait_for(lock, std::chrono::milliseconds(probeWaitMs_ > 0 ? probeWaitMs_ : 0),
                           [&] { return slot->finished; })) {
    QEL_LOG_DEBUG("ProfileRedirection::IsURLReachable timed out and return false");
    return false;
  }
  return slot->answer;
}

bool ProfileRedirection::ProbeURL(const std::string& url) { return ProbeAddress(url, probeTimeoutMs_); }

bool ProfileRedirection::ProbeAddress(const std::string& url, std::int64_t timeoutMs) {
  try {
    CurlDownloader downloader(timeoutMs);
    return downloader.IsURLReachable(url);
  } catch (...) {
    // A throw becomes false, so the probe thread still gets to store an answer and wake the
    // caller.
    return false;
  }
}

}  // namespace Tessaron::QELDesktopSDK
