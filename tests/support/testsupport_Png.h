// Reads pixels back from a PNG that a test captured, so a test can check
// what the page shows rather than only that a picture was taken.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qeltest {

// The RGBA value at (x, y) of an 8-bit, non-interlaced RGB or RGBA PNG file;
// nullopt for an unreadable file, another format or a point outside it.
std::optional<std::array<uint8_t, 4>> PngPixel(const std::string& file, int x, int y);

}  // namespace qeltest
