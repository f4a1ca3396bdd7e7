#include "core/analytics/QELSDKAnalyticsTracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/analytics/ComponentEvent.h"
#include "core/analytics/TrackCoreEvent.h"
#include "core/analytics/testsupport_analytics.h"

using namespace Tessaron::QELDesktopSDK;
using nlohmann::json;
using qeltest::analytics::CoreLibraryLog;
using qeltest::analytics::ManualClock;

namespace {

// Builds the whole expected API record, so a field too many or too few in the real one fails the
// comparison.
json Api(int duration, const std::string& api, const std::string& module) {
  return {{"_msg", "TrackAPI"}, {"_callType", 2}, {"_nCalls", 1}, {"_duration", duration}, {"_api_name", api},
          {"_module_name", module}};
}

json Metric(const std::string& event, const std::string& module, const std::string& metric) {
  return {{"_msg", "AddMetricValue"}, {"_event_name", event}, {"_module_name", module}, {"_metric_name", metric},
          {"_metric_value", 1}, {"_aggregation_type", 1}};
}

// Every request without the interface version the sender adds.
std::vector<json> Sent(const CoreLibraryLog& log) {
  std::vector<json> out;
  for (auto& m : log.Messages()) {
    // Every record kind goes through the same library method, and its kind is told apart by _msg.
    EXPECT_EQ(m.method, "SendSDKAnalytics");
    EXPECT_EQ(m.data["_sdk_api_version"], "6.4.14.18");
    json d = m.data;
    d.erase("_sdk_api_version");
    out.push_back(d);
  }
  return out;
}

}  // namespace

// The expected lists also fix the order. Tags and metrics are kept in sorted sets, so "server:s1"
// is sent before "server:s2" although it was added second, and each API record is followed by its
// own metrics.
TEST(QELSDKAnalyticsTrackerTest, FlushSendsOneApiRecordPerTagAndTheirMetrics) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    std::vector<std::string> metrics;
    std::vector<json> expected;
  };
  const std::vector<Case> cases = {
      {"no tags", {}, {}, {Api(30, "MCP.Execute", "")}},
      {"two key:value tags and a metric",
       {"server:s2", "server:s1"},
       {"retry_count"},
       {Api(30, "MCP.Execute", "server:s1"), Metric("MCP.Execute", "server:s1", "retry_count"),
        Api(30, "MCP.Execute", "server:s2"), Metric("MCP.Execute", "server:s2", "retry_count")}},
      {"duplicates collapse",
       {"m", "m"},
       {"failure_count", "failure_count", "a:1"},
       {Api(30, "MCP.Execute", "m"), Metric("MCP.Execute", "m", "a:1"), Metric("MCP.Execute", "m", "failure_count")}},
  };
  for (const Case& c : cases) {
    // The clock and log are created before the tracker and outlive it, since the tracker reads the
    // time and sends while it is destroyed.
    ManualClock clock;
    CoreLibraryLog log;
    {
      QELSDKAnalyticsTracker tracker;
      tracker.SetApiName("MCP.Execute");
      for (auto& t : c.tags) tracker.AddTag(t);
      for (auto& m : c.metrics) tracker.AddMetric(m);
      // Moves the time forward before the block ends, which gives the 30 in the expected records.
      clock.AdvanceMs(30);
    }
    EXPECT_EQ(Sent(log), c.expected) << c.name;
  }
}

TEST(QELSDKAnalyticsTrackerTest, NoApiNameSendsNothingAndFlushEmptiesTheTracker) {
  CoreLibraryLog log;
  {
    QELSDKAnalyticsTracker tracker;
    tracker.AddTag("t");
    tracker.AddRetry();
    tracker.Flush();
    EXPECT_EQ(tracker.GetTags().size(), 1u);  // kept until a name is set
  }
  EXPECT_TRUE(log.Messages().empty());

  QELSDKAnalyticsTracker tracker;
  tracker.SetApiName("A");
  tracker.Flush();
  tracker.Flush();
  // The first Flush() sends and clears the name, so the second one finds no name and returns. One
  // record in total shows this.
  EXPECT_EQ(log.Records("TrackAPI").size(), 1u);
  EXPECT_TRUE(tracker.GetApiName().IsEmpty());
}

TEST(QELSDKAnalyticsTrackerTest, MetricHelpers) {
  QELSDKAnalyticsTracker tracker;
  tracker.AddRetry();
  tracker.AddRetry();
  tracker.AddFailure(nullptr);
  tracker.AddFailure("timeout");
  tracker.AddInvalidParams();
  std::vector<std::string> names;
  for (auto& m : tracker.GetMetrics()) names.push_back(m.ToStdString());
  // Five calls give four names: the two retries fall together in the set, and a null failure name
  // becomes "failure_count". The list is sorted because the set is.
  EXPECT_EQ(names, (std::vector<std::string>{"failure_count", "invalid_params", "retry_count", "timeout"}));
}

