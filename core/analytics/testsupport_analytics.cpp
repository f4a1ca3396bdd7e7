#include "core/analytics/testsupport_analytics.h"

#include <mutex>

#include "core/analytics/AnalyticsTransport.h"
#include "core/runtime/JsonValue.h"

namespace qeltest::analytics {

using Tessaron::QELDesktopSDK::JsonValue;
namespace Transport = Tessaron::QELDesktopSDK::AnalyticsTransport;

namespace {

std::mutex g_mutex;
std::vector<CoreMessage> g_messages;
std::atomic<int> g_code{0};

int Capture(const std::string& method, JsonValue& data) {
  std::string text = data.ToStdString(true);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.push_back({method, text.empty() ? nlohmann::json() : nlohmann::json::parse(text)});
  }
  JsonValue reply;
  reply["_returnCode"] = JsonValue(g_code.load());
  data = reply;
  return g_code.load();
}

std::atomic<std::int64_t> g_nowNs{1700000000000000000LL};

}  // namespace

CoreLibraryLog::CoreLibraryLog(int code) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.clear();
  }
  g_code = code;
  Transport::SetSender(&Capture);
}

CoreLibraryLog::~CoreLibraryLog() { Transport::SetSender(nullptr); }

std::vector<CoreMessage> CoreLibraryLog::Messages() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_messages;
}

std::vector<nlohmann::json> CoreLibraryLog::Records(const std::string& record) const {
  std::vector<nlohmann::json> out;
  for (const CoreMessage& m : Messages())
    if (m.method == "SendSDKAnalytics" && m.data.is_object() && m.data.value("_msg", "") == record)
      out.push_back(m.data);
  return out;
}

void CoreLibraryLog::SetReplyCode(int code) { g_code = code; }

ManualClock::ManualClock() = default;
ManualClock::~ManualClock() = default;
void ManualClock::AdvanceMs(std::int64_t ms) {
  qel_platform::testing::AdvanceVirtualClock(static_cast<ULONGLONG>(ms));
  g_nowNs += ms * 1000000;
}
void ManualClock::AdvanceNs(std::int64_t ns) {
  qel_platform::testing::AdvanceVirtualClock(static_cast<ULONGLONG>(ns / 1000000));
  g_nowNs += ns;
}
std::int64_t ManualClock::NowNs() { return g_nowNs.load(); }

}  // namespace qeltest::analytics
