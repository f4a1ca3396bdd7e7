/*
 * Holds the out-of-line definition of the matcher interface's virtual destructor.
 */
#include "core/runtime/StdStringMatcher.h"

namespace Tessaron::QELDesktopSDK {

StdStringMatcher::~StdStringMatcher() = default;

}  // namespace Tessaron::QELDesktopSDK
