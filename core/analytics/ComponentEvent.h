#pragma once

#include <cstdint>
#include <string>

#include "core/analytics/Facet.h"
#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK {

// A core event of type "C" with a component facet, timed from construction.
class ComponentEvent : public Facet::Core {
 public:
  ComponentEvent();
  ~ComponentEvent() override = default;

  void SetComponent(const std::string& name, const std::string& type, const JsonValue* attributes);
  void SetDuration(std::int64_t ms);
  // Sets the duration from the stopwatch unless one was set.
  void Finish();
  Facet::Base* GetComponentFacet() { return GetFacet("component"); }

  // Extra data sent along with the event.
  JsonValue& GetExtra() { return extra_; }
  const JsonValue& GetExtra() const { return extra_; }

 private:
  JsonValue extra_;
  Deadline stopwatch_;
  bool durationSet_ = false;
};

}  // namespace Tessaron::QELDesktopSDK
