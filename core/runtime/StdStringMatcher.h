#pragma once

#include <string>

namespace Tessaron::QELDesktopSDK {

// Tests a UTF-16 text against a pattern; Match gives 0 for a match.
class StdStringMatcher {
 public:
  virtual int Match(const std::u16string& text) = 0;
  virtual ~StdStringMatcher();
};

}  // namespace Tessaron::QELDesktopSDK
