#pragma once

#include <cstdint>
#include <string>

namespace Tessaron::QELDesktopSDK {

// Decides whether the user's profile page is opened in place of the consent
// dialog. No state of its own: made on the stack where a decision is
// needed, on any thread; nothing throws out of it.
class ProfileRedirection {
 public:
  static constexpr std::int64_t kProbeWaitMs = 10000;

  // `probeWaitMs` bounds the wait for the probe; `probeTimeoutMs` each of
  // the probe's own tries.
  explicit ProfileRedirection(std::int64_t probeWaitMs = kProbeWaitMs,
                              std::int64_t probeTimeoutMs = kProbeWaitMs);
  virtual ~ProfileRedirection();

  // False for a launch request, when "userPrefProfileRedirect" is 0, without
  // "userPrefProfileURL", and for an empty or "UnNamed" user; otherwise
  // true, or with `probe` whether the address answers in time.
  bool Decide(const std::string& userId, bool probe);
  // Probes the address on a thread of its own; false when there is none,
  // it does not answer, or the wait runs out (a late answer is dropped).
  // The probe thread holds copies of what it needs and never touches this
  // object, which may be gone before the answer arrives.
  bool IsURLReachable();
  // A HEAD request on the calling thread (ProbeAddress with this object's
  // try time-out).
  virtual bool ProbeURL(const std::string& url);
  // A HEAD request through a new downloader: 200 or 300-399 is reachable.
  static bool ProbeAddress(const std::string& url, std::int64_t timeoutMs);
  // "userPrefProfileURL"; true when non-empty.
  static bool GetProfileURL(std::string& url);

 private:
  std::int64_t probeWaitMs_;
  std::int64_t probeTimeoutMs_;
};

}  // namespace Tessaron::QELDesktopSDK
