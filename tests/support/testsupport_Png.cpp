/*
 * Decodes just enough of a PNG to return one pixel. PngPixel walks the chunks, joins the IDAT
 * data, inflates it in one go and undoes the row filters from the top, since a row can depend on
 * the one above it. Chunk checksums are skipped, not compared.
 */
#include "tests/support/testsupport_Png.h"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace qeltest {
namespace {

// Reads a big-endian number: bytes 00 00 01 02 give 258. The cast through uint8_t stops bytes from
// 0x80 up from being sign-extended. The caller makes sure that four bytes exist at this position.
uint32_t Be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}

// Picks whichever of left, above and upper left is nearest to a + b - c, with ties going in that
// order. For 10, 20 and 15 the estimate is 15, so c wins.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace

std::optional<std::array<uint8_t, 4>> PngPixel(const std::string& file, int x, int y) {
  std::ifstream in(file, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  uint32_t width = 0, height = 0;
  int channels = 0;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
  // besides the data, which starts at offset 8.
  for (size_t at = 8; at + 12 <= s.size();) {
    const uint32_t len = Be32(s, at);
    if (at + 12 + len > s.size()) return std::nullopt;
    const std::string type = s.substr(at + 4, 4);
    if (type == "IHDR" && len >= 13) {
      width = Be32(s, at + 8);
      height = Be32(s, at + 12);
      const int depth = static_cast<uint8_t>(s[at + 16]), colour = static_cast<uint8_t>(s[at + 17]);
      const int interlace = static_cast<uint8_t>(s[at + 20]);
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return std::nullopt;
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      idat.append(s, at + 8, len);
    }
    at += 12 + len;
  }
  if (!channels || x < 0 || y < 0 || static_cast<uint32_t>(x) >= width || static_cast<uint32_t>(y) >= height)
    return std::nullopt;
  const size_t stride = static_cast<size_t>(width) * channels;
  // Each row has a filter byte in front: 10 RGB pixels take 30 + 1 bytes.
  std::vector<uint8_t> raw((stride + 1) * height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawLen != raw.size())
    return std::nullopt;
  // Undo the per-row filters down to the wanted row.
  std::vector<uint8_t> prev(stride, 0), row(stride);
  for (uint32_t r = 0; r <= static_cast<uint32_t>(y); ++r) {
    const uint8_t* src = &raw[r * (stride + 1)];
    const uint8_t filter = src[0];
    for (size_t i = 0; i < stride; ++i) {
      // a is the same channel one pixel to the left, b the byte above and c the one above a.
      // Neighbours outside the image count as 0.
      const int a = i >= static_cast<size_t>(channels) ? row[i - channels] : 0, b = prev[i],
                c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      const int v = src[1 + i];
      // The casts keep the low 8 bits, so sums wrap: 250 + 10 gives 4.
      switch (filter) {
        case 0: row[i] = static_cast<uint8_t>(v); break;
        case 1: row[i] = static_cast<uint8_t>(v + a); break;
        case 2: row[i] = static_cast<uint8_t>(v + b); break;
        case 3: row[i] = static_cast<uint8_t>(v + (a + b) / 2); break;
        case 4: row[i] = static_cast<uint8_t>(v + Paeth(a, b, c)); break;
        default: return std::nullopt;
      }
    }
    // After the swap prev holds the row just decoded, so it is row y when the loop ends.
    prev.swap(row);
  }
  const uint8_t* p = &prev[static_cast<size_t>(x) * channels];
  return std::array<uint8_t, 4>{p[0], p[1], p[2], channels == 4 ? p[3] : uint8_t{255}};
}

}  // namespace qeltest
