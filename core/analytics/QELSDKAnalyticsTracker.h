#pragma once

#include <cstdint>
#include <set>

#include "core/analytics/Facet.h"
#include "core/runtime/JsonValue.h"
#include "core/runtime/QELString.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

// Scoped API-call tracker: collects an API name, tags and metrics during an
// operation and sends them as API and metric records when destroyed.
// Sending never fails the operation: senders return the core library's code.
class QELSDKAnalyticsTracker {
 public:
  static int SendSDKAnalytics(const QELString& recordName, JsonValue& data);
  static int TrackEvent(const Facet::Core& event, const JsonValue* more);
  static int TrackAPI(std::int64_t durationMs, const QELString& apiName, const QELString& moduleName);
  static int AddMetricValue(const QELString& eventName, const QELString& moduleName, const QELString& metricName);

  QELSDKAnalyticsTracker();
  QELSDKAnalyticsTracker(const QELSDKAnalyticsTracker&) = delete;
  QELSDKAnalyticsTracker& operator=(const QELSDKAnalyticsTracker&) = delete;
  virtual ~QELSDKAnalyticsTracker();

  void SetApiName(const QELString& name) { apiName_ = name; }
  const QELString& GetApiName() const { return apiName_; }
  void AddTag(const QELString& tag) { tags_.insert(tag); }
  void AddFailure(const char* name);
  void AddInvalidParams() { AddFailure("invalid_params"); }
  void AddRetry() { AddMetric("retry_count"); }
  void AddMetric(const QELString& metric) { metrics_.insert(metric); }
  const std::set<QELString>& GetTags() const { return tags_; }
  const std::set<QELString>& GetMetrics() const { return metrics_; }

  void Flush();
  void SendWaypoint(const Facet::Core* extra);
  void Clear();

 private:
  Deadline stopwatch_;
  QELString apiName_;
  std::set<QELString> tags_;
  std::set<QELString> metrics_;
};

}  // namespace Tessaron::QELDesktopSDK
