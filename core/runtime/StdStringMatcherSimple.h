#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/StdStringMatcher.h"

namespace Tessaron::QELDesktopSDK {

// Plain pattern tests without regard to case.
class StdStringMatcherSimple : public StdStringMatcher {
 public:
  enum Mode : std::uint32_t { kEquals = 0, kStartsWith = 1, kEndsWith = 2, kContains = 3 };

  // The second argument is kept for the callers' signature; it plays no part.
  StdStringMatcherSimple(const std::u16string& pattern, bool unused, std::uint32_t mode);

  // 0 on a match; -1 for modes 1 to 3 otherwise; the system comparison's
  // non-zero result for mode 0.
  int Match(const std::u16string& text) override;

  const std::u16string& pattern() const { return pattern_; }
  std::uint32_t mode() const { return mode_; }

 private:
  std::u16string pattern_;
  std::u16string lowerPattern_;
  bool caseSensitive_ = false;
  std::uint32_t mode_;
};

}  // namespace Tessaron::QELDesktopSDK
