/*
 * Sends analytics records to the core library, either directly through the static senders or from
 * what a tracker object has gathered about one API call. The senders build a JSON record and pass
 * it to SendSDKAnalytics(), which names it and hands it on. A tracker ends in one of two ways:
 * Flush() sends API and metric records per tag, and SendWaypoint() sends a single event. Both
 * finish with Clear(), and the empty API name it leaves keeps the destructor's Flush() from
 * sending again.
 */
#include "core/analytics/QELSDKAnalyticsTracker.h"

#include <string>
#include <vector>

#include "core/net/CoreLibraryMessages.h"
#include "core/runtime/ReturnCodes.h"
#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

void AddNameValue(Facet::Base& facet, const QELString& group, const QELString& text) {
  // Split at the first ':' only, so a value that itself holds ':' (an
  // address, a time) stays whole.
  std::vector<std::string> parts;
  SplitString(parts, text.ToStdString(), ":", 1);
  // Text that does not give two parts becomes a name with an empty value. "plain" is stored that
  // way, and so are "trailing:" and ":lead" with their colon.
  if (parts.size() == 2)
    Facet::SetOrRemoveNestedField(facet, group, QELString(parts[0]), QELString(parts[1]));
  else
    Facet::SetOrRemoveNestedField(facet, group, text, QELString(""));
}

}  // namespace

int QELSDKAnalyticsTracker::SendSDKAnalytics(const QELString& recordName, JsonValue& data) {
  data["_msg"] = JsonValue(recordName);
  // The caller's data is passed on without a copy, and the reply is written back into it.
  return SendLibraryMessage("SendSDKAnalytics", data);
}

int QELSDKAnalyticsTracker::TrackEvent(const Facet::Core& event, const JsonValue* more) {
  JsonValue json;
  event.ToJson(json, nullptr);
  // Checked before _moreData is added, so extra data alone cannot make an empty event count as
  // filled.
  if (IsEmptyEventJson(json)) return kRcInvalidArgs;
  if (more && more->Size() > 0) json["_moreData"] = *more;
  return SendSDKAnalytics("TrackEvent", json);
}

int QELSDKAnalyticsTracker::TrackAPI(std::int64_t durationMs, const QELString& apiName, const QELString& moduleName) {
  JsonValue data;
  data["_callType"] = JsonValue(2);
  data["_nCalls"] = JsonValue(1);
  data["_duration"] = JsonValue(durationMs);
  data["_api_name"] = JsonValue(apiName.ToStdString());
  data["_module_name"] = JsonValue(moduleName.ToStdString());
  return SendSDKAnalytics("TrackAPI", data);
}

int QELSDKAnalyticsTracker::AddMetricValue(const QELString& eventName, const QELString& moduleName,
                                           const QELString& metricName) {
  JsonValue data;
  data["_event_name"] = JsonValue(eventName.ToStdString());
  data["_module_name"] = JsonValue(moduleName.ToStdString());
  data["_metric_name"] = JsonValue(metricName.ToStdString());
  data["_metric_value"] = JsonValue(1);
  data["_aggregation_type"] = JsonValue(1);
  return SendSDKAnalytics("AddMetricValue", data);
}

QELSDKAnalyticsTracker::QELSDKAnalyticsTracker() = default;

QELSDKAnalyticsTracker::~QELSDKAnalyticsTracker() { Flush(); }

void QELSDKAnalyticsTracker::AddFailure(const char* name) { AddMetric(QELString(name ? name : "failure_count")); }

void QELSDKAnalyticsTracker::Flush() {
  // Without a name nothing is sent and nothing is cleared, so tags and metrics stay until a name
  // is set.
  if (apiName_.IsEmpty()) return;
  // Read once, so the records for all tags carry the same duration.
  const std::int64_t elapsed = stopwatch_.ElapsedMs();
  // The empty tag makes the loop run once, so a call without tags still gives one API record, with
  // an empty module name.
  if (tags_.empty()) tags_.insert(QELString(""));
  for (const QELString& tag : tags_) {
    TrackAPI(elapsed, apiName_, tag);
    // Metrics repeat for each tag: two tags and one metric give two API and two metric records.
    for (const QELString& metric : metrics_) AddMetricValue(apiName_, tag, metric);
  }
  Clear();
}

void QELSDKAnalyticsTracker::SendWaypoint(const Facet::Core* extra) {
  Facet::Core event;
  if (extra) event.CopyFrom(*extra);
  Facet::SetOrRemoveField(event, "duration", JsonValue(stopwatch_.ElapsedMs()));
  Facet::Base* component = event.GetFacet("component");
  // Set after the copy, so the tracker's API name replaces a component_name that came with extra.
  // Attributes from extra stay beside the added tags.
  Facet::SetOrRemoveField(*component, "component_name", JsonValue(apiName_.ToStdString()));
  Facet::SetOrRemoveField(*component, "component_type", JsonValue("waypoint"));
  for (const QELString& tag : tags_) AddNameValue(*component, "component_attributes", tag);
  for (const QELString& metric : metrics_) AddNameValue(*component, "component_metrics", metric);
  TrackEvent(event, nullptr);
  Clear();
}

void QELSDKAnalyticsTracker::Clear() {
  apiName_ = QELString();
  tags_.clear();
  metrics_.clear();
}

}  // namespace Tessaron::QELDesktopSDK
