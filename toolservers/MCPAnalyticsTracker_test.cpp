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

json Api(int duration, const std::string& api, const std::string& module) {
  return {{"_msg", "TrackAPI"}, {"_callType", 2}, {"_nCalls", 1}, {"_duration", duration}, {"_api_name", api},
          {"_module_name", module}};
}

json Metric(const std::string& event, const std::string& module, const std::string& metric) {
  return {{"_msg", "AddMetricValue"}, {"_event_name", event}, {"_module_name", module}, {"_metric_name", metric},
          {"_metric_value", 1}, {"_aggregation_type", 1}};
}

std::vector<json> Sent(const CoreLibraryLog& log) {
  std::vector<json> out;
  for (auto& m : log.Messages()) {
    EXPECT_EQ(m.method, "SendSDKAnalytics");
    json d = m.data;
    d.erase("_sdk_api_version");
    out.push_back(d);
  }
  return out;
}

}  // namespace

TEST(MCPAnalyticsTrackerTest, EventsReachTheCoreLibraryWithTheirNamesTagsAndMetrics) {
  struct Case {
    const char* name;
    std::function<void(MCPAnalyticsTracker*&)> run;  // makes and fills the tracker
    std::vector<json> expected;
  };
  const JsonValue push = Json(R"({"mcpServers":{"b":{},"a":{}}})");
  const JsonValue addWithout = Json(R"({"_action":"add"})");
  const std::vector<Case> cases = {
      {"push without action, two servers",
       [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker(&push);
         t->SetActionApiName("MCP.UpdateMCPServer", "");
       },
       {Api(12, "MCP.UpdateMCPServer.replace", "a"), Api(12, "MCP.UpdateMCPServer.replace", "b")}},
      {"add without servers",
       [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker(&addWithout);
         t->SetActionApiName("MCP.UpdateMCPServer", "add");
         t->AddInvalidParams();
       },
       {Api(12, "MCP.UpdateMCPServer.add", ""), Metric("MCP.UpdateMCPServer.add", "", "invalid_params")}},
      {"failed launch",
       [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker();
         t->SetApiName("MCP.ServerLaunch");
         t->AddTag("srv");
         t->AddFailure("failure_count");
       },
       {Api(12, "MCP.ServerLaunch", "srv"), Metric("MCP.ServerLaunch", "srv", "failure_count")}},
      {"cancel with retry", [&](MCPAnalyticsTracker*& t) {
         t = new MCPAnalyticsTracker(&push);
         t->SetApiName("MCP.Cancel");
         t->AddRetry();
       },
       {Api(12, "MCP.Cancel", "a"), Metric("MCP.Cancel", "a", "retry_count"), Api(12, "MCP.Cancel", "b"),
        Metric("MCP.Cancel", "b", "retry_count")}},
      {"no API name sends nothing", [&](MCPAnalyticsTracker*& t) { t = new MCPAnalyticsTracker(&push); }, {}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    CoreLibraryLog log;
    MCPAnalyticsTracker* tracker = nullptr;
    c.run(tracker);
    clock.AdvanceMs(12);
    delete tracker;
    EXPECT_EQ(Sent(log), c.expected) << c.name;
  }
}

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
  tracker.Clear();
}
