#pragma once

#include <string>

#include "core/analytics/QELSDKAnalyticsTracker.h"
#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// The scoped analytics event of one tool-server operation: tagged with the
// request's server names, sent when it goes out of scope (an event without
// an API name is not sent). Sending never fails the operation. Any thread.
class MCPAnalyticsTracker : public QELSDKAnalyticsTracker {
 public:
  // Every member name of the request's "mcpServers" becomes a tag.
  explicit MCPAnalyticsTracker(const JsonValue* request = nullptr);
  ~MCPAnalyticsTracker() override;

  // API name = base + "." + action ("replace" for an empty action).
  void SetActionApiName(const std::string& base, const std::string& action);
};

}  // namespace Tessaron::QELDesktopSDK
