#pragma once

#include <cstdint>

namespace QEL {

// A rectangle in physical pixels. For a web view, its placement inside the
// parent window's client area; the static window queries return it too.
struct WebViewRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 800;
  std::int32_t height = 600;
};

}  // namespace QEL