// A value may hold colons of its own: "at:12:30:05" gives the name "at" and the value "12:30:05",
// and "a::b" gives "a" and ":b".
TEST(QELSDKAnalyticsTrackerTest, WaypointSplitsNameValueAtTheFirstColonOnly) {
  ManualClock clock;
  CoreLibraryLog log;
  {
    QELSDKAnalyticsTracker tracker;
    tracker.SetApiName("MCP.Execute");
    for (const char* tag : {"server_name:s1", "url:http://127.0.0.1:8080/mcp", "at:12:30:05", "plain", "trailing:",
                            ":lead", "a::b"})
      tracker.AddTag(tag);
    tracker.AddMetric("retry_count");
    tracker.AddMetric("elapsed:1.5");
    clock.AdvanceMs(77);
    tracker.SendWaypoint(nullptr);
  }  // destruction after a waypoint sends no API records
  auto events = log.Records("TrackEvent");
  // Counts every message and not just events, so an API record sent by the destructor would fail
  // here.
  ASSERT_EQ(log.Messages().size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  json e = events[0];
  e.erase("_sdk_api_version");
  EXPECT_EQ(e, json::parse(R"({"_msg":"TrackEvent","duration":77,"facets":["component"],
      "component_name":"MCP.Execute","component_type":"waypoint",
      "component_attributes":{"server_name":"s1","url":"http://127.0.0.1:8080/mcp","at":"12:30:05",
        "plain":"","trailing:":"",":lead":"","a":":b"},
      "component_metrics":{"retry_count":"","elapsed":"1.5"}})"));
}

// The extra event brings its own fields, an http facet and a component named "old". The waypoint
// must keep the first two, rename the component and merge the attributes.
TEST(QELSDKAnalyticsTrackerTest, WaypointWithExtraKeepsItsFieldsAndOwnComponent) {
  CoreLibraryLog log;
  Facet::Core extra;
  Facet::SetOrRemoveField(extra, "scope", JsonValue("S"));
  Facet::SetOrRemoveField(*extra.GetFacet("http"), "http_url", JsonValue("http://127.0.0.1/x"));
  Facet::SetOrRemoveField(*extra.GetFacet("component"), "component_name", JsonValue("old"));
  Facet::SetComponentAttribute(*extra.GetFacet("component"), "from_extra", "1");
  QELSDKAnalyticsTracker tracker;
  tracker.SetApiName("Api");
  tracker.AddTag("k:v");
  tracker.SendWaypoint(&extra);
  auto events = log.Records("TrackEvent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["scope"], "S");
  EXPECT_EQ(events[0]["http_url"], "http://127.0.0.1/x");
  EXPECT_EQ(events[0]["component_name"], "Api");
  EXPECT_EQ(events[0]["component_attributes"], json::parse(R"({"from_extra":"1","k":"v"})"));
  // The component facet comes first in the list although http was attached to extra first.
  EXPECT_EQ(events[0]["facets"], json::parse(R"(["component","http"])"));
}

// An empty object or array counts as no extra data, the same as a null pointer. The event itself
// is still sent in each case.
TEST(QELSDKAnalyticsTrackerTest, TrackEventAddsMoreDataOnlyWhenItHoldsSomething) {
  struct Case {
    const char* more;  // nullptr: none
    bool sent;
  } cases[] = {{nullptr, false}, {"{}", false}, {"[]", false}, {R"({"a":1})", true}, {"[1]", true}};
  for (const Case& c : cases) {
    // The log answers with 5, a code unlike 0 or 3, so the check below shows that the reply's code
    // is passed through.
    CoreLibraryLog log(5);
    ComponentEvent event;
    JsonValue more;
    if (c.more) more.Parse(std::string_view(c.more));
    EXPECT_EQ(QELSDKAnalyticsTracker::TrackEvent(event, c.more ? &more : nullptr), 5);
    auto events = log.Records("TrackEvent");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].contains("_moreData"), c.sent) << (c.more ? c.more : "null");
    if (c.sent) {
      EXPECT_EQ(events[0]["_moreData"], json::parse(c.more));
    }
  }
}

