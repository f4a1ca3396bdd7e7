/*
 * Fills a core event of type "C" and its component facet, which share one JSON object, then stamps
 * the duration when the event finishes.
 */
#include "core/analytics/ComponentEvent.h"

namespace Tessaron::QELDesktopSDK {

ComponentEvent::ComponentEvent() {
  Facet::SetOrRemoveField(*this, "type", JsonValue("C"));
  Facet::SetOrRemoveField(*this, "scope", JsonValue("C"));
}

void ComponentEvent::SetComponent(const std::string& name, const std::string& type, const JsonValue* attributes) {
  Facet::Base* component = GetComponentFacet();
  Facet::SetOrRemoveField(*component, "component_type", JsonValue(type));
  Facet::SetOrRemoveField(*component, "component_name", JsonValue(name));
  // Null keeps the current attributes, whereas an empty object goes on to clear them all.
  if (!attributes) return;
  // Keys are copied out first, because the removals change the group they come from.
  std::map<std::string, QELString> existing;
  Facet::GetComponentAttributes(*component, existing);
  for (const auto& [key, value] : existing) Facet::RemoveComponentAttribute(*component, key);
  for (const std::string& key : attributes->MemberNames()) {
    // Non-text values are stored as "", never as a removal.
    const JsonValue& value = attributes->Get(key);
    // Built from a std::string, so "" arrives as real text; an empty handle would remove the key.
    Facet::SetComponentAttribute(*component, key, QELString(value.IsString() ? value.TextRef() : std::string()));
  }
}

void ComponentEvent::SetDuration(std::int64_t ms) {
  Facet::SetOrRemoveField(*this, "duration", JsonValue(ms));
  durationSet_ = true;
}

void ComponentEvent::Finish() {
  if (!durationSet_) SetDuration(stopwatch_.ElapsedMs());
}

}  // namespace Tessaron::QELDesktopSDK
