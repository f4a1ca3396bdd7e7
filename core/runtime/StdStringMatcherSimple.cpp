/*
 * Lowers the pattern once and the text on each call, then compares them as the mode says.
 */
#include "core/runtime/StdStringMatcherSimple.h"

#include "core/runtime/StringUtils.h"
#include "platform/win32/win32.h"

namespace Tessaron::QELDesktopSDK {

StdStringMatcherSimple::StdStringMatcherSimple(const std::u16string& pattern, bool, std::uint32_t mode)
    : pattern_(pattern), lowerPattern_(ToLowerWide(pattern)), mode_(mode) {}

int StdStringMatcherSimple::Match(const std::u16string& text) {
  std::u16string lower = ToLowerWide(text);
  switch (mode_) {
    case kEquals:
      return lstrcmpiW(lower.c_str(), lowerPattern_.c_str());
    case kStartsWith:
      // A hit further on does not count: "bc" is found in "abcd" at 1, which gives -1.
      return lower.find(lowerPattern_) == 0 ? 0 : -1;
    case kEndsWith:
      // Without this check the subtraction below would wrap around for a pattern longer than the
      // text.
      if (lowerPattern_.size() > lower.size()) return -1;
      return lower.compare(lower.size() - lowerPattern_.size(), lowerPattern_.size(), lowerPattern_) == 0 ? 0 : -1;
    case kContains:
      return lower.find(lowerPattern_) != std::u16string::npos ? 0 : -1;
    default:
      return -1;
  }
}

}  // namespace Tessaron::QELDesktopSDK
