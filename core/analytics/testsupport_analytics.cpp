#include "core/analytics/testsupport_analytics.h"

#include <mutex>

#include "core/analytics/AnalyticsClock.h"
#include "core/analytics/AnalyticsTransport.h"
#include "core/runtime/JsonValue.h"

namespace qeltest::analytics {

using Tessaron::QELDesktopSDK::AnalyticsClock;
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

std::atomic<std::uint64_t> g_tick{1000000};
std::atomic<std::int64_t> g_nowNs{1700000000000000000LL};
std::uint64_t Tick() { return g_tick.load(); }
std::int64_t Now() { return g_nowNs.load(); }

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

ManualClock::ManualClock() {
  AnalyticsClock::SetTickSource(&Tick);
  AnalyticsClock::SetNowSource(&Now);
}
ManualClock::~ManualClock() {
  AnalyticsClock::SetTickSource(nullptr);
  AnalyticsClock::SetNowSource(nullptr);
}
void ManualClock::AdvanceMs(std::int64_t ms) {
  g_tick += static_cast<std::uint64_t>(ms);
  g_nowNs += ms * 1000000;
}
void ManualClock::AdvanceNs(std::int64_t ns) {
  g_nowNs += ns;
  g_tick += static_cast<std::uint64_t>(ns / 1000000);
}

}  // namespace qeltest::analytics
