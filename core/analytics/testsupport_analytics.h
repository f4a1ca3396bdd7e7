#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/win32/testsupport_sysinfo.h"

namespace qeltest::analytics {

// One message as the core library double received it: its name and the
// request parsed from the text it was given.
struct CoreMessage {
  std::string method;
  nlohmann::json data;
};

// The kit's core library double, loaded by the shared core sender through
// "slp.json" in a data folder under a test root, and the log of what it
// received. It answers every message with {"_returnCode": code}. With
// `present` false no core library can be found.
class CoreLibraryLog {
 public:
  explicit CoreLibraryLog(int code = 0, bool present = true);
  ~CoreLibraryLog();
  std::vector<CoreMessage> Messages() const;
  // The messages named "SendSDKAnalytics" whose "_msg" is `record`.
  std::vector<nlohmann::json> Records(const std::string& record) const;
  void SetReplyCode(int code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A clock the test moves by hand: the tick count (through the platform's
// virtual clock) and a time since the epoch in nanoseconds, moved together.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  void AdvanceMs(std::int64_t ms);
  void AdvanceNs(std::int64_t ns);
  static std::int64_t NowNs();

 private:
  qeltest::platform::ScopedVirtualClock ticks_;
};

}  // namespace qeltest::analytics
