/*
 * Checks what a tracker sends when it is destroyed and which tags it takes from a request. Each
 * case fills a tracker through a callback, a manual clock fixes its duration, and Sent turns the
 * captured messages into text lines that can be compared in order.
 */
#include "toolservers/MCPAnalyticsTracker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/analytics/testsupport_analytics.h"
#include "toolservers/testsupport_toolservers.h"

using namespace Tessaron::QELDesktopSDK;
using nlohmann::json;
using qeltest::analytics::CoreLibraryLog;
using qeltest::analytics::ManualClock;
using qeltest::toolservers::Json;

namespace {

// One line per record: "api <name> <module> <duration>" or
// "metric <event> <module> <metric>".
std::vector<std::string> Sent(const CoreLibraryLog& log) {
  // Missing fields become empty text, so a record without a tag shows two spaces in a row, as in
  // "add  12". A missing duration shows as -1.
  std::vector<std::string> out;
  for (auto& m : log.Messages()) {
    EXPECT_EQ(m.method, "SendSDKAnalytics");
    const json& d = m.data;
    if (d.value("_msg", "") == "TrackAPI")
      out.push_back("api " + d.value("_api_name", "") + " " + d.value("_module_name", "") + " " +
                    std::to_string(d.value("_duration", -1)));
    else
      out.push_back("metric " + d.value("_event_name", "") + " " + d.value("_module_name", "") + " " +
                    d.value("_metric_name", ""));
  }
  return out;
}

}  // namespace

// With two tags each record is sent once per tag. The retry case therefore gives four lines, the
// API record and the metric for a, then the same pair for b, although the request lists b first.
TEST(MCPAnalyticsTrackerTest, EventsReachTheCoreLibraryWithTheirNamesTagsAndMetrics) {
  struct Case {
    const char* name;
    std::function<void(MCPAnalyticsTracker*&)> run;  // makes and fills the tracker
    std::vector<std::string> expected;
  };
  const JsonValue push = Json(R"({"mcpServers":{"b":{},"a":{}}})");
  const JsonValue addWithout = Json(R"({"_action":"add"})");
  const std::vector<Case> cases = {
      {"push without action, two servers",
       [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker(&push);
         t->SetActionApiName("MCP.UpdateMCPServer", "");
       },
       {"api MCP.UpdateMCPServer.replace a 12", "api MCP.UpdateMCPServer.replace b 12"}},
      {"add without servers",
       [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker(&addWithout);
         t->SetActionApiName("MCP.UpdateMCPServer", "add");
         t->AddInvalidParams();
       },
       {"api MCP.UpdateMCPServer.add  12", "metric MCP.UpdateMCPServer.add  invalid_params"}},
      {"failed launch",
       [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker();
         t->SetApiName("MCP.ServerLaunch");
         t->AddTag("srv");
         t->AddFailure("failure_count");
       },
       {"api MCP.ServerLaunch srv 12", "metric MCP.ServerLaunch srv failure_count"}},
      {"cancel with retry", [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker(&push);
         t->SetApiName("MCP.Cancel");
         t->AddRetry();
       },
       {"api MCP.Cancel a 12", "metric MCP.Cancel a retry_count", "api MCP.Cancel b 12",
        "metric MCP.Cancel b retry_count"}},
      {"no API name sends nothing", [&](MCPAnalyticsTracker*& t) { t = new MCPAnalyticsTracker(&push); }, {}},
  };
  for (const Case& c : cases) {
    // Clock and log must exist before the tracker is made, and the 12 ms pass before it is
    // deleted, because deletion is what sends the event and fixes the 12 in the expected lines.
    ManualClock clock;
    CoreLibraryLog log;
    MCPAnalyticsTracker* tracker = nullptr;
    c.run(tracker);
    clock.AdvanceMs(12);
    delete tracker;
    EXPECT_EQ(Sent(log), c.expected) << c.name;
  }
}

// An absent list, an empty one and an array all count as no servers, since only object member
// names become tags.
TEST(MCPAnalyticsTrackerTest, RequestsWithoutServerListAddNoTags) {
  for (const char* text : {"null", "{}", R"({"mcpServers":{}})", R"({"mcpServers":[1,2]})", R"({"other":{"a":1}})"}) {
    JsonValue request = Json(text);
    MCPAnalyticsTracker tracker(&request);
    EXPECT_TRUE(tracker.GetTags().empty()) << text;
  }
  JsonValue request = Json(R"({"mcpServers":{"x":{},"y":{}}})");
  MCPAnalyticsTracker tracker(&request);
  tracker.SetActionApiName("MCP.UpdateMCPServer", "remove");
  EXPECT_EQ(tracker.GetApiName().ToStdString(), "MCP.UpdateMCPServer.remove");
  EXPECT_EQ(tracker.GetTags().size(), 2u);
  // An API name is set by now, so the tracker is cleared before its destructor runs.
  tracker.Clear();
}
