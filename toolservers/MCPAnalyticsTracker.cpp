/*
 * Turns a request's server names into event tags and builds the API name, leaving the sending to
 * the base class.
 */
#include "toolservers/MCPAnalyticsTracker.h"

namespace Tessaron::QELDesktopSDK {

MCPAnalyticsTracker::MCPAnalyticsTracker(const JsonValue* request) {
  // A null request or one without the list leaves the tracker untagged.
  if (!request || !request->HasMember("mcpServers")) return;
  for (const std::string& name : request->Get("mcpServers").MemberNames()) AddTag(QELString(name));
}

MCPAnalyticsTracker::~MCPAnalyticsTracker() = default;

void MCPAnalyticsTracker::SetActionApiName(const std::string& base, const std::string& action) {
  SetApiName(QELString(base + "." + (action.empty() ? std::string("replace") : action)));
}

}  // namespace Tessaron::QELDesktopSDK
