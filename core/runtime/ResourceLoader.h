#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace Tessaron::QELDesktopSDK {

// The module whose resources an empty module name means: stored by the
// library entry at attach (set = true); otherwise returned, falling back to
// the module that holds this code.
HMODULE ResourceModule(HMODULE module, bool set);

// Copies the resource at `address` ("type,id"; each part a decimal number,
// "#" and a number, or a name) of the named module (empty: this library)
// into `out`. Returns the size, 0 when not found (then `out` is empty).
std::size_t LoadModuleResource(std::vector<std::uint8_t>& out, const std::string& moduleName,
                               const std::string& address);

}  // namespace Tessaron::QELDesktopSDK
