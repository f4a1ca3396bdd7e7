#pragma once
// Writes ZIP archives for the tests through minizip's zip API.
#include <string>
#include <vector>

namespace qeltest::panels {

struct ZipEntry {
  std::string name;  // as stored, "/" for folders at the end
  std::string data;
};

// Deflated entries dated 2024-05-06 07:08:10 local time. False when the
// archive could not be written.
bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace qeltest::panels
