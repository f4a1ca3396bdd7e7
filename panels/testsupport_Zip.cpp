/*
 * Builds an archive with minizip by opening, writing and closing one entry after another, then
 * reports whether each step worked.
 */
#include "panels/testsupport_Zip.h"

#include <minizip/zip.h>

namespace qeltest::panels {

bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  zip_fileinfo info{};
  info.tmz_date.tm_year = 2024;
  // minizip counts months from 0, so 4 is May.
  info.tmz_date.tm_mon = 4;
  info.tmz_date.tm_mday = 6;
  info.tmz_date.tm_hour = 7;
  info.tmz_date.tm_min = 8;
  info.tmz_date.tm_sec = 10;
  bool ok = true;
  for (const ZipEntry& e : entries) {
    const int zip64 = e.data.size() > 0xFFFFFFFFu ? 1 : 0;
    // After a failure the remaining entries are skipped.
    ok = ok &&
         zipOpenNewFileInZip64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, "a comment", Z_DEFLATED, 6,
                               zip64) == ZIP_OK &&
         zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
  }
  // zipClose comes first so that it also runs after a failed entry.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace qeltest::panels
