#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/win32/testing_sysinfo.h"

namespace qeltest::analytics {

// One message as the core library received it: its name and the request
// parsed from the text it was given.
struct CoreMessage {
  std::string method;
  nlohmann::json data;
};

// What reaches the kit's core library while it lives; the core library
// answers every message with `code`.
class CoreLibraryLog {
 public:
  explicit CoreLibraryLog(int code = 0);
  ~CoreLibraryLog();
  std::vector<CoreMessage> Messages() const;
  // The messages named "SendSDKAnalytics" whose "_msg" is `record`.
  std::vector<nlohmann::json> Records(const std::string& record) const;
  void SetReplyCode(int code);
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
  qel_platform::testing::ScopedVirtualClock ticks_;
};

}  // namespace qeltest::analytics