// An event with nothing but its list of facets is empty: 3, nothing sent,
// by either way of sending it.
TEST(QELSDKAnalyticsTrackerTest, EmptyEventsReturnThreeAndSendNothing) {
  // Attaching a facet without giving it a field does not make an event non-empty, while a single
  // field does, whether on the event or on a facet.
  struct Case {
    const char* name;
    std::function<void(Facet::Core&)> fill;
    bool empty;
  } cases[] = {
      {"no fields, no facets", [](Facet::Core&) {}, true},
      {"an attached facet without fields", [](Facet::Core& e) { e.GetFacet("http"); }, true},
      {"one field", [](Facet::Core& e) { Facet::SetOrRemoveField(e, "scope", JsonValue("S")); }, false},
      {"one facet field",
       [](Facet::Core& e) { Facet::SetOrRemoveField(*e.GetFacet("http"), "http_url", JsonValue("u")); }, false},
  };
  for (const auto& c : cases) {
    CoreLibraryLog log;
    Facet::Core event;
    c.fill(event);
    JsonValue more;
    // Extra data is present in each case, so the table also proves that it does not rescue an
    // empty event.
    more["a"] = 1;
    EXPECT_EQ(QELSDKAnalyticsTracker::TrackEvent(event, &more), c.empty ? 3 : 0) << c.name;
    EXPECT_EQ(TrackCoreEvent(QELString("S-1"), event, &more), c.empty ? 3 : 0) << c.name;
    // Two messages for a filled event, one from each way of sending it.
    EXPECT_EQ(log.Messages().size(), c.empty ? 0u : 2u) << c.name;
  }
}

TEST(QELSDKAnalyticsTrackerTest, SendersReturnTheCoreLibrarysCode) {
  for (int code : {0, 2, 8, 12}) {
    CoreLibraryLog log(code);
    EXPECT_EQ(QELSDKAnalyticsTracker::TrackAPI(5, "a", "m"), code);
    EXPECT_EQ(QELSDKAnalyticsTracker::AddMetricValue("a", "m", "x"), code);
    JsonValue data;
    EXPECT_EQ(QELSDKAnalyticsTracker::SendSDKAnalytics("Custom", data), code);
    // The same object that went out as the request now holds the reply's code.
    EXPECT_EQ(data.Get("_returnCode").AsInt(), code);  // data receives the reply
    { QELSDKAnalyticsTracker t; t.SetApiName("a"); }  // a failing send does not throw or block
    // One message each from the three direct calls, and the fourth from the tracker's destructor,
    // which has a name but no metrics.
    EXPECT_EQ(log.Messages().size(), 4u);
  }
}

TEST(QELSDKAnalyticsTrackerTest, WaypointWithTenThousandTagsAndBadTextIsValidJson) {
  CoreLibraryLog log;
  QELSDKAnalyticsTracker tracker;
  tracker.SetApiName("Bulk");
  for (int i = 0; i < 10000; ++i) tracker.AddTag("tag" + std::to_string(i) + ":" + std::to_string(i));
  // The value holds two bytes that are not valid UTF-8, plus a quote and a backslash that JSON
  // must escape.
  tracker.AddTag("bad:\xff\xfe\"\\");
  tracker.SendWaypoint(nullptr);
  auto events = log.Records("TrackEvent");  // parsed from the text the core library got
  ASSERT_EQ(events.size(), 1u);
  // The 10000 numbered tags have distinct names, and the malformed one adds one more.
  EXPECT_EQ(events[0]["component_attributes"].size(), 10001u);
  EXPECT_EQ(events[0]["component_attributes"]["tag9999"], "9999");
  // Just the type is checked, which leaves open how the invalid bytes are replaced.
  EXPECT_TRUE(events[0]["component_attributes"]["bad"].is_string());
}

// Without a core library the direct senders return a nonzero code, and the tracker drops its data
// as after a successful send, so the caller's operation goes on.
TEST(QELSDKAnalyticsTrackerTest, MissingCoreLibraryOnlyCostsTheCode) {
  CoreLibraryLog log(0, false);
  EXPECT_NE(QELSDKAnalyticsTracker::TrackAPI(1, "a", "m"), 0);
  ComponentEvent event;
  EXPECT_NE(QELSDKAnalyticsTracker::TrackEvent(event, nullptr), 0);
  {
    QELSDKAnalyticsTracker tracker;
    tracker.SetApiName("a");
    tracker.AddTag("t:1");
    tracker.SendWaypoint(nullptr);
  }
  QELSDKAnalyticsTracker flushed;
  flushed.SetApiName("b");
  flushed.Flush();
  // Cleared even though the send failed, so the destructor does not try again.
  EXPECT_TRUE(flushed.GetApiName().IsEmpty());
  EXPECT_TRUE(log.Messages().empty());
}
